// The decoder on an arbitrary coded stream: it must stay in bounds and terminate. The first byte
// picks the variant (its lowest bit: plain or long history); the rest is the stream. It stops when
// the stream ends too early, as the driver does, and otherwise after a bound: a stream of zeros
// decodes to zeros for ever. The bound grows with the stream, kBytesPerStreamByte decoded bytes
// for each of its bytes up to kMaxBytes, so that a short input costs little, as libFuzzer
// expects when it starts from short inputs; a run of repeats packs about 136 to 1, so a long
// stretch of the decoder's bound is still reached by a stream of a few dozen bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "coder/byte_io.h"
#include "coder/encoder.h"
#include "fuzz_util.h"

namespace {
constexpr std::size_t kMaxBytes = 4096;
constexpr std::size_t kBytesPerStreamByte = 16;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace vorn;
  if (size == 0) return 0;
  const std::size_t streamSize = size - 1;
  MemorySource stream(data + 1, streamSize);
  Encoder& decoder = fuzz::unpackerFor(fuzz::variantOf(data[0]), stream);
  const std::size_t bound = std::min(kMaxBytes, kBytesPerStreamByte * (streamSize + 1));
  std::size_t decoded = 0;
  while (decoded < bound) {
    const int c = decoder.decompress();
    if (decoder.prematureEnd()) break;
    VORN_FUZZ_CHECK(c >= 0 && c <= 255);
    ++decoded;
  }
  VORN_FUZZ_CHECK(stream.position() <= streamSize);
  // The end is met only after every byte of the stream has been read.
  if (decoder.prematureEnd()) VORN_FUZZ_CHECK(stream.position() == streamSize);
  decoder.finish();
  return 0;
}
