// Listing: the header read and the trailer checked, nothing decoded, so it is instant on any
// archive.
#include "app/list.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "app/block_format.h"
#include "app/crc32.h"
#include "app/header.h"
#include "app/trailer.h"
#include "coder/byte_io.h"

namespace vorn {

namespace {

std::string blockSizeText(uint32_t size) {
  char text[32];
  if (size % (1u << 20) == 0)
    std::snprintf(text, sizeof text, "%u MiB", size >> 20);
  else if (size % (1u << 10) == 0)
    std::snprintf(text, sizeof text, "%u KiB", size >> 10);
  else
    std::snprintf(text, sizeof text, "%u bytes", size);
  return text;
}

// A block archive: each entry with its type, mode and time (UTC) and where its bytes are, then the
// blocks, from the index or, where it does not hold, from the frames.
int listBlockArchive(const std::string& archiveName, int archiveFd, const ArchiveHeader& h) {
  std::size_t copies = 0, stored = 0;
  for (std::size_t i = 0; i < h.names.size(); ++i) {
    const EntryInfo& e = h.info[i];
    std::printf("%10" PRId64 " %s %s %s", h.sizes[i], modeText(e.type, e.mode).c_str(),
                timeText(e.mtimeSec, e.mtimeNsec).c_str(), escapeControlBytes(h.names[i]).c_str());
    if (e.storage == Storage::kCopy)
      std::printf(" (copy of %s)", escapeControlBytes(h.names[e.copyOf]).c_str());
    else if (e.storage == Storage::kStored)
      std::printf(" (stored)");
    std::printf("\n");
    copies += e.storage == Storage::kCopy;
    stored += e.storage == Storage::kStored;
  }
  std::printf("%zu %s, %" PRId64 " bytes (%zu stored, %zu %s of earlier entries); times in UTC\n",
              h.names.size(), h.names.size() == 1 ? "entry" : "entries", totalBytes(h.sizes),
              stored, copies, copies == 1 ? "copy" : "copies");
  uint64_t archiveSize = 0;
  const FoundIndex found = findIndex(archiveFd, h.length, h.names.size(), &archiveSize);
  uint64_t totals[2] = {0, 0};
  for (std::size_t i = 0; i < h.names.size(); ++i) {
    if (h.info[i].storage == Storage::kCoded) totals[0] += static_cast<uint64_t>(h.sizes[i]);
    if (h.info[i].storage == Storage::kStored) totals[1] += static_cast<uint64_t>(h.sizes[i]);
  }
  std::string integrity;
  bool damaged = !h.crcHolds;
  std::size_t blocks[2] = {0, 0};
  if (archiveSize == 0) {
    integrity = "not a regular file: its index cannot be read";
  } else {
    const bool indexed = found.status == IndexStatus::kValid;
    const BlockWalk walk = walkBlocks(archiveFd, h.length, indexed ? found.offset : archiveSize,
                                      h.blockSize, totals, indexed ? &found.index : nullptr);
    for (const FoundBlock& b : walk.blocks) ++blocks[b.frame.kind == kCodedBlock ? 0 : 1];
    if (found.status == IndexStatus::kAbsent)
      integrity = "no index found: cut short, or not whole (-t tells)";
    else if (found.status == IndexStatus::kDamaged)
      integrity = "index damaged";
    else if (!walk.agrees || found.index.headerCrc != h.crc ||
             found.index.entryCrcs.size() != h.names.size())
      integrity = "index does not match the blocks or the header";
    else
      integrity = "index holds with the blocks";
    integrity += h.crcHolds ? ", header checksum holds" : ", header damaged (checksum mismatch)";
    damaged |=
        found.status != IndexStatus::kValid || integrity.find("does not") != std::string::npos;
    if (walk.cut || walk.damaged) integrity += ", blocks missing or damaged";
    damaged |= walk.cut || walk.damaged;
  }
  std::printf("Archive %s: block archive (VORN3), %s blocks", archiveName.c_str(),
              blockSizeText(h.blockSize).c_str());
  if (archiveSize > 0)
    std::printf(": %zu coded, %zu stored; %" PRIu64 " bytes", blocks[0], blocks[1], archiveSize);
  std::printf(", %s\n", integrity.c_str());
  return damaged ? 1 : 0;
}

}  // namespace

int listArchive(const std::string& archiveName, int archiveFd) {
  FileSource archive(archiveFd);
  ArchiveHeader h;
  if (!readArchiveHeader(archive, archiveName, h, stdout)) return 1;
  if (h.format == Format::kBlocks) return listBlockArchive(archiveName, archiveFd, h);
  const std::vector<std::string>& names = h.names;
  const std::vector<int64_t>& sizes = h.sizes;
  const Variant variant = variantOf(h.format);
  const uint64_t headerLength = archive.position();
  for (std::size_t i = 0; i < names.size(); ++i)
    std::printf("%10" PRId64 " %s\n", sizes[i], escapeControlBytes(names[i]).c_str());
  std::printf("%zu %s, %" PRId64 " bytes\n", names.size(), names.size() == 1 ? "entry" : "entries",
              totalBytes(sizes));

  std::vector<uint8_t> header(headerLength);
  const bool headerRead = readAt(archiveFd, header.data(), header.size(), 0);
  const uint32_t headerCrc = headerRead ? crc32(0, header.data(), header.size()) : 0;
  uint64_t archiveSize = 0;
  const FoundTrailer found =
      findTrailer(archiveFd, headerLength, names.size(), headerCrc, &archiveSize);
  std::string integrity;
  bool damaged = false;
  const bool cut = found.status != TrailerStatus::kAbsent && found.end > archiveSize;
  if (archiveSize == 0) {
    integrity = "not a regular file: its integrity trailer cannot be read";
  } else if (found.status == TrailerStatus::kAbsent) {
    // Nothing decoded, nothing tells an archive of another writer from one cut into its stream.
    integrity = "no integrity trailer found (another writer's archive, or cut short: -t tells)";
  } else if (found.status == TrailerStatus::kDamaged) {
    integrity = cut ? "integrity trailer cut short" : "integrity trailer damaged";
    damaged = true;
  } else {
    const bool holds = headerRead && headerCrc == found.trailer.headerCrc &&
                       found.trailer.entryCrcs.size() == names.size();
    // Bytes slipped in or out of the stream show as a length other than the trailer's.
    const bool lengthHolds = found.start - headerLength == found.trailer.streamLength;
    integrity = cut                  ? "integrity trailer cut short"
                : found.magicIntact ? "integrity trailer"
                                    : "integrity trailer damaged (its magic)";
    integrity += holds ? ", header checksum holds" : ", header damaged (checksum mismatch)";
    if (!lengthHolds) integrity += ", coded stream's length differs from the trailer's";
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
