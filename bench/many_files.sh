#!/usr/bin/env bash
# Unpacking many small files: makes N files of SIZE bytes each (empty by default), packs them into
# one archive, and unpacks it into an empty folder with each vorn given, taking turns (A B A B ...),
# every unpack checked to give exactly the N files. Prints for each vorn the median and least wall
# time, user and system seconds, as vorn_measure takes them (from fork to exit of the process),
# and the folder's file system. The per-file cost is in creating, syncing and naming files, so the
# figures depend on the file system and on what else writes to the same disk.
#
#   bench/many_files.sh [--entries N] [--size BYTES] [--runs N] [--dir DIR] [--vorn BIN]...
#
# Defaults: 100000 entries, 0 bytes, 3 runs, a folder under $TMPDIR (or /tmp), build-bench/vorn.
# Each --vorn adds a program (the first one also packs); with none, build-bench/vorn is built and
# used. To weigh a change: --vorn OLD_BUILD/vorn --vorn NEW_BUILD/vorn.
set -eu
cd "$(dirname "$0")/.."
build=build-bench
entries=100000
size=0
runs=3
parent=${TMPDIR:-/tmp}
vorns=()
while [ $# -gt 0 ]; do
  case $1 in
    --entries) entries=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --dir) parent=$2; shift 2 ;;
    --vorn) vorns+=("$(realpath "$2")"); shift 2 ;;
    *) echo "usage: bench/many_files.sh [--entries N] [--size BYTES] [--runs N] [--dir DIR] [--vorn BIN]..." >&2
       exit 2 ;;
  esac
done
scripts/install-deps.sh --bench >&2
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_TESTS=OFF -DVORN_BENCH=ON >&2
fi
cmake --build "$build" --target vorn vorn_measure >&2
[ ${#vorns[@]} -gt 0 ] || vorns=("$PWD/$build/vorn")
measure="$PWD/$build/bench/vorn_measure"
dir=$(mktemp -d "$parent/vorn-many-XXXXXX")
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/in"
# Every file holds SIZE letters 'a'.
python3 -c '
import sys
folder, n, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(n):
    with open(f"{folder}/f{i:06d}", "wb") as f:
        f.write(b"a" * size)
' "$dir/in" "$entries" "$size"
(cd "$dir/in" && ls | "${vorns[0]}" -q "$dir/many.vorn" > /dev/null)
echo "$entries entries of $size bytes, archive $(stat -c %s "$dir/many.vorn") bytes," \
  "file system $(df --output=fstype,source "$dir" | tail -1 | tr -s ' ')" >&2
for ((r = 0; r < runs; r++)); do
  for k in "${!vorns[@]}"; do
    rm -rf "$dir/out"
    mkdir "$dir/out"
    sync
    echo "$k $("$measure" -C "$dir/out" -o /dev/null -- "${vorns[$k]}" "$dir/many.vorn")"
    made=$(find "$dir/out" -type f | wc -l)
    if [ "$made" != "$entries" ] || ! diff -rq "$dir/in" "$dir/out" > /dev/null; then
      echo "${vorns[$k]}: unpacked $made files, not the $entries packed" >&2
      exit 1
    fi
  done
done | python3 -c '
import statistics, sys
names = sys.argv[1:]
runs = {}
for line in sys.stdin:
    k, wall, user, system = line.split()[:4]
    runs.setdefault(int(k), []).append((float(wall), float(user), float(system)))
for k, rs in sorted(runs.items()):
    wall = [r[0] for r in rs]
    print(f"{names[k]}: unpack median {statistics.median(wall):.3f} s, least {min(wall):.3f} s, "
          f"user {statistics.median(r[1] for r in rs):.3f} s, "
          f"system {statistics.median(r[2] for r in rs):.3f} s, {len(rs)} runs")
' "${vorns[@]}"
