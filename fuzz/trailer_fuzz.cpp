// The trailer parser on arbitrary bytes. The input's first 11 bytes choose the call: the entry
// count (byte 0), the header length (bytes 1..8, little-endian, so that huge values and wrapping
// sums are tried) and a count of archive bytes that lie before the ones given (bytes 9..10); the
// rest is the end of the archive. The tail goes to the parser in a buffer of exactly its size, so
// that any read past either end is caught by AddressSanitizer. Whatever it accepts must be the
// very bytes that encoding the parsed fields gives. The search from the end (locateTrailer) gets
// the same bytes, all of them given, as the end of an archive of that header: whatever trailer
// it finds valid must end at the very end (or past it by a cut of its magic), its bytes those of
// its fields' encoding but for a damaged or cut magic, which it must report.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "app/trailer.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace vorn;
  if (size < 11) return 0;
  const std::size_t entries = data[0];
  uint64_t headerLength = 0;
  for (int i = 0; i < 8; ++i) headerLength |= uint64_t(data[1 + i]) << (8 * i);
  const uint64_t unseen = uint64_t(data[9]) | uint64_t(data[10]) << 8;
  const uint8_t* end = data + 11;
  const std::size_t given = size - 11;

  // The bytes before the given ones exist only when the given ones hold the whole trailer: the
  // tail handed to the parser must be the archive's last min(archiveSize, trailerSize) bytes.
  const uint64_t tSize = trailerSize(entries);
  const uint64_t archiveSize = given >= tSize ? unseen + given : given;
  const std::size_t tailSize = static_cast<std::size_t>(archiveSize < tSize ? archiveSize : tSize);
  std::unique_ptr<uint8_t[]> tail(new uint8_t[tailSize == 0 ? 1 : tailSize]);
  if (tailSize > 0) std::memcpy(tail.get(), end + given - tailSize, tailSize);
  const uint8_t* tailPtr = tailSize == 0 ? nullptr : tail.get();

  {
    std::unique_ptr<uint8_t[]> all(new uint8_t[given == 0 ? 1 : given]);
    if (given > 0) std::memcpy(all.get(), end, given);
    const uint64_t size = unseen + given;
    // The header's CRC is taken to be what the bytes hold where every trailer keeps it, 24 bytes
    // before its end, so that a trailer in the input can hold.
    uint32_t headerCrc = 0;
    if (given >= 24)
      for (int i = 0; i < 4; ++i) headerCrc |= uint32_t(all[given - 24 + i]) << (8 * i);
    const FoundTrailer found = locateTrailer(given == 0 ? nullptr : all.get(), given, size,
                                             headerLength, entries, headerCrc);
    const bool endsInMagic = given >= 8 && std::memcmp(all.get() + given - 8, "VORN-CRC", 8) == 0;
    if (endsInMagic && headerLength <= size)
      VORN_FUZZ_CHECK(found.status != TrailerStatus::kAbsent);
    if (found.status == TrailerStatus::kValid) {
      VORN_FUZZ_CHECK(found.magicIntact == endsInMagic);
      // It ends at the archive's end, or past it by what a cut took of its magic, and starts
      // after the header, within the bytes given.
      const std::vector<uint8_t> encoded = encodeTrailer(found.trailer);
      VORN_FUZZ_CHECK(found.end >= size && found.end - size <= 8 && found.start >= headerLength &&
                      found.end - found.start == encoded.size() && size - found.start <= given);
      VORN_FUZZ_CHECK(found.end == size || !found.magicIntact);
      const uint8_t* at = all.get() + (given - (size - found.start));
      VORN_FUZZ_CHECK(std::memcmp(encoded.data(), at, encoded.size() - 8) == 0);
    }
  }

  Trailer out;
  out.headerCrc = 0x5A5A5A5Au;
  const TrailerStatus status =
      parseTrailer(tailPtr, tailSize, entries, archiveSize, headerLength, &out);

  const bool magic = tailSize >= 8 && std::memcmp(tail.get() + tailSize - 8, "VORN-CRC", 8) == 0;
  VORN_FUZZ_CHECK(magic == (status != TrailerStatus::kAbsent));
  if (status != TrailerStatus::kValid) {
    VORN_FUZZ_CHECK(out.headerCrc == 0x5A5A5A5Au && out.entryCrcs.empty());
    return 0;
  }
  VORN_FUZZ_CHECK(tailSize == tSize);
  VORN_FUZZ_CHECK(out.entryCrcs.size() == entries);
  VORN_FUZZ_CHECK(headerLength + tSize + out.streamLength == archiveSize);
  const std::vector<uint8_t> again = encodeTrailer(out);
  VORN_FUZZ_CHECK(again.size() == tailSize && std::memcmp(again.data(), tail.get(), tailSize) == 0);
  return 0;
}
