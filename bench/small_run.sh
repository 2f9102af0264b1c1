#!/usr/bin/env bash
# Start-up cost of a run: packs a one-byte file with vorn and with xz -9e -T1, taking turns, and
# prints for each the median and the least wall time in milliseconds, as vorn_measure takes it
# (from fork to exit of the process, so process creation and loading are included).
#
#   bench/small_run.sh [--runs N] [--vorn BIN]      (default: 200 runs, build-bench/vorn)
set -eu
cd "$(dirname "$0")/.."
build=build-bench
runs=200
vorn=
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --vorn) vorn=$(realpath "$2"); shift 2 ;;
    *) echo "usage: bench/small_run.sh [--runs N] [--vorn BIN]" >&2; exit 2 ;;
  esac
done
scripts/install-deps.sh --bench >&2
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_TESTS=OFF -DVORN_BENCH=ON >&2
fi
cmake --build "$build" --target vorn vorn_measure >&2
[ -n "$vorn" ] || vorn="$PWD/$build/vorn"
measure="$PWD/$build/bench/vorn_measure"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf a > "$dir/one"
for ((i = 0; i < runs; i++)); do
  rm -f "$dir/one.vorn"
  echo "vorn $("$measure" -C "$dir" -- "$vorn" one.vorn one)"
  echo "xz $("$measure" -C "$dir" -o "$dir/one.xz" -- xz -9e -T1 -c one)"
done | python3 -c '
import statistics, sys
walls = {}
for line in sys.stdin:
    name, wall = line.split()[:2]
    walls.setdefault(name, []).append(float(wall) * 1000)
for name, w in walls.items():
    print(f"{name:5} one-byte pack: median {statistics.median(w):.3f} ms, least {min(w):.3f} ms, {len(w)} runs")
'
