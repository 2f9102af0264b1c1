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
//
// Every count is tried that a header of the length read can have been written with (13 bytes an
// entry line at least, one more allowed for a line lost to damage, and never fewer than the
// header lists), in one pass: the CRC register is stepped back from the stored CRC over the bytes
// it covers, and a count's trailer holds where the register is back at its preset at that count's
// start and three zeros lie before it. Each count tried is one more chance that bytes which are no
// trailer pass for one: three zeros and a CRC-32, 2^-24 * 2^-32 = 2^-56 for bytes of a coded
// stream (the stored CRC lies outside the bytes it covers, and the zeros outside both, so the
// three tests are independent). The counts tried grow with the header's length, not the
// archive's: a header of L bytes gives L / 13 + 1 of them at each of the (at most three) ends tried
// below, so a header of a million entries with names of 13 bytes (26 MB) gives about 3 * 2^21
// placements, 3 * 2^-35 (about 2^-33) in all. The header's count is preferred where several hold,
// then the count the stream-length field implies.
//
// The trailer is taken to end at the archive's end; and also where it would have ended if the
// archive lost the end of its magic (its last bytes are the magic's first ones) or the whole of it:
// a cut there leaves every checksum readable.
//
// When no count's trailer holds, the trailer may still be there, damaged: then its marks place it.
// Marks, and the chance that bytes of a coded stream show them: the magic (2^-64, or 2^-8 a byte of
// it left by a cut), the header's CRC at its place (2^-32), a stream length that puts the stream's
// end where the trailer's zeros or the header's count put it (2^-32 for a plausible length, 2^-64
// for one that agrees with the count too), and the three zeros at the trailer's start (2^-24). A
// trailer ending up to 20 bytes past the archive's end (cut into its fields) is looked for too, so
// that its entries' checksums still count. It is placed where marks worth 2^-56 together, one of
// them the zeros or the length that fix its start, agree; the magic alone places it by the
// header's count. Its checksums are then used (see EntrySums); its own CRC is checked again once
// the entries are decoded (holdsWith).
//
// When even that fails, traces of a trailer (the magic's first bytes, the header's CRC, or three
// zeros where a trailer cut deeper into its checksums would start) still tell that the archive
// probably had one: a reader holds every entry until the end of the stream tells more.

// Where entry checksums may stand in a trailer that does not hold by its own CRC: counted from its
// start, and counted back from its end by the header's count. The two differ when a byte slipped
// in or out within the trailer: the checksums before the slip stand where the first puts them, the
// ones after it where the second does. An entry matches if either of its checksums does (2^-31 of
// a false match in place of 2^-32).
struct EntrySums {
  std::vector<uint32_t> fromStart;  // entry i's at the trailer's start + 3 + 4i
  std::vector<uint32_t> fromEnd;    // entry fromEndFirst + j's, counted back from the end
  std::size_t fromEndFirst = 0;
  bool covers(std::size_t i) const {
    return i < fromStart.size() || (i >= fromEndFirst && i - fromEndFirst < fromEnd.size());
  }
  bool matches(std::size_t i, uint32_t crc) const {
    return (i < fromStart.size() && fromStart[i] == crc) ||
           (i >= fromEndFirst && i - fromEndFirst < fromEnd.size() &&
            fromEnd[i - fromEndFirst] == crc);
  }
};

struct FoundTrailer {
  // kValid: found (the zeros and its own CRC hold); kDamaged: placed by its marks, but it does not
  // hold; kAbsent: no trailer placed.
  TrailerStatus status = TrailerStatus::kAbsent;
  Trailer trailer;           // kValid: its fields, entryCrcs holding as many as it was written for
  bool magicIntact = false;  // the archive ends in "VORN-CRC"
  // kValid, kDamaged: where the trailer starts (the coded stream's end) and where it ends: the
  // archive's end, or past it by the bytes a cut took.
  uint64_t start = 0;
  uint64_t end = 0;
  // kDamaged: the start fixed by the trailer's marks; false when only the magic is there, and the
  // header's count puts the start.
  bool placed = false;
  EntrySums sums;  // kDamaged: the entries' checksums as they stand
  // kDamaged: the bytes its own CRC covers and that CRC as it stands, when both are there and the
  // trailer is as long as one written for some count (empty otherwise).
  std::vector<uint8_t> covered;
  uint32_t ownCrc = 0;
  // kAbsent: traces of a trailer that cannot be placed, and the checksums at each place where one
  // cut deep into its checksums would start (its zeros there).
  bool traces = false;
  std::vector<EntrySums> cutSums;

  // kDamaged: whether its own CRC holds once the checksums of the entries marked in `replace` are
  // taken to be `crcs`, the CRCs of the entries as decoded. If it does, those checksums were what
  // was damaged, and the entries are the ones written (but for 2^-32).
  bool holdsWith(const std::vector<uint32_t>& crcs, const std::vector<char>& replace) const;
};

// The trailer at the end of an archive of archiveSize bytes whose header, as read, is headerLength
// bytes long, lists headerEntries entries and has the CRC-32 headerCrc. `tail` holds the archive's
// last tailSize bytes; a placement that needs bytes before them, or that would overlap the header,
// is not tried.
FoundTrailer locateTrailer(const uint8_t* tail, std::size_t tailSize, uint64_t archiveSize,
                           uint64_t headerLength, std::size_t headerEntries, uint32_t headerCrc);

// The bytes of the archive's end that locateTrailer needs for a header of that length and count.
uint64_t trailerSearchBytes(uint64_t headerLength, std::size_t headerEntries);

// locateTrailer on the archive open on fd, reading (with pread only) trailerSearchBytes of its
// end. kAbsent when fd is not a regular file or a read fails. *archiveSize (when not null) gets
// the file's size, or 0 when fd is not a regular file.
FoundTrailer findTrailer(int fd, uint64_t headerLength, std::size_t headerEntries,
                         uint32_t headerCrc, uint64_t* archiveSize);

}  // namespace vorn
