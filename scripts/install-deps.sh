#!/usr/bin/env bash
# Installs, from Debian packages, whatever the build and the tests need and this machine lacks.
# Does nothing when everything is present. Needs root (or sudo) only when something is missing.
#   scripts/install-deps.sh [--build | --fuzz | --bench | --all]
# --build: the program alone (the demo); no option: the program and its tests; --fuzz adds clang's
# libFuzzer, --bench the benchmarks' programs.
set -eu
need=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
have_cmd cmake || need+=(cmake)
have_cmd ninja || need+=(ninja-build)
have_cmd g++ || need+=(g++)
# The link-time optimiser runs its parallel jobs through make; without it GCC warns at every link.
have_cmd make || need+=(make)
[ "${1:-}" = "--build" ] || [ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
if [ "${1:-}" = "--fuzz" ] || [ "${1:-}" = "--all" ]; then
  have_cmd clang++ || need+=(clang)
  # libFuzzer and the sanitizer runtimes of clang
  ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 \
    || need+=(libclang-rt-dev)
fi
if [ "${1:-}" = "--bench" ] || [ "${1:-}" = "--all" ]; then
  [ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
  for tool in gzip bzip2 xz zstd gnuplot; do
    case $tool in
      xz) have_cmd xz || need+=(xz-utils) ;;
      gnuplot) have_cmd gnuplot || need+=(gnuplot-nox) ;;
      *) have_cmd "$tool" || need+=("$tool") ;;
    esac
  done
  have_cmd /usr/bin/time || [ -x /usr/bin/time ] || need+=(time)
  have_cmd python3 || need+=(python3)  # bench/bench.py, the driver of bench/run.sh
fi
[ ${#need[@]} -eq 0 ] && exit 0
echo "installing: ${need[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${need[@]}"
