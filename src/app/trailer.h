// The integrity trailer written after the coded stream's final byte. All fields little-endian:
//   0         3  zero bytes
//   3         4n CRC-32 of each header entry's bytes as coded, in header order
//   3+4n      4  CRC-32 of the header, from offset 0 through the 0 byte that ends it
//   7+4n      8  coded stream length: first byte after the header through the stream's final byte
//   15+4n     4  CRC-32 of the trailer's bytes [3, 15+4n)
//   19+4n     8  "VORN-CRC"
// A decoder of a complete stream reads exactly three bytes past its final byte, taking them as the
// zeros of the end of the file; the leading zeros give it those same bytes, so any reader of the
// format decodes every entry as before and never reads further. An archive without the magic at
// its very end is read as one that has no trailer.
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

}  // namespace vorn
