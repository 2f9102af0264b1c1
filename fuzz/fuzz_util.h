// Shared by the fuzz targets: a check that is always on (an assert would vanish in a build with
// NDEBUG, and with it the verdict), a console that swallows the header reader's messages, and the
// silent Encoders that the coding targets keep for the whole process.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "coder/byte_io.h"
#include "coder/encoder.h"
#include "model/variant.h"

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

// The variant an input's selector byte names: its lowest bit.
inline Variant variantOf(uint8_t selector) {
  return (selector & 1) != 0 ? Variant::kLong : Variant::kPlain;
}

// One Encoder of each mode and variant for the whole process, started again on each input's
// archive: a restart codes exactly what a new Encoder would, and costs a reset of the tables
// the last input touched instead of 50-70 MiB allocated and faulted in afresh, which was nearly
// all of an input's time. The caller ends each run (finish) before the input's archive goes, so
// that nothing is left to be done on it later. Without a console they print nothing.
template <Mode kMode, class Archive>
Encoder& encoderFor(Variant variant, Archive& archive) {
  static std::unique_ptr<Encoder> encoders[2];
  std::unique_ptr<Encoder>& e = encoders[variant == Variant::kLong ? 1 : 0];
  if (!e)
    e = std::make_unique<Encoder>(kMode, archive, nullptr, variant);
  else
    e->restart(archive);
  return *e;
}

inline Encoder& packerFor(Variant variant, ByteSink& archive) {
  return encoderFor<COMPRESS>(variant, archive);
}
inline Encoder& unpackerFor(Variant variant, ByteSource& archive) {
  return encoderFor<DECOMPRESS>(variant, archive);
}

}  // namespace vorn::fuzz
