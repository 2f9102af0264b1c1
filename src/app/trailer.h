// The integrity trailer written after the coded stream's final byte. All fields little-endian:
//   0         3  zero bytes
//   3         4n CRC-32 of each header entry's bytes as coded, in header order
//   3+4n      4  CRC-32 of the header, from offset 0 through the 0 byte that ends it
//   7+4n      8  coded stream length: first byte after the header through the stream's final byte
//   15+4n     4  CRC-32 of the trailer's bytes [3, 15+4n)
//   19+4n     8  "VORN-CRC"
// A decoder of a complete stream reads exactly three bytes past its final byte, taking them as the
// zeros of the end of the file; the leading zeros give it those same bytes, so any reader of the
// format decodes every entry as before and never reads further. parseTrailer takes an archive
// without the magic at its very end for one that has no trailer; findTrailer, below, finds a
// trailer by its own checksum, its magic damaged or not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorn {

struct Trailer {
  std::vector<uint32_t> entryCrcs;
  uint32_t headerCrc = 0;
  uint64_t streamLength = 0;
};

constexpr uint64_t trailerSize(std::size_t entries) { return 27 + 4 * uint64_t(entries); }

// The trailer's bytes, trailerSize(t.entryCrcs.size()) of them, its own CRC computed here.
std::vector<uint8_t> encodeTrailer(const Trailer& t);

enum class TrailerStatus {
  kAbsent,   // the archive does not end in "VORN-CRC"
  kValid,    // the trailer is consistent with itself and with the archive's size
  kDamaged,  // the magic is there but the rest does not hold together
};

// Parses the trailer of an archive of archiveSize bytes whose header is headerLength bytes and
// lists `entries` entries. `tail` holds the archive's last tailSize bytes, tailSize being
// min(archiveSize, trailerSize(entries)). kDamaged when the magic is present but the archive is too
// short to hold header and trailer, the three leading bytes are not zero, the stored stream length
// is not what is left between header and trailer, or the trailer's own CRC does not match.
// *out is filled only on kValid.
TrailerStatus parseTrailer(const uint8_t* tail, std::size_t tailSize, std::size_t entries,
                           uint64_t archiveSize, uint64_t headerLength, Trailer* out);

// Reads and parses the trailer of the archive open on fd, with pread only: the file offset is
// left where it was. kAbsent when fd is not a regular file (a pipe, a terminal: nothing can be
// read from the end) or a read fails. *archiveSize (when not null) gets the file's size, or 0 when
// fd is not a regular file.
// pread until n bytes are in, the file offset untouched; false on an error or a short file.
bool readAt(int fd, uint8_t* buf, std::size_t n, uint64_t offset);

TrailerStatus readTrailer(int fd, uint64_t headerLength, std::size_t entries, Trailer* out,
                          uint64_t* archiveSize);

// ---- Finding the trailer from the end, whatever the header and the archive's length say -------
//
// parseTrailer checks a trailer against the header's entry count and the archive's length. A byte
// slipped in or out of the stream changes that length, and a damaged header can list more or
// fewer entries than were written: the trailer is then still intact at the end of the archive,
// and its checksums are still the best account of what was written. So it is found by what it
// says of itself: its three zeros and its own CRC. The stream-length field, the header CRC, the
// trailer CRC and the magic lie at fixed distances from the end (20, 24, 12 and 8 bytes), but
// where the trailer starts depends on the count n it was written for, 27 + 4n bytes from the end.
// Two counts are tried, in this order:
//   1. the header's count: right whenever the header is intact, however the stream's length
//      changed;
//   2. the count that the archive's length implies for a trailer whose stream length is right:
//      (archiveSize - headerLength - streamLength - 27) / 4, when that divides exactly and is no
//      more than a header of that length can list (13 bytes an entry at least). Right when the
//      stream is intact, however the header's count changed, since an edit of the header moves
//      its end and the archive's end alike.
// A single insertion, deletion or change of bytes anywhere before the trailer leaves one of the
// two right, so the trailer is found after any one of them. Nothing else is tried: each count
// tried is one more chance, about one in 2^56 for three zeros and a CRC-32, that bytes which are
// no trailer pass for one, and a search through every count would multiply that chance by the
// archive's length. The magic is not needed: a trailer whose magic alone is damaged is found all
// the same, and said to be so.

struct FoundTrailer {
  // kValid: found (the zeros and its own CRC hold); kDamaged: the archive ends in the magic, but
  // neither count gives a trailer that holds; kAbsent: neither magic nor trailer.
  TrailerStatus status = TrailerStatus::kAbsent;
  Trailer trailer;           // kValid: its fields, entryCrcs holding as many as it was written for
  bool magicIntact = false;  // the archive ends in "VORN-CRC"
  // The stream-length field's place, 20 bytes from the end, read whatever holds (kDamaged: a hint
  // of where the stream ends, to be checked); 0 when the archive is shorter.
  uint64_t streamLengthField = 0;
};

// The trailer at the end of an archive of archiveSize bytes whose header, as read, is headerLength
// bytes long and lists headerEntries entries. `tail` holds the archive's last tailSize bytes; a
// count whose trailer would not fit in them, or would overlap the header, is not tried.
FoundTrailer locateTrailer(const uint8_t* tail, std::size_t tailSize, uint64_t archiveSize,
                           uint64_t headerLength, std::size_t headerEntries);

// locateTrailer on the archive open on fd, reading (with pread only) as much of its end as both
// counts need. kAbsent when fd is not a regular file or a read fails. *archiveSize (when not
// null) gets the file's size, or 0 when fd is not a regular file.
FoundTrailer findTrailer(int fd, uint64_t headerLength, std::size_t headerEntries,
                         uint64_t* archiveSize);

}  // namespace vorn
