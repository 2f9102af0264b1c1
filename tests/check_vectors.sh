#!/usr/bin/env bash
# Packs the inputs of every reference folder with the given build of vorn and compares the result
# with that folder's stepN archive byte for byte; then unpacks the archive in an empty folder and
# compares the files with the inputs.
#   usage: check_vectors.sh VORN VECTORS_DIR CORPUS_DIR STEP
set -u
vorn=$(realpath "$1"); vectors=$(realpath "$2"); corpus=$(realpath "$3"); step=$4
if [ ! -d "$vectors" ]; then echo "no reference archives at $vectors: skipped"; exit 77; fi
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
fail=0; checked=0
for dir in "$vectors"/*/; do
  set_name=$(basename "$dir")
  ref="$dir/step$step.vorn"
  [ -f "$ref" ] || continue
  mkdir -p "$work/$set_name/pack" "$work/$set_name/unpack"
  if [ -d "$dir/in" ]; then cp -r "$dir/in/." "$work/$set_name/pack/"; src="$dir/in"
  else src="$corpus"; while read -r n; do cp "$corpus/$n" "$work/$set_name/pack/"; done < "$dir/names"; fi
  mapfile -t names < "$dir/names"
  (cd "$work/$set_name/pack" && "$vorn" out.vorn "${names[@]}" > ../pack.log)
  checked=$((checked + 1))
  if cmp -s "$work/$set_name/pack/out.vorn" "$ref"; then
    echo "ok   $set_name step$step (packed $(stat -c %s "$ref") bytes)"
  else
    echo "FAIL $set_name step$step: $(cmp "$work/$set_name/pack/out.vorn" "$ref" 2>&1 | head -1)"; fail=1
  fi
  (cd "$work/$set_name/unpack" && "$vorn" "$ref" > ../unpack.log)
  for n in "${names[@]}"; do
    if ! cmp -s "$work/$set_name/unpack/$n" "$src/$n"; then echo "FAIL $set_name step$step: unpacked $n differs"; fail=1; fi
  done
done
[ "$checked" -gt 0 ] || { echo "no step$step archives found"; exit 77; }
exit $fail
