// Packing and unpacking in memory must give the input back. The first byte picks the variant (its
// lowest bit: plain or long history); the second cuts the rest into up to three files, so that the
// statistics carried from one file to the next are exercised too. The input size is bounded (run
// with -max_len of a few KB): each byte costs eight predictions.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "coder/byte_io.h"
#include "coder/encoder.h"
#include "fuzz_util.h"

namespace {
constexpr std::size_t kMaxInput = 16384;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace vorn;
  if (size == 0 || size > kMaxInput) return 0;
  const Variant variant = fuzz::variantOf(data[0]);
  std::vector<std::vector<uint8_t>> files;
  if (size > 1) {
    const std::size_t rest = size - 2;
    const std::size_t cut1 = rest * (data[1] & 15) / 15;
    const std::size_t cut2 = cut1 + (rest - cut1) * (data[1] >> 4) / 15;
    const uint8_t* body = data + 2;
    files.emplace_back(body, body + cut1);
    files.emplace_back(body + cut1, body + cut2);
    files.emplace_back(body + cut2, body + rest);
  }

  MemorySink sink;
  Encoder& encoder = fuzz::packerFor(variant, sink);
  for (const auto& file : files) {
    for (uint8_t b : file) encoder.compress(b);
    encoder.printStatus();
  }
  encoder.finish();  // the final byte
  const std::vector<uint8_t> stream = sink.bytes();
  VORN_FUZZ_CHECK(!stream.empty());

  MemorySource source(stream);
  Encoder& decoder = fuzz::unpackerFor(variant, source);
  for (const auto& file : files) {
    for (uint8_t b : file) {
      const int c = decoder.decompress();
      VORN_FUZZ_CHECK(!decoder.prematureEnd());
      VORN_FUZZ_CHECK(c == b);
    }
  }
  // A complete stream ends with exactly three reads past its final byte.
  VORN_FUZZ_CHECK(decoder.eofReads() == 3 && decoder.endsAsComplete());
  decoder.finish();
  return 0;
}
