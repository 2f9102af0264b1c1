#include "app/trailer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// Fields at fixed distances back from the trailer's end.
constexpr uint64_t kHeaderCrcFromEnd = 24;
constexpr uint64_t kStreamLengthFromEnd = 20;
constexpr uint64_t kOwnCrcFromEnd = 12;
// The farthest past the archive's end a damaged trailer is looked for: a cut that leaves its
// header CRC leaves every entry checksum.
constexpr uint64_t kMostCut = kHeaderCrcFromEnd - 4;
// Where a trailer cut deeper would start is looked for at this many places at most (each a place
// of three zeros in the bytes kept).
constexpr std::size_t kMostCutStarts = 4;

// The most entries a header about headerLength bytes long can have been written with: every entry
// line takes 13 bytes at least (ten digits, a blank, CR LF), and one more allows for a header that
// lost up to 13 bytes to damage. A header read leniently (lines ended by a line feed alone) may
// list more; its own count is tried all the same.
uint64_t mostEntriesFor(uint64_t headerLength, std::size_t headerEntries) {
  const uint64_t most = std::max<uint64_t>(headerLength / 13 + 1, headerEntries);
  return std::min(most, kMaxEntries);
}

// Byte b's row of the CRC table is told by its top byte alone: for this polynomial the top bytes
// of the 256 rows are all different. That is what lets the register be stepped back.
struct RowByTop {
  uint8_t row[256];
};
constexpr RowByTop makeRowByTop() {
  RowByTop r{};
  for (uint32_t b = 0; b < 256; ++b)
    r.row[crc_detail::kTables[0][b] >> 24] = static_cast<uint8_t>(b);
  return r;
}
constexpr RowByTop kRowByTop = makeRowByTop();
constexpr bool topBytesDiffer() {
  for (uint32_t b = 0; b < 256; ++b)
    if (kRowByTop.row[crc_detail::kTables[0][b] >> 24] != b) return false;
  return true;
}
static_assert(topBytesDiffer());

// The raw register before byte b, given the one after it: the step (reg >> 8) ^ row[(reg ^ b) &
// 0xFF] undone, the row told by its top byte (the shifted register has none).
inline uint32_t stepBack(uint32_t after, uint8_t b) {
  const uint8_t row = kRowByTop.row[after >> 24];
  return ((after ^ crc_detail::kTables[0][row]) << 8) | static_cast<uint8_t>(row ^ b);
}

// The archive's end as read: bytes [base, size) of an archive of `size` bytes, none of them the
// header's.
struct Tail {
  const uint8_t* bytes;
  uint64_t base;
  uint64_t size;
  bool has(uint64_t at, uint64_t n) const { return at >= base && at <= size && n <= size - at; }
  const uint8_t* at(uint64_t pos) const { return bytes + (pos - base); }
  bool zerosAt(uint64_t pos) const {
    return has(pos, kLeadingZeros) && at(pos)[0] == 0 && at(pos)[1] == 0 && at(pos)[2] == 0;
  }
};

// Where a trailer of `entries` entries ending at `end` starts, if that lies in the tail.
bool startFor(const Tail& tail, uint64_t end, uint64_t entries, uint64_t* start) {
  const uint64_t size = trailerSize(entries);
  if (end < size || end - size < tail.base) return false;
  *start = end - size;
  return true;
}

// The counts, up to `most`, for which a trailer ending at `end` holds by its zeros and its own CRC.
// The register the CRC leaves (its stored value inverted) is stepped back over the bytes it covers,
// [start + 3, end - 12), from the end: a count's trailer holds where the register is back at its
// preset at that count's start + 3. One pass serves every count.
std::vector<uint64_t> holdingCounts(const Tail& tail, uint64_t end, uint64_t most) {
  std::vector<uint64_t> counts;
  if (end < trailerSize(0) || !tail.has(end - kOwnCrcFromEnd, 4)) return counts;
  uint32_t reg = ~get32(tail.at(end - kOwnCrcFromEnd));
  uint64_t p = end - kOwnCrcFromEnd;  // the register is the one before byte p
  for (uint64_t m = 0; m <= most; ++m) {
    uint64_t start = 0;
    if (!startFor(tail, end, m, &start)) break;
    while (p > start + kLeadingZeros) {
      --p;
      reg = stepBack(reg, *tail.at(p));
    }
    if (reg == 0xFFFFFFFFu && tail.zerosAt(start)) counts.push_back(m);
  }
  return counts;
}

// The count that the stream-length field of a trailer ending at `end` implies: the stream then
// ends where the trailer starts. False when it implies none.
bool countByLength(const Tail& tail, uint64_t end, uint64_t headerLength, uint64_t* count) {
  if (end < kStreamLengthFromEnd || !tail.has(end - kStreamLengthFromEnd, 8)) return false;
  const uint64_t length = get64(tail.at(end - kStreamLengthFromEnd));
  if (end < headerLength || length > end - headerLength) return false;
  const uint64_t size = end - headerLength - length;
  if (size < trailerSize(0) || (size - trailerSize(0)) % 4 != 0) return false;
  *count = (size - trailerSize(0)) / 4;
  return true;
}

bool streamEndByLength(const Tail& tail, uint64_t end, uint64_t headerLength, uint64_t most,
                       uint64_t* streamEnd) {
  if (end < kStreamLengthFromEnd || !tail.has(end - kStreamLengthFromEnd, 8)) return false;
  const uint64_t length = get64(tail.at(end - kStreamLengthFromEnd));
  if (end < headerLength || length > end - headerLength) return false;
  const uint64_t at = headerLength + length, size = end - at;
  if (size < trailerSize(0) || size > trailerSize(most) || at < tail.base) return false;
  *streamEnd = at;
  return true;
}

void fillFields(const Tail& tail, uint64_t start, uint64_t entries, Trailer* out) {
  const uint8_t* p = tail.at(start);
  out->entryCrcs.resize(static_cast<std::size_t>(entries));
  for (std::size_t i = 0; i < entries; ++i) out->entryCrcs[i] = get32(p + 3 + 4 * i);
  const uint64_t crcAt = 15 + 4 * entries;
  out->headerCrc = get32(p + crcAt - 12);
  out->streamLength = get64(p + crcAt - 8);
}

// The entry checksums of a trailer from `start` to `end` as they stand, counted both ways.
EntrySums sumsOf(const Tail& tail, uint64_t start, uint64_t end, std::size_t headerEntries) {
  EntrySums sums;
  const uint64_t first = start + kLeadingZeros;
  const uint64_t last = std::min(end - kHeaderCrcFromEnd, tail.size);  // the entries' part's end
  if (last < first) return sums;
  const uint64_t room = (last - first) / 4;
  for (uint64_t i = 0; i < room; ++i)
    if (tail.has(first + 4 * i, 4)) sums.fromStart.push_back(get32(tail.at(first + 4 * i)));
  // Counted back from the end: only where that places them otherwise (the part is not as long as
  // the header's count makes it), and only when the part's end is there.
  const uint64_t back = std::min<uint64_t>(headerEntries, room);
  if (end - kHeaderCrcFromEnd <= tail.size && last - first != 4 * uint64_t(headerEntries)) {
    sums.fromEndFirst = static_cast<std::size_t>(headerEntries - back);
    for (uint64_t j = 0; j < back; ++j)
      sums.fromEnd.push_back(get32(tail.at(end - kHeaderCrcFromEnd - 4 * (back - j))));
  }
  return sums;
}

// The length of the magic's beginning that the archive ends in, when it ends in one (1 to 7
// bytes, "V" to "VORN-CR"): what a cut inside the magic leaves. 0 otherwise. 'V' is nowhere else
// in the magic, so at most one length fits.
std::size_t magicBeginning(const Tail& tail) {
  for (std::size_t k = sizeof kMagic - 1; k >= 1; --k)
    if (tail.has(tail.size - k, k) && std::memcmp(tail.at(tail.size - k), kMagic, k) == 0)
      return k;
  return 0;
}

}  // namespace

bool FoundTrailer::holdsWith(const std::vector<uint32_t>& crcs,
                             const std::vector<char>& replace) const {
  if (covered.size() < 12) return false;
  std::vector<uint8_t> bytes = covered;
  const std::size_t entries = (bytes.size() - 12) / 4;
  for (std::size_t i = 0; i < entries && i < crcs.size() && i < replace.size(); ++i)
    if (replace[i]) put32(bytes.data() + 4 * i, crcs[i]);
  return crc32(0, bytes.data(), bytes.size()) == ownCrc;
}

uint64_t trailerSearchBytes(uint64_t headerLength, std::size_t headerEntries) {
  // The longest trailer tried, ending as far past the archive's end as any (its magic cut): the
  // bytes before it are never needed.
  return trailerSize(mostEntriesFor(headerLength, headerEntries));
}

FoundTrailer locateTrailer(const uint8_t* tail, std::size_t tailSize, uint64_t archiveSize,
                           uint64_t headerLength, std::size_t headerEntries, uint32_t headerCrc) {
  FoundTrailer found;
  found.magicIntact = endsInMagic(tail, tailSize);
  if (archiveSize < headerLength || tailSize > archiveSize) return found;
  // What lies after the header: no trailer can be longer, and nothing of the header is read.
  const uint64_t room = archiveSize - headerLength;
  const std::size_t usable = static_cast<std::size_t>(room < tailSize ? room : tailSize);
  const Tail t{tail + (tailSize - usable), archiveSize - usable, archiveSize};
  const uint64_t most = mostEntriesFor(headerLength, headerEntries);

  // A trailer that holds: ending at the archive's end, or past it by what a cut of its magic took.
  std::vector<uint64_t> ends = {archiveSize};
  const std::size_t kept = found.magicIntact ? 0 : magicBeginning(t);
  if (kept > 0) ends.push_back(archiveSize + (sizeof kMagic - kept));
  if (!found.magicIntact) ends.push_back(archiveSize + sizeof kMagic);
  for (const uint64_t end : ends) {
    const std::vector<uint64_t> counts = holdingCounts(t, end, most);
    if (counts.empty()) continue;
    uint64_t pick = counts.front(), byLength = 0;
    const bool lengthGives = countByLength(t, end, headerLength, &byLength);
    for (const uint64_t m : counts)
      if (m == headerEntries || (lengthGives && m == byLength && pick != headerEntries)) pick = m;
    found.status = TrailerStatus::kValid;
    found.end = end;
    startFor(t, end, pick, &found.start);
    fillFields(t, found.start, pick, &found.trailer);
    return found;
  }

  // A damaged trailer, placed by its marks.
  int best = 0;
  for (uint64_t cut = 0; cut <= kMostCut; ++cut) {
    const uint64_t end = archiveSize + cut;
    int magic = 0;  // the marks' worth, in bits
    if (cut == 0 && found.magicIntact) magic = 64;
    if (cut > 0 && cut < sizeof kMagic && kept == sizeof kMagic - cut) magic = 8 * static_cast<int>(kept);
    const bool headerMark = end >= kHeaderCrcFromEnd && t.has(end - kHeaderCrcFromEnd, 4) &&
                            get32(t.at(end - kHeaderCrcFromEnd)) == headerCrc;
    uint64_t byCount = 0, byLength = 0;
    const bool countFits = headerEntries <= kMaxEntries && startFor(t, end, headerEntries, &byCount);
    // Where the stream-length field ends the stream, whatever the trailer's length from there (a
    // byte slipped within it makes it no count's): as long as a trailer of the most entries, at
    // most, and never shorter than one of none.
    const bool lengthFits = streamEndByLength(t, end, headerLength, most, &byLength);
    for (int which = 0; which < 2; ++which) {
      if (which == 0 ? !countFits : !lengthFits) continue;
      const uint64_t start = which == 0 ? byCount : byLength;
      const bool zeros = t.zerosAt(start);
      const bool byItsLength = lengthFits && start == byLength;
      // The header's CRC at its place shows the header read is the one written, and so its
      // count: that counts for the start the count gives, as the stream length does for its own.
      const bool byItsCount = countFits && start == byCount;
      const int worth = magic + (headerMark ? 32 : 0) + (byItsLength ? 32 : 0) +
                        (headerMark && byItsCount ? 32 : 0) +
                        (byItsLength && byItsCount ? 32 : 0) + (zeros ? 24 : 0);
      if ((zeros || byItsLength) && worth >= 56 && worth > best) {
        best = worth;
        found.start = start;
        found.end = end;
      }
    }
  }
  uint64_t byCount = 0;
  if (best == 0 && found.magicIntact && headerEntries <= kMaxEntries) {
    // The magic alone: the header's count puts the start, or, if no trailer of that count fits,
    // nothing is left for the stream.
    found.end = archiveSize;
    found.start = startFor(t, archiveSize, headerEntries, &byCount) ? byCount : t.base;
  }
  if (best > 0 || found.magicIntact) {
    found.status = TrailerStatus::kDamaged;
    found.placed = best > 0;
    found.sums = sumsOf(t, found.start, found.end, headerEntries);
    const uint64_t size = found.end - found.start;
    if (size >= trailerSize(0) && (size - trailerSize(0)) % 4 == 0 &&
        t.has(found.end - kOwnCrcFromEnd, 4) && found.start + kLeadingZeros >= t.base) {
      const uint8_t* from = t.at(found.start + kLeadingZeros);
      found.covered.assign(from, t.at(found.end - kOwnCrcFromEnd));
      found.ownCrc = get32(t.at(found.end - kOwnCrcFromEnd));
    }
    return found;
  }

  // Traces of a trailer that cannot be placed.
  found.traces = kept >= 3;
  for (uint64_t cut = 0; cut <= kMostCut && !found.traces; ++cut)
    found.traces = archiveSize + cut >= kHeaderCrcFromEnd &&
                   t.has(archiveSize + cut - kHeaderCrcFromEnd, 4) &&
                   get32(t.at(archiveSize + cut - kHeaderCrcFromEnd)) == headerCrc;
  // A trailer for the header's count cut deeper, into its checksums: its zeros, and the
  // checksums it keeps after them.
  if (headerEntries <= kMaxEntries) {
    const uint64_t full = trailerSize(headerEntries);
    for (uint64_t keep = kLeadingZeros; keep + kMostCut < full && keep <= usable &&
                                        found.cutSums.size() < kMostCutStarts;
         ++keep) {
      const uint64_t start = archiveSize - keep;
      if (!t.zerosAt(start)) continue;
      found.cutSums.push_back(sumsOf(t, start, start + full, 0));
      found.traces = true;
    }
  }
  return found;
}

FoundTrailer findTrailer(int fd, uint64_t headerLength, std::size_t headerEntries,
                         uint32_t headerCrc, uint64_t* archiveSize) {
  if (archiveSize != nullptr) *archiveSize = 0;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return FoundTrailer();
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (archiveSize != nullptr) *archiveSize = size;
  if (size < headerLength) return FoundTrailer();
  const uint64_t need = std::min(size - headerLength, trailerSearchBytes(headerLength, headerEntries));
  std::vector<uint8_t> tail(static_cast<std::size_t>(need));
  if (!readAt(fd, tail.data(), tail.size(), size - tail.size())) return FoundTrailer();
  return locateTrailer(tail.data(), tail.size(), size, headerLength, headerEntries, headerCrc);
}

}  // namespace vorn
