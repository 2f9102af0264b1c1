// Shared by the fuzz targets: a check that is always on (an assert would vanish in a build with
// NDEBUG, and with it the verdict), and a console that swallows the coder's statistics lines.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace vorn::fuzz {

// Aborts with the failed condition's text: libFuzzer reports it as a crash and keeps the input.
#define VORN_FUZZ_CHECK(condition)                                                       \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

inline std::FILE* quiet() {
  static std::FILE* const devNull = std::fopen("/dev/null", "w");
  return devNull;
}

}  // namespace vorn::fuzz
