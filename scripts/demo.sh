#!/usr/bin/env bash
# Builds vorn if needed, packs a few files of this repository into an archive in a temporary
# folder, unpacks the archive in another folder and compares the results with the originals.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh --build
if [ ! -x build/vorn ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_TESTS=OFF >/dev/null
fi
cmake --build build --target vorn >/dev/null
vorn=$PWD/build/vorn
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
files=(README.md src/coder/encoder.cpp src/model/counter.h src/app/driver.cpp)
mkdir "$work/pack" "$work/unpack"
for f in "${files[@]}"; do mkdir -p "$work/pack/$(dirname "$f")"; cp "$f" "$work/pack/$f"; done
echo "== packing ${#files[@]} files into demo.vorn"
(cd "$work/pack" && "$vorn" ../demo.vorn "${files[@]}")
echo
echo "== the archive's header (more < demo.vorn shows the same)"
head -c 300 "$work/demo.vorn" | tr -d '\000\014\032' | head -n $((${#files[@]} + 1))
echo
echo "== listing it (vorn -l decodes nothing)"
"$vorn" -l "$work/demo.vorn"
echo
echo "== testing it (vorn -t checks every entry and writes nothing)"
"$vorn" -t "$work/demo.vorn"
echo
echo "== unpacking into an empty folder (-p makes the folders the names need)"
(cd "$work/unpack" && "$vorn" -p ../demo.vorn)
echo
echo "== unpacking again beside the originals compares instead of overwriting"
(cd "$work/pack" && "$vorn" ../demo.vorn)
for f in "${files[@]}"; do cmp "$f" "$work/unpack/$f"; done
echo
echo "all ${#files[@]} files came back byte for byte. Run it on your own files:"
echo "  $vorn archive.vorn file1 file2 ...   # pack"
echo "  $vorn -p archive.vorn                # unpack or compare, in the folder to unpack into"
echo "  $vorn --help                         # the options"
