#!/usr/bin/env bash
# Packs the inputs of every set here (SET/in/, names in SET/names, one per line, in packing order)
# with the given build of vorn and stores the result as SET/archive.vorn.
#
# The archives pin the coded format: golden_test checks that the current build reproduces them
# byte for byte, integrity trailer included. Run this only to add a set; regenerating an existing
# archive hides a change of the format instead of catching it. (They were regenerated once, when
# packing began to write the trailer: each new archive was checked to be the old one byte for byte
# followed by 27 + 4n trailer bytes. The old multi archive stays as multi/archive-without-trailer.vorn;
# this script leaves it alone.)
# A set's options file, if any, holds the options it is packed with, one a line (--long for the
# long-history variant, -T2 for the block archive); its attributes file, if any, the mode and
# modification time each input is given first ("MODE SECONDS NANOSECONDS NAME", mode in octal).
#   usage: tests/golden/make.sh VORN [SET...]
set -eu
vorn=$(realpath "$1"); shift
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
if [ $# -eq 0 ]; then set -- $(cd "$here" && ls -d */ | tr -d /); fi
for set_name in "$@"; do
  mkdir "$work/$set_name"
  cp -r "$here/$set_name/in/." "$work/$set_name/"
  mapfile -t names < "$here/$set_name/names"
  if [ -f "$here/$set_name/attributes" ]; then
    while read -r mode sec nsec name; do
      chmod "$mode" "$work/$set_name/$name"
      python3 -c 'import os, sys; t = int(sys.argv[2]) * 10**9 + int(sys.argv[3]); os.utime(sys.argv[1], ns=(t, t))' \
        "$work/$set_name/$name" "$sec" "$nsec"
    done < "$here/$set_name/attributes"
  fi
  options=()
  if [ -f "$here/$set_name/options" ]; then mapfile -t options < "$here/$set_name/options"; fi
  (cd "$work/$set_name" && "$vorn" "${options[@]}" archive.vorn "${names[@]}" > /dev/null)
  cp "$work/$set_name/archive.vorn" "$here/$set_name/archive.vorn"
  echo "$set_name: $(stat -c %s "$here/$set_name/archive.vorn") bytes"
done
