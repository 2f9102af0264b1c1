#!/usr/bin/env bash
# Packs the inputs of every reference folder with the given build of vorn and compares the result
# with that folder's stepN archive: the header and coded stream byte for byte, followed by exactly
# one integrity trailer (27 + 4n bytes for n entries, ending in "VORN-CRC"), which the reference
# archives, made without one, do not have. Then unpacks the reference archive in an empty folder:
# it must succeed and give the inputs back.
#   usage: check_vectors.sh VORN VECTORS_DIR CORPUS_DIR STEP
set -u
# The folders are checked as given: realpath of a missing one prints nothing.
if [ ! -d "$2" ]; then echo "no reference archives at $2: skipped"; exit 77; fi
vorn=$(realpath "$1"); vectors=$(realpath "$2"); corpus=$(realpath -m "$3"); step=$4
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
  out="$work/$set_name/pack/out.vorn"
  ref_size=$(stat -c %s "$ref"); out_size=$(stat -c %s "$out" 2>/dev/null || echo 0)
  trailer=$((27 + 4 * ${#names[@]}))
  if ! cmp -s -n "$ref_size" "$out" "$ref"; then
    echo "FAIL $set_name step$step: $(cmp -n "$ref_size" "$out" "$ref" 2>&1 | head -1)"; fail=1
  elif [ $((out_size - ref_size)) -ne "$trailer" ]; then
    echo "FAIL $set_name step$step: $((out_size - ref_size)) bytes after the reference's $ref_size, not a trailer of $trailer"; fail=1
  elif [ "$(tail -c 8 "$out")" != "VORN-CRC" ]; then
    echo "FAIL $set_name step$step: the $trailer bytes after the reference's do not end in VORN-CRC"; fail=1
  else
    echo "ok   $set_name step$step (packed $ref_size bytes + $trailer of trailer)"
  fi
  (cd "$work/$set_name/unpack" && "$vorn" "$ref" > ../unpack.log); rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "FAIL $set_name step$step: unpacking the reference exits $rc: $(tail -1 "$work/$set_name/unpack.log")"; fail=1
  fi
  for n in "${names[@]}"; do
    if ! cmp -s "$work/$set_name/unpack/$n" "$src/$n"; then echo "FAIL $set_name step$step: unpacked $n differs"; fail=1; fi
  done
done
[ "$checked" -gt 0 ] || { echo "no step$step archives found"; exit 77; }
exit $fail
