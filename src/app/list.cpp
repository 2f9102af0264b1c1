// Listing: the header read and the trailer checked, nothing decoded, so it is instant on any
// archive.
#include "app/list.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "app/crc32.h"
#include "app/header.h"
#include "app/trailer.h"
#include "coder/byte_io.h"

namespace vorn {

int listArchive(const std::string& archiveName, int archiveFd) {
  FileSource archive(archiveFd);
  std::vector<std::string> names;
  std::vector<int64_t> sizes;
  Variant variant = Variant::kPlain;
  if (!readHeader(archive, archiveName, names, sizes, stdout, &variant)) return 1;
  // Taken before anything else is read: the source stands at the first coded byte, so its position
  // is the header's length.
  const uint64_t headerLength = archive.position();
  for (std::size_t i = 0; i < names.size(); ++i)
    std::printf("%10" PRId64 " %s\n", sizes[i], escapeControlBytes(names[i]).c_str());
  std::printf("%zu %s, %" PRId64 " bytes\n", names.size(), names.size() == 1 ? "entry" : "entries",
              totalBytes(sizes));

  uint64_t archiveSize = 0;
  // The entries are already printed, so a damaged trailer costs the verdict but not the list.
  const FoundTrailer found = findTrailer(archiveFd, headerLength, names.size(), &archiveSize);
  std::string integrity;
  bool damaged = false;
  // A header was just read, so an archive of known size has more than 0 bytes. This case is
  // reported but not counted as damage, nor is an absent trailer: both exit with 0.
  if (archiveSize == 0) {
    integrity = "not a regular file: its integrity trailer cannot be read";
  } else if (found.status == TrailerStatus::kAbsent) {
    integrity = "no integrity trailer";
  } else if (found.status == TrailerStatus::kDamaged) {
    integrity = "integrity trailer damaged";
    damaged = true;
  } else {
    std::vector<uint8_t> header(headerLength);
    // Parsing dropped the padding and line ends, so the raw bytes are read again from offset 0;
    // packing took its checksum over these same bytes.
    const bool read = readAt(archiveFd, header.data(), header.size(), 0);
    const bool holds = read && crc32(0, header.data(), header.size()) == found.trailer.headerCrc &&
                       found.trailer.entryCrcs.size() == names.size();
    // Bytes slipped in or out of the stream show as a length other than the trailer's.
    const uint64_t trailerBytes = trailerSize(found.trailer.entryCrcs.size());
    // The sizes are unsigned, so the first test must come before the subtraction: a 90-byte
    // archive with a 40-byte header and a 60-byte trailer would wrap to a huge length. With 1000
    // bytes in all, the stream must be 900 long.
    const bool lengthHolds =
        archiveSize >= headerLength + trailerBytes &&
        archiveSize - headerLength - trailerBytes == found.trailer.streamLength;
    integrity = holds ? "integrity trailer, header checksum holds"
                      : "integrity trailer, header damaged (checksum mismatch)";
    if (!lengthHolds) integrity += ", coded stream's length differs from the trailer's";
    if (!found.magicIntact) integrity += ", trailer's magic damaged";
    // Any one of the three faults makes the exit status 1, even where the others hold, and the
    // text above names each of them.
    damaged = !holds || !lengthHolds || !found.magicIntact;
  }
  const char* kind = variant == Variant::kLong ? "long-history variant (VORN2)" : "plain format";
  if (archiveSize == 0)
    std::printf("Archive %s: %s, %s\n", archiveName.c_str(), kind, integrity.c_str());
  else
    std::printf("Archive %s: %s, %" PRIu64 " bytes, %s\n", archiveName.c_str(), kind, archiveSize,
                integrity.c_str());
  return damaged ? 1 : 0;
}

}  // namespace vorn
