#include "coder/block_coder.h"

#include <algorithm>

namespace vorn {

void beginBlock(Encoder& encoder, ByteSink& out) { encoder.restart(out); }

void endBlock(Encoder& encoder) { encoder.finish(); }

void encodeBlock(Encoder& encoder, const uint8_t* data, std::size_t n, ByteSink& out) {
  beginBlock(encoder, out);
  for (std::size_t i = 0; i < n; ++i) encoder.compress(data[i]);
  endBlock(encoder);
}

bool decodeBlock(Encoder& decoder, const uint8_t* data, std::size_t dataLength, uint8_t* out,
                 std::size_t rawLength, std::atomic<uint64_t>* decoded) {
  SpanSource source(data, dataLength);
  decoder.restart(source);
  constexpr std::size_t kCounted = std::size_t{1} << 16;
  for (std::size_t at = 0; at < rawLength; at += kCounted) {
    const std::size_t end = std::min(rawLength, at + kCounted);
    for (std::size_t i = at; i < end; ++i) out[i] = static_cast<uint8_t>(decoder.decompress());
    if (decoded != nullptr) decoded->fetch_add(end - at, std::memory_order_relaxed);
  }
  // Every data byte read, and no more than the three reads past the end of a complete stream.
  const bool complete = !decoder.prematureEnd() && decoder.eofReads() == 3 &&
                        decoder.endsAsComplete() && source.position() == dataLength;
  decoder.finish();
  return complete;
}

}  // namespace vorn
