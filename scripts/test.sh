#!/usr/bin/env bash
# The one test driver, used by the README and by CI. Named configurations:
#   release  optimised build, every test (unit, end-to-end, golden and reference archives)
#   asan     the same tests built with AddressSanitizer and UndefinedBehaviorSanitizer
#   portable the same tests with the plain C++ forms of the hot paths in place of the x86-64 ones
#   fuzz     the libFuzzer targets (clang), each run for a bounded time on its seed corpus
#   all      release, asan, portable and fuzz in turn (the default)
# Build folders: build/ (release), build-asan/, build-portable/, build-fuzz/.
set -eu
cd "$(dirname "$0")/.."
configs=("$@")
[ ${#configs[@]} -gt 0 ] || configs=(all)
jobs=$(nproc 2>/dev/null || echo 2)

# ctest names the skipped tests but not why: gather each one's reason from its logged output (the
# line after GoogleTest's "Skipped", or a script's own line ending in "skipped"), with the
# configuration it ran in, to be printed once at the end of the whole run.
skipped=()
skips() {
  local config="$1" log="$2/Testing/Temporary/LastTest.log" line
  [ -f "$log" ] || return 0
  while IFS= read -r line; do skipped+=("$line"); done < <(
    awk -v config="$config" '/^[0-9]+\/[0-9]+ Test: / { name = $3 }
         reason { print config ": " name ": " $0; reason = 0 }
         / Skipped$/ { reason = 1 }
         /: skipped$/ { print config ": " name ": " $0 }' "$log")
}

release() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_TESTS=ON -DVORN_WERROR=${VORN_WERROR:-OFF}
  cmake --build build -j "$jobs"
  ctest --test-dir build --output-on-failure -j "$jobs"
  skips release build
}

asan() {
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_TESTS=ON \
    -DVORN_SANITIZE=ON -DVORN_WERROR=${VORN_WERROR:-OFF}
  cmake --build build-asan -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs"
  skips asan build-asan
}

portable() {
  cmake -S . -B build-portable -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_TESTS=ON -DVORN_PORTABLE=ON \
    -DVORN_WERROR=${VORN_WERROR:-OFF}
  cmake --build build-portable -j "$jobs"
  ctest --test-dir build-portable --output-on-failure -j "$jobs"
  skips portable build-portable
}

fuzz() {
  if [ ! -f fuzz/CMakeLists.txt ]; then echo "no fuzz targets yet"; return 0; fi
  CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_TESTS=OFF \
    -DVORN_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++
  cmake --build build-fuzz -j "$jobs"
  fuzz/run.sh build-fuzz "${VORN_FUZZ_SECONDS:-60}"
}

for c in "${configs[@]}"; do
  case $c in
    release) scripts/install-deps.sh; release ;;
    asan) scripts/install-deps.sh; asan ;;
    portable) scripts/install-deps.sh; portable ;;
    fuzz) scripts/install-deps.sh --fuzz; fuzz ;;
    all) scripts/install-deps.sh --fuzz; release; asan; portable; fuzz ;;
    *) echo "unknown configuration: $c (release, asan, portable, fuzz, all)"; exit 2 ;;
  esac
done
if [ ${#skipped[@]} -gt 0 ]; then
  echo "test.sh: skipped tests (configuration: test: reason):"
  printf '  %s\n' "${skipped[@]}"
fi
echo "test.sh: ${configs[*]}: passed"
