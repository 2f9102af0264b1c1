// The decoder on an arbitrary coded stream: it must stay in bounds and terminate. The first byte
// picks the variant (its lowest bit: plain or long history); the rest is the stream. With its
// second bit set, the rest is a block archive instead: its header is read and its frames followed
// in turn, as a reader of a pipe does, and each coded block is decoded as unpacking decodes it
// (a stored one checked by its CRC), up to the same bound of bytes in all. It stops when
// the stream ends too early, as the driver does, and otherwise after a bound: a stream of zeros
// decodes to zeros for ever. The bound grows with the stream, kBytesPerStreamByte decoded bytes
// for each of its bytes up to kMaxBytes, so that a short input costs little, as libFuzzer
// expects when it starts from short inputs; a run of repeats packs about 136 to 1, so a long
// stretch of the decoder's bound is still reached by a stream of a few dozen bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "app/block_format.h"
#include "app/crc32.h"
#include "app/header.h"
#include "app/little_endian.h"
#include "coder/block_coder.h"
#include "coder/byte_io.h"
#include "coder/encoder.h"
#include "fuzz_util.h"

namespace {
constexpr std::size_t kMaxBytes = 4096;
constexpr std::size_t kBytesPerStreamByte = 16;
}  // namespace

// The blocks of a block archive in turn, each decoded whole, until the bytes run out or a frame
// does not hold.
void decodeBlocks(const uint8_t* data, std::size_t size) {
  using namespace vorn;
  MemorySource in(data, size);
  ArchiveHeader h;
  if (!readArchiveHeader(in, "fuzz.vorn", h, fuzz::quiet()) || h.format != Format::kBlocks) return;
  std::size_t at = h.length, decoded = 0;
  std::vector<uint8_t> raw;
  while (at + kFrameBytes <= size && decoded < kMaxBytes) {
    const std::optional<BlockFrame> f = parseFrame(data + at, h.blockSize);
    if (!f || f->rawLength > kMaxBytes - decoded) return;
    const std::size_t dataAt = at + kFrameBytes;
    if (f->dataLength > size - dataAt || size - dataAt - f->dataLength < kBlockCrcBytes) return;
    const uint32_t crc = get32(data + dataAt + f->dataLength);
    if (f->kind == kStoredBlock) {
      (void)(crc32(0, data + dataAt, f->dataLength) == crc);
    } else {
      raw.assign(f->rawLength, 0);
      SpanSource none(nullptr, 0);
      Encoder& decoder = fuzz::unpackerFor(Variant::kLong, none);
      decoder.finish();
      const bool complete =
          decodeBlock(decoder, data + dataAt, f->dataLength, raw.data(), raw.size());
      // A stream decoded to its exact end read every byte of its data and no more.
      if (complete) VORN_FUZZ_CHECK(!decoder.prematureEnd() && decoder.eofReads() == 3);
      (void)(crc32(0, raw.data(), raw.size()) == crc);
    }
    decoded += f->rawLength;
    at = dataAt + f->dataLength + kBlockCrcBytes;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace vorn;
  if (size == 0) return 0;
  if ((data[0] & 2) != 0) {
    decodeBlocks(data + 1, size - 1);
    return 0;
  }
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
