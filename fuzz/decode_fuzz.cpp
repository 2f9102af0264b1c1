// The decoder on an arbitrary coded stream: it must stay in bounds and terminate. It decodes at
// most kMaxBytes bytes (a stream of zeros decodes to zeros for ever, so the bound is needed), and
// stops when the stream ends too early, as the driver does.
#include <cstddef>
#include <cstdint>

#include "coder/byte_io.h"
#include "coder/encoder.h"
#include "fuzz_util.h"

namespace {
constexpr int kMaxBytes = 4096;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace vorn;
  MemorySource stream(data, size);
  Encoder decoder(DECOMPRESS, stream, fuzz::quiet());
  int decoded = 0;
  while (decoded < kMaxBytes) {
    const int c = decoder.decompress();
    if (decoder.prematureEnd()) break;
    VORN_FUZZ_CHECK(c >= 0 && c <= 255);
    ++decoded;
  }
  VORN_FUZZ_CHECK(stream.position() <= size);
  // The end is met only after every byte of the stream has been read.
  if (decoder.prematureEnd()) VORN_FUZZ_CHECK(stream.position() == size);
  return 0;
}
