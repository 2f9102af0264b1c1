#!/usr/bin/env bash
# The benchmark suite's one command. Installs what is missing (scripts/install-deps.sh --bench),
# configures build-bench/ (Release, benchmarks on, tests off), builds the measuring wrapper, and
# hands every argument to bench/bench.py, which builds the vorn to measure and runs everything:
#
#   bench/run.sh [--runs N] [--corpus DIR] [--files A,B] [--programs vorn,gzip,bzip2,xz,zstd]
#                [--out DIR] [--name STEM] [--vorn BIN | --rev REV]
#                [--compare OLD_REV | --scaling [MB,MB,...]]
#
# bench/run.sh --help lists the options.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh --bench >&2
build=build-bench
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_TESTS=OFF -DVORN_BENCH=ON >&2
fi
cmake --build "$build" --target vorn_measure >&2
VORN_MEASURE="$PWD/$build/bench/vorn_measure" exec python3 bench/bench.py "$@"
