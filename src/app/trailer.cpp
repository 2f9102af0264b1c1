#include "app/trailer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/crc32.h"
#include "app/little_endian.h"

namespace vorn {

namespace {

constexpr char kMagic[8] = {'V', 'O', 'R', 'N', '-', 'C', 'R', 'C'};
constexpr std::size_t kLeadingZeros = 3;

// Above this many entries trailerSize() would not fit in 64 bits; no archive can list that many.
constexpr uint64_t kMaxEntries = (UINT64_MAX - 27) / 4;

bool endsInMagic(const uint8_t* tail, std::size_t tailSize) {
  return tailSize >= sizeof kMagic &&
         std::memcmp(tail + tailSize - sizeof kMagic, kMagic, sizeof kMagic) == 0;
}

}  // namespace

bool readAt(int fd, uint8_t* buf, std::size_t n, uint64_t offset) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return false;
    buf += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

std::vector<uint8_t> encodeTrailer(const Trailer& t) {
  const std::size_t n = t.entryCrcs.size();
  std::vector<uint8_t> out(trailerSize(n), 0);  // the leading zeros included
  uint8_t* p = out.data();
  for (std::size_t i = 0; i < n; ++i) put32(p + 3 + 4 * i, t.entryCrcs[i]);
  const std::size_t crcAt = 15 + 4 * n;
  put32(p + crcAt - 12, t.headerCrc);
  put64(p + crcAt - 8, t.streamLength);
  put32(p + crcAt, crc32(0, p + kLeadingZeros, crcAt - kLeadingZeros));
  std::memcpy(p + crcAt + 4, kMagic, sizeof kMagic);
  return out;
}

TrailerStatus parseTrailer(const uint8_t* tail, std::size_t tailSize, std::size_t entries,
                           uint64_t archiveSize, uint64_t headerLength, Trailer* out) {
  if (archiveSize < sizeof kMagic || !endsInMagic(tail, tailSize)) return TrailerStatus::kAbsent;
  if (entries > kMaxEntries) return TrailerStatus::kDamaged;
  const uint64_t size = trailerSize(entries);
  // Written as subtractions so that no sum can wrap.
  if (archiveSize < size || archiveSize - size < headerLength) return TrailerStatus::kDamaged;
  // Given the archive is at least that long, the caller handed over the whole trailer; a shorter
  // tail cannot be checked, so it is not taken on trust.
  if (tailSize < size) return TrailerStatus::kDamaged;

  const uint8_t* p = tail + (tailSize - size);
  for (std::size_t i = 0; i < kLeadingZeros; ++i)
    if (p[i] != 0) return TrailerStatus::kDamaged;
  const std::size_t crcAt = 15 + 4 * entries;
  const uint64_t streamLength = get64(p + crcAt - 8);
  if (streamLength != archiveSize - size - headerLength) return TrailerStatus::kDamaged;
  if (get32(p + crcAt) != crc32(0, p + kLeadingZeros, crcAt - kLeadingZeros))
    return TrailerStatus::kDamaged;

  if (out != nullptr) {
    out->entryCrcs.resize(entries);
    for (std::size_t i = 0; i < entries; ++i) out->entryCrcs[i] = get32(p + 3 + 4 * i);
    out->headerCrc = get32(p + crcAt - 12);
    out->streamLength = streamLength;
  }
  return TrailerStatus::kValid;
}

TrailerStatus readTrailer(int fd, uint64_t headerLength, std::size_t entries, Trailer* out,
                          uint64_t* archiveSize) {
  if (archiveSize != nullptr) *archiveSize = 0;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
    return TrailerStatus::kAbsent;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (archiveSize != nullptr) *archiveSize = size;

  // The magic first: most archives without a trailer are told apart by 8 bytes.
  uint8_t magic[sizeof kMagic];
  if (size < sizeof magic || !readAt(fd, magic, sizeof magic, size - sizeof magic) ||
      !endsInMagic(magic, sizeof magic))
    return TrailerStatus::kAbsent;
  // Too short to hold header and trailer: damaged, and nothing more to read (this also keeps the
  // read below to the trailer's own size, however many entries the header claims).
  if (entries > kMaxEntries || size < trailerSize(entries) ||
      size - trailerSize(entries) < headerLength)
    return TrailerStatus::kDamaged;

  std::vector<uint8_t> tail(trailerSize(entries));
  if (!readAt(fd, tail.data(), tail.size(), size - tail.size())) return TrailerStatus::kAbsent;
  return parseTrailer(tail.data(), tail.size(), entries, size, headerLength, out);
}

namespace {

// The trailer for `entries` entries ending the tail, if its zeros and its own CRC hold.
bool holdsFor(const uint8_t* tail, std::size_t tailSize, std::size_t entries, Trailer* out) {
  const uint64_t size = trailerSize(entries);
  if (size > tailSize) return false;
  const uint8_t* p = tail + (tailSize - size);
  for (std::size_t i = 0; i < kLeadingZeros; ++i)
    if (p[i] != 0) return false;
  const std::size_t crcAt = 15 + 4 * entries;
  if (get32(p + crcAt) != crc32(0, p + kLeadingZeros, crcAt - kLeadingZeros)) return false;
  out->entryCrcs.resize(entries);
  for (std::size_t i = 0; i < entries; ++i) out->entryCrcs[i] = get32(p + 3 + 4 * i);
  out->headerCrc = get32(p + crcAt - 12);
  out->streamLength = get64(p + crcAt - 8);
  return true;
}

// The stream length a trailer ending the tail would hold, at its fixed distance from the end.
constexpr std::size_t kStreamLengthFromEnd = 20;

// The most entries a header about headerLength bytes long can have been written with: every entry
// line takes 13 bytes at least (ten digits, a blank, CR LF), and one more allows for a header that
// lost up to 13 bytes to damage. It bounds the second count tried, and what is read for it.
uint64_t mostEntriesFor(uint64_t headerLength) { return headerLength / 13 + 1; }

}  // namespace

FoundTrailer locateTrailer(const uint8_t* tail, std::size_t tailSize, uint64_t archiveSize,
                           uint64_t headerLength, std::size_t headerEntries) {
  FoundTrailer found;
  found.magicIntact = endsInMagic(tail, tailSize);
  if (archiveSize < headerLength || tailSize > archiveSize) return found;
  // What lies after the header: no trailer can be longer, and no count beyond it is tried.
  const uint64_t room = archiveSize - headerLength;
  const std::size_t usable = static_cast<std::size_t>(room < tailSize ? room : tailSize);
  const uint8_t* end = tail + tailSize;
  const uint8_t* from = end - usable;
  if (usable >= kStreamLengthFromEnd) found.streamLengthField = get64(end - kStreamLengthFromEnd);
  if (headerEntries <= kMaxEntries && trailerSize(headerEntries) <= usable &&
      holdsFor(from, usable, headerEntries, &found.trailer)) {
    found.status = TrailerStatus::kValid;
    return found;
  }
  if (usable >= kStreamLengthFromEnd) {
    const uint64_t streamLength = get64(end - kStreamLengthFromEnd);
    // Written as comparisons and subtractions so that no sum can wrap.
    if (streamLength <= room && room - streamLength >= trailerSize(0) &&
        (room - streamLength - trailerSize(0)) % 4 == 0) {
      const uint64_t entries = (room - streamLength - trailerSize(0)) / 4;
      if (entries != headerEntries && entries <= mostEntriesFor(headerLength) &&
          trailerSize(entries) <= usable &&
          holdsFor(from, usable, static_cast<std::size_t>(entries), &found.trailer)) {
        found.status = TrailerStatus::kValid;
        return found;
      }
    }
  }
  found.trailer = Trailer();
  if (found.magicIntact)
    found.status = TrailerStatus::kDamaged;
  else
    found.streamLengthField = 0;
  return found;
}

FoundTrailer findTrailer(int fd, uint64_t headerLength, std::size_t headerEntries,
                         uint64_t* archiveSize) {
  if (archiveSize != nullptr) *archiveSize = 0;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return FoundTrailer();
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (archiveSize != nullptr) *archiveSize = size;
  if (size < headerLength) return FoundTrailer();
  const uint64_t room = size - headerLength;

  // The end first: the stream length there tells the second count's trailer size.
  uint8_t last[kStreamLengthFromEnd];
  const std::size_t lastSize = room < sizeof last ? static_cast<std::size_t>(room) : sizeof last;
  if (!readAt(fd, last, lastSize, size - lastSize)) return FoundTrailer();
  uint64_t need = headerEntries <= kMaxEntries ? trailerSize(headerEntries) : 0;
  if (lastSize == sizeof last) {
    const uint64_t streamLength = get64(last);
    if (streamLength <= room && room - streamLength > need &&
        room - streamLength <= trailerSize(mostEntriesFor(headerLength)))
      need = room - streamLength;
  }
  if (need > room) need = room;
  if (need <= lastSize) return locateTrailer(last, lastSize, size, headerLength, headerEntries);
  std::vector<uint8_t> tail(static_cast<std::size_t>(need));
  if (!readAt(fd, tail.data(), tail.size(), size - tail.size())) return FoundTrailer();
  return locateTrailer(tail.data(), tail.size(), size, headerLength, headerEntries);
}

}  // namespace vorn
