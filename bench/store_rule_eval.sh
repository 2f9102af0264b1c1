#!/usr/bin/env bash
# Weighs the store rule (src/app/store_rule.h) against what `vorn --long` really does with each
# file: every file of the trees is packed alone with --long (in parallel, cached by path, size and
# mtime) and judged by vorn_store_judge, and bench/store_rule_eval.py prints, per tree, the files and
# bytes the rule stores, the bytes that costs against coding them (raw - coded alone, summed over
# the stored files, coded alone and inside the tree's one --long archive) and the files stored that
# coding would have shrunk by more than 3 %.
#
#   bench/store_rule_eval.sh [--out DIR] [--jobs N] [TREE...]
#
# TREE is docs, headers, corpus or other (default: all four); DIR (default /tmp/vorn-store-eval)
# keeps the file lists and the cached sizes between runs.
set -eu
cd "$(dirname "$0")/.."
out=/tmp/vorn-store-eval
jobs=$(nproc)
trees=()
while [ $# -gt 0 ]; do
  case $1 in
    --out) out=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    *) trees+=("$1"); shift ;;
  esac
done
[ ${#trees[@]} -gt 0 ] || trees=(docs headers corpus other)
mkdir -p "$out"

build=build-bench
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_TESTS=OFF -DVORN_BENCH=ON >&2
fi
cmake --build "$build" --target vorn vorn_store_judge >&2
vorn=$PWD/$build/vorn
judge=$PWD/$build/bench/vorn_store_judge

# The file lists, NUL-separated, sorted as the tree benchmarks sort them.
list_tree() {
  case $1 in
    docs) find /usr/share/doc/[g-l]* -type f -print0 ;;
    headers) find /usr/include/{c++,linux,x86_64-linux-gnu,unicode,X11,openssl} -type f -print0 ;;
    corpus) find ../shared/corpus -type f ! -name MANIFEST.md -print0 ;;
    # Other real data: every 20th image and shared library, every 10th Java archive, man page and
    # package (up to 8 MB each), and the few fonts, zip, mp3 and pdf files there are.
    other)
      {
        find /usr/share /usr/lib -type f -name '*.png' -print0 | LC_ALL=C sort -z | awk -v RS='\0' -v ORS='\0' 'NR % 20 == 0'
        find /usr/lib -type f -name '*.so*' -size +20k -print0 | LC_ALL=C sort -z | awk -v RS='\0' -v ORS='\0' 'NR % 20 == 0'
        find /usr/share /usr/lib -type f -name '*.jar' -print0 | LC_ALL=C sort -z | awk -v RS='\0' -v ORS='\0' 'NR % 10 == 0'
        find /usr/share/man -type f -name '*.gz' -print0 | LC_ALL=C sort -z | awk -v RS='\0' -v ORS='\0' 'NR % 50 == 0'
        find /var/cache/apt/archives -type f -name '*.deb' -size -8M -print0 | LC_ALL=C sort -z | awk -v RS='\0' -v ORS='\0' 'NR % 20 == 0'
        find /usr /opt -type f \( -name '*.jpg' -o -name '*.zip' -o -name '*.mp3' -o -name '*.ttf' -o -name '*.pdf' -o -name '*.woff*' -o -name '*.xz' -o -name '*.bz2' -o -name '*.zst' \) -print0
      } ;;
  esac | LC_ALL=C sort -z -u
}

for tree in "${trees[@]}"; do
  list_tree "$tree" >"$out/$tree.lst"
  echo "$tree: $(tr -cd '\0' <"$out/$tree.lst" | wc -c) files" >&2
done

# One line per file: raw bytes, coded bytes alone under --long, seconds, mtime, path. A cached line
# is kept while the file's size and mtime are unchanged.
pack_one() {
  local f=$1 tmp line
  tmp=$(mktemp -u "$2/a.XXXXXXXX")
  line=$("$3" --long "$tmp" "$f" 2>/dev/null | head -1) || true
  rm -f "$tmp"
  # "NAME: coded/raw = B bpc (P%) in S sec": the figures are read from the end of the line.
  if [[ $line =~ ([0-9]+)/([0-9]+)\ =\ [0-9.]+\ bpc\ \([0-9.]+%\)\ in\ ([0-9.]+)\ sec$ ]]; then
    printf '%s\t%s\t%s\t%s\t%s\n' "${BASH_REMATCH[2]}" "${BASH_REMATCH[1]}" "${BASH_REMATCH[3]}" \
      "$(stat -c %Y "$f")" "$f"
  else
    printf 'vorn failed on %s\n' "$f" >&2
  fi
}
export -f pack_one
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for tree in "${trees[@]}"; do
  cache=$out/$tree.coded.tsv
  touch "$cache"
  # The files whose cached line is missing or stale.
  python3 - "$out/$tree.lst" "$cache" >"$scratch/todo" <<'PY'
import os, sys
names = [n for n in open(sys.argv[1], 'rb').read().decode('utf-8', 'surrogateescape').split('\0') if n]
have = {}
for line in open(sys.argv[2], encoding='utf-8', errors='surrogateescape'):
    raw, coded, sec, mtime, path = line.rstrip('\n').split('\t', 4)
    have[path] = (int(raw), int(mtime))
todo = [n for n in names if have.get(n) != (os.path.getsize(n), int(os.path.getmtime(n)))]
sys.stdout.buffer.write(b''.join(n.encode('utf-8', 'surrogateescape') + b'\0' for n in todo))
PY
  n=$(tr -cd '\0' <"$scratch/todo" | wc -c)
  echo "$tree: packing $n files with --long, $jobs at a time" >&2
  xargs -0 -P "$jobs" -I{} bash -c 'pack_one "$1" "$2" "$3"' _ {} "$scratch" "$vorn" \
    <"$scratch/todo" >>"$cache"
  "$judge" --null <"$out/$tree.lst" >"$out/$tree.judge.tsv"
  # The tree as one --long archive, as the tree benchmarks pack it: each file's coded size and
  # seconds with the files before it. Kept while the file list is unchanged.
  if [ "$tree" != other ] && ! cmp -s "$out/$tree.lst" "$out/$tree.archived.lst"; then
    echo "$tree: packing the tree as one --long archive" >&2
    rm -f "$out/$tree.vorn"
    tr '\0' '\n' <"$out/$tree.lst" | "$vorn" --long "$out/$tree.vorn" >"$out/$tree.archive.log"
    cp "$out/$tree.lst" "$out/$tree.archived.lst"
  fi
done
python3 bench/store_rule_eval.py "$out" "${trees[@]}"
