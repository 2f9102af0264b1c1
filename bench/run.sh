#!/usr/bin/env bash
# The benchmark suite's one command. Installs what is missing (scripts/install-deps.sh --bench),
# configures build-bench/ (Release, benchmarks on, tests off), builds the measuring wrapper, and
# hands every argument to bench/bench.py, which builds the vorns to measure, installs the other
# programs it lacks (when run as root; otherwise it names them and leaves them out) and runs
# everything:
#
#   bench/run.sh [--runs N] [--corpus DIR] [--files A,B]
#                [--programs vorn,baseline,gzip,bzip2,xz,zstd,ppmd,zpaq] [--baseline REV]
#                [--out DIR] [--name STEM] [--vorn BIN | --rev REV]
#                [--ir-files A,B] [--ir-bytes N] [--no-ir] [--jobs N] [--one-byte-runs N]
#                [--compare OLD_REV | --scaling [MB,MB,...]
#                 | --trees [NAME[:RUNS[:BASELINE_RUNS]],...] [--cpus LIST]]
#
# bench/run.sh --help lists the options.
set -eu
cd "$(dirname "$0")/.."
# Without root a missing package cannot be installed; bench.py then leaves out what it cannot run.
scripts/install-deps.sh --bench >&2 || echo "bench: some packages could not be installed" >&2
build=build-bench
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_TESTS=OFF -DVORN_BENCH=ON >&2
fi
cmake --build "$build" -j4 --target vorn_measure >&2
VORN_MEASURE="$PWD/$build/bench/vorn_measure" exec python3 bench/bench.py "$@"
