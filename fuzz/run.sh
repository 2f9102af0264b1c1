#!/usr/bin/env bash
# Runs each fuzz target for about SECONDS on a copy of its seed corpus (the committed seeds are
# never written to), and fails when any target finds a crash, a leak, undefined behaviour, a failed
# check or an input that runs too long. The inputs that failed are kept in BUILD_DIR/fuzz-artifacts/.
#   fuzz/run.sh BUILD_DIR SECONDS
set -eu
if [ $# -lt 1 ]; then
  echo "usage: fuzz/run.sh BUILD_DIR [SECONDS]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts=$build/fuzz-artifacts

# The coding targets keep one Encoder of each mode and variant for the whole run (49 MiB plain, 70
# MiB long, touched only where used) and restart it for each input, so an input costs its coding
# alone: the memory limit leaves room for those and the sanitizers' quarantine, and the length
# limits keep one input's work to some tens of milliseconds at most.
declare -A max_len=([header]=1024 [decode]=4096 [roundtrip]=4096 [trailer]=2048 [frames]=4096)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

failed=()
for target in header decode roundtrip trailer frames; do
  binary=$build/fuzz/${target}_fuzz
  if [ ! -x "$binary" ]; then
    echo "fuzz: $binary is missing (configure with -DVORN_FUZZ=ON and build)" >&2
    exit 1
  fi
  mkdir -p "$work/$target" "$artifacts/$target"
  cp "$here/corpus/$target/"* "$work/$target/"
  echo "fuzz: $target for ${seconds}s"
  if "$binary" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len="${max_len[$target]}" \
      -timeout=30 -print_final_stats=1 -artifact_prefix="$artifacts/$target/" \
      "$work/$target" >"$work/$target.log" 2>&1; then
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$work/$target.log" |
      sed 's/^/  /'
  else
    tail -n 60 "$work/$target.log"
    echo "fuzz: $target FAILED; failing inputs in $artifacts/$target/:"
    ls "$artifacts/$target/" | sed 's/^/  /'
    failed+=("$target")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}"
  exit 1
fi
echo "fuzz: every target ran ${seconds}s without a fault"
