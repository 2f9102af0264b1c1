// CRC-32 and the integrity trailer: the CRC against check values and a bitwise reference, the
// trailer's bytes laid out field by field, the parser's verdict on each kind of damage, and reading
// the trailer from a file (without moving its offset) and from a pipe.
#include "app/trailer.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/crc32.h"
#include "test_util.h"

namespace vorn {
namespace {

using test::Bytes;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// One bit at a time from the polynomial, sharing nothing with the table-driven code.
uint32_t referenceCrc(const Bytes& data) {
  uint32_t reg = 0xFFFFFFFFu;
  for (uint8_t byte : data) {
    reg ^= byte;
    for (int bit = 0; bit < 8; ++bit) reg = (reg & 1u) ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
  }
  return ~reg;
}

uint32_t crcOf(const Bytes& data) { return crc32(0, data.data(), data.size()); }

TEST(Crc32, CheckValues) {
  EXPECT_EQ(crcOf(bytesOf("123456789")), 0xCBF43926u);
  EXPECT_EQ(crcOf({}), 0u);
  EXPECT_EQ(crc32(0, nullptr, 0), 0u);
  EXPECT_EQ(crcOf(bytesOf("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
  EXPECT_EQ(crcOf(Bytes(1, 0)), 0xD202EF8Du);
  EXPECT_EQ(crcOf(Bytes(32, 0xFF)), referenceCrc(Bytes(32, 0xFF)));
  // Every length 0..64 at every start 0..7: each length/alignment mix of the eight-byte loop
  // and its byte tail.
  const Bytes data = test::randomBytes(80, 7);
  for (std::size_t start = 0; start < 8; ++start)
    for (std::size_t n = 0; n <= 64; ++n) {
      const Bytes part(data.begin() + start, data.begin() + start + n);
      ASSERT_EQ(crc32(0, data.data() + start, n), referenceCrc(part)) << start << " " << n;
    }
}

TEST(Crc32, ChunkedEqualsWhole) {
  const Bytes data = test::randomBytes(10000, 3);
  const uint32_t whole = crcOf(data);
  EXPECT_EQ(whole, referenceCrc(data));
  for (std::size_t chunk : {1, 3, 7, 8, 9, 64, 1000, 9999}) {
    uint32_t running = 0;
    Crc32 c;
    for (std::size_t at = 0; at < data.size(); at += chunk) {
      const std::size_t n = std::min(chunk, data.size() - at);
      running = crc32(running, data.data() + at, n);
      if (chunk == 1)
        c.add(data[at]);
      else
        c.add(data.data() + at, n);
    }
    EXPECT_EQ(running, whole) << chunk;
    EXPECT_EQ(c.value(), whole) << chunk;
  }
  // Bytes and blocks mixed in one running value, then reset.
  Crc32 c;
  c.add(data[0]);
  c.add(data.data() + 1, 500);
  for (std::size_t i = 501; i < data.size(); ++i) c.add(data[i]);
  EXPECT_EQ(c.value(), whole);
  c.reset();
  EXPECT_EQ(c.value(), 0u);
  for (uint8_t b : bytesOf("123456789")) c.add(b);
  EXPECT_EQ(c.value(), 0xCBF43926u);
}

void append32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

TEST(TrailerEncode, LayoutByteByByte) {
  struct Case {
    std::vector<uint32_t> entries;
    uint32_t headerCrc;
    uint64_t streamLength;
    Bytes fields;  // offsets 3 .. 15+4n, written out by hand
  };
  const Case cases[] = {
      {{}, 0xA1B2C3D4u, 0x0102030405060708ull,
       {0xD4, 0xC3, 0xB2, 0xA1, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
      {{0x11223344u, 0xFFFFFFFEu}, 0u, 37,
       {0x44, 0x33, 0x22, 0x11, 0xFE, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 37, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    Trailer t;
    t.entryCrcs = c.entries;
    t.headerCrc = c.headerCrc;
    t.streamLength = c.streamLength;
    Bytes expected{0, 0, 0};
    expected.insert(expected.end(), c.fields.begin(), c.fields.end());
    append32(expected, referenceCrc(c.fields));
    for (char ch : std::string("VORN-CRC")) expected.push_back(uint8_t(ch));
    const Bytes got = encodeTrailer(t);
    EXPECT_EQ(got.size(), trailerSize(c.entries.size()));
    EXPECT_EQ(got, expected);
  }
  static_assert(trailerSize(0) == 27 && trailerSize(2) == 35);
}

// A fake archive: `headerLength` header bytes, `streamLength` stream bytes, then the trailer.
struct Archive {
  Bytes bytes;
  uint64_t headerLength;
  Trailer trailer;
};

Archive makeArchive(std::size_t entries, uint64_t headerLength = 40, uint64_t streamLength = 25) {
  Archive a;
  a.headerLength = headerLength;
  a.bytes = test::randomBytes(headerLength + streamLength, 11);
  for (std::size_t i = 0; i < entries; ++i) a.trailer.entryCrcs.push_back(0x01010101u * (i + 1));
  a.trailer.headerCrc = 0xDEADBEEFu;
  a.trailer.streamLength = streamLength;
  const Bytes t = encodeTrailer(a.trailer);
  a.bytes.insert(a.bytes.end(), t.begin(), t.end());
  return a;
}

// parseTrailer as a reader calls it: the tail is the last min(size, trailerSize) bytes.
TrailerStatus parse(const Bytes& archive, std::size_t entries, uint64_t headerLength,
                    Trailer* out = nullptr) {
  const std::size_t tailSize = std::min<uint64_t>(archive.size(), trailerSize(entries));
  // The tail in a buffer of its own size, so that a read outside it shows under the sanitizers.
  const Bytes tail(archive.end() - tailSize, archive.end());
  return parseTrailer(tail.data(), tail.size(), entries, archive.size(), headerLength, out);
}

TEST(TrailerParse, RoundTrip) {
  for (std::size_t entries : {0, 1, 5}) {
    for (uint64_t headerLength : {0, 8, 40}) {
      const Archive a = makeArchive(entries, headerLength);
      Trailer out;
      ASSERT_EQ(parse(a.bytes, entries, headerLength, &out), TrailerStatus::kValid);
      EXPECT_EQ(out.entryCrcs, a.trailer.entryCrcs);
      EXPECT_EQ(out.headerCrc, a.trailer.headerCrc);
      EXPECT_EQ(out.streamLength, a.trailer.streamLength);
      EXPECT_EQ(parse(a.bytes, entries, headerLength), TrailerStatus::kValid);  // out may be null
    }
  }
  // An empty stream right after the header, and an archive that is only a trailer.
  const Archive a = makeArchive(2, 40, 0);
  EXPECT_EQ(parse(a.bytes, 2, 40), TrailerStatus::kValid);
  const Archive b = makeArchive(0, 0, 0);
  EXPECT_EQ(b.bytes.size(), 27u);
  EXPECT_EQ(parse(b.bytes, 0, 0), TrailerStatus::kValid);
}

TEST(TrailerParse, DamagedAndAbsent) {
  constexpr std::size_t kN = 2;
  constexpr uint64_t kHeader = 40;
  const Archive good = makeArchive(kN, kHeader);
  const std::size_t t0 = good.bytes.size() - trailerSize(kN);  // the trailer's offset
  auto flipped = [&](std::size_t at) {
    Bytes b = good.bytes;
    b[at] ^= 0x40;
    return b;
  };
  // A trailer whose own CRC is right but whose stream length is not what the archive holds.
  auto withStreamLength = [&](uint64_t length) {
    Bytes b(good.bytes.begin(), good.bytes.begin() + t0);
    Trailer t = good.trailer;
    t.streamLength = length;
    const Bytes enc = encodeTrailer(t);
    b.insert(b.end(), enc.begin(), enc.end());
    return b;
  };
  Bytes longer = good.bytes;
  longer.insert(longer.begin() + kHeader, 0x55);  // one stream byte more than recorded
  Bytes shorter = good.bytes;
  shorter.erase(shorter.begin() + kHeader);
  const Bytes trailerOnly(good.bytes.begin() + t0, good.bytes.end());

  struct Case {
    const char* what;
    Bytes archive;
    std::size_t entries;
    uint64_t headerLength;
    TrailerStatus expected;
  };
  const Case cases[] = {
      // The leading zeros are outside the CRC: each is checked on its own.
      {"leading byte 0", flipped(t0 + 0), kN, kHeader, TrailerStatus::kDamaged},
      {"leading byte 1", flipped(t0 + 1), kN, kHeader, TrailerStatus::kDamaged},
      {"leading byte 2", flipped(t0 + 2), kN, kHeader, TrailerStatus::kDamaged},
      {"entry crc 0", flipped(t0 + 3), kN, kHeader, TrailerStatus::kDamaged},
      {"entry crc 1", flipped(t0 + 10), kN, kHeader, TrailerStatus::kDamaged},
      {"header crc", flipped(t0 + 11 + 2), kN, kHeader, TrailerStatus::kDamaged},
      {"stream length field", flipped(t0 + 15), kN, kHeader, TrailerStatus::kDamaged},
      {"stream length high byte", flipped(t0 + 22), kN, kHeader, TrailerStatus::kDamaged},
      {"trailer crc", flipped(t0 + 23), kN, kHeader, TrailerStatus::kDamaged},
      {"length one short, crc right", withStreamLength(24), kN, kHeader, TrailerStatus::kDamaged},
      {"length one long, crc right", withStreamLength(26), kN, kHeader, TrailerStatus::kDamaged},
      {"stream a byte longer", longer, kN, kHeader, TrailerStatus::kDamaged},
      {"stream a byte shorter", shorter, kN, kHeader, TrailerStatus::kDamaged},
      {"header length wrong", good.bytes, kN, kHeader + 1, TrailerStatus::kDamaged},
      {"entry count one less", good.bytes, kN - 1, kHeader, TrailerStatus::kDamaged},
      {"entry count one more", good.bytes, kN + 1, kHeader, TrailerStatus::kDamaged},
      // Shorter than header + trailer, in several ways.
      {"header too long", good.bytes, kN, good.bytes.size(), TrailerStatus::kDamaged},
      {"header length huge", good.bytes, kN, UINT64_MAX, TrailerStatus::kDamaged},
      {"trailer without header", trailerOnly, kN, kHeader, TrailerStatus::kDamaged},
      {"trailer cut at the front", Bytes(trailerOnly.begin() + 1, trailerOnly.end()), kN, 0,
       TrailerStatus::kDamaged},
      {"magic only", bytesOf("VORN-CRC"), 0, 0, TrailerStatus::kDamaged},
      {"entry count absurd", good.bytes, SIZE_MAX, 0, TrailerStatus::kDamaged},
      // No magic at the very end: not a trailer at all.
      {"magic byte 0", flipped(good.bytes.size() - 8), kN, kHeader, TrailerStatus::kAbsent},
      {"magic byte 7", flipped(good.bytes.size() - 1), kN, kHeader, TrailerStatus::kAbsent},
      {"a byte after the magic", [&] { Bytes b = good.bytes; b.push_back(0); return b; }(), kN,
       kHeader, TrailerStatus::kAbsent},
      {"7 bytes", bytesOf("ORN-CRC"), 0, 0, TrailerStatus::kAbsent},
      {"empty", {}, 0, 0, TrailerStatus::kAbsent},
      {"header only", Bytes(good.bytes.begin(), good.bytes.begin() + kHeader), kN, kHeader,
       TrailerStatus::kAbsent},
  };
  for (const Case& c : cases) {
    Trailer out;
    out.headerCrc = 12345;
    EXPECT_EQ(parse(c.archive, c.entries, c.headerLength, &out), c.expected) << c.what;
    EXPECT_EQ(out.headerCrc, 12345u) << c.what << ": *out changed without a valid trailer";
  }
  EXPECT_EQ(parse(good.bytes, kN, kHeader), TrailerStatus::kValid);
}

// Found from the end by its own checksum, whatever the header's count or the archive's length
// say: at any count a header of its length can have been written with, and where the archive lost
// the end of its magic. Where none holds, a damaged trailer is placed by its marks, and where even
// that fails, traces of one cut deep are told.
TEST(TrailerLocate, FoundWhereverItsChecksumHolds) {
  constexpr std::size_t kN = 3;
  constexpr uint64_t kHeader = 40;
  const Archive good = makeArchive(kN, kHeader, 300);
  const uint32_t headerCrc = good.trailer.headerCrc;  // the header as read is the one written
  const std::size_t t0 = good.bytes.size() - trailerSize(kN);
  auto edited = [&](std::size_t at, int change) {  // -1 deletes, +1 inserts, 0 flips
    Bytes b = good.bytes;
    if (change < 0) b.erase(b.begin() + at);
    if (change > 0) b.insert(b.begin() + at, 0x33);
    if (change == 0) b[at] ^= 0x40;
    return b;
  };
  auto cut = [&](std::size_t bytes) { return Bytes(good.bytes.begin(), good.bytes.end() - bytes); };
  // A header of 40 bytes cannot have been written for more than 4 entries: a trailer of 7 is
  // nobody's (and a trailer for 4 is tried).
  const Archive seven = makeArchive(7, kHeader, 300);
  const Archive four = makeArchive(4, kHeader, 300);
  enum Found { kValid, kPlaced, kByMagic, kTraces, kNothing };
  struct Case {
    const char* what;
    Bytes archive;
    std::size_t headerEntries;
    uint64_t headerLength;
    Found found;
    uint64_t start;  // kValid, kPlaced, kByMagic: where the trailer starts
    uint64_t cut;    // bytes of it beyond the archive's end
    bool magicIntact;
  };
  const Case cases[] = {
      {"intact", good.bytes, kN, kHeader, kValid, t0, 0, true},
      {"a stream byte deleted", edited(kHeader + 10, -1), kN, kHeader, kValid, t0 - 1, 0, true},
      {"a stream byte inserted", edited(kHeader + 10, 1), kN, kHeader, kValid, t0 + 1, 0, true},
      {"a header byte inserted", edited(5, 1), kN, kHeader + 1, kValid, t0 + 1, 0, true},
      {"one entry more in the header", good.bytes, kN + 1, kHeader, kValid, t0, 0, true},
      {"one entry less in the header", good.bytes, kN - 1, kHeader, kValid, t0, 0, true},
      {"the magic damaged", edited(good.bytes.size() - 3, 0), kN, kHeader, kValid, t0, 0, false},
      // Neither the count nor the length gives it: every count is tried.
      {"count and length both off", edited(kHeader + 10, -1), kN + 1, kHeader, kValid, t0 - 1, 0,
       true},
      {"a trailer for 4 of a 40-byte header", four.bytes, 1, kHeader, kValid,
       four.bytes.size() - trailerSize(4), 0, true},
      {"a trailer for 7 of a 40-byte header", seven.bytes, 1, kHeader, kByMagic,
       seven.bytes.size() - trailerSize(1), 0, true},
      // Cut inside the magic: every checksum is there.
      {"cut by 1", cut(1), kN, kHeader, kValid, t0, 1, false},
      {"cut by 7", cut(7), kN, kHeader, kValid, t0, 7, false},
      {"cut by 8", cut(8), kN, kHeader, kValid, t0, 8, false},
      // Its own CRC cut or damaged: placed by the header's CRC, the length and the zeros.
      {"cut by 9", cut(9), kN, kHeader, kPlaced, t0, 9, false},
      {"cut by 20", cut(20), kN, kHeader, kPlaced, t0, 20, false},
      {"a zero damaged", edited(t0 + 1, 0), kN, kHeader, kPlaced, t0, 0, true},
      {"its own crc damaged", edited(t0 + 23 + 4, 0), kN, kHeader, kPlaced, t0, 0, true},
      {"an entry crc damaged", edited(t0 + 3 + 4, 0), kN, kHeader, kPlaced, t0, 0, true},
      {"a trailer byte deleted", edited(t0 + 5, -1), kN, kHeader, kPlaced, t0, 0, true},
      {"the magic and the length damaged", edited(t0 + 20, 0), kN, kHeader, kPlaced, t0, 0, true},
      // Cut into the entry checksums: only the zeros and the checksums kept tell.
      {"cut to the zeros and one checksum", cut(trailerSize(kN) - 7), kN, kHeader, kTraces, 0, 0,
       false},
      // The magic alone: the header's count places it, or, where that does not fit, nothing is
      // left for the stream.
      {"header as long as the archive", good.bytes, kN, good.bytes.size() - 10, kByMagic,
       good.bytes.size() - 10, 0, true},
      // The stream length's high zeros look like the start of a trailer cut deep: traces,
      // which hold the entries until the stream's end tells (there: a whole trailer).
      {"a byte after the magic", edited(good.bytes.size(), 1), kN, kHeader, kTraces, 0, 0, false},
      {"no trailer", Bytes(good.bytes.begin(), good.bytes.begin() + t0), kN, kHeader, kNothing, 0,
       0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    test::writeFile(dir / "a", c.archive);
    const int fd = ::open((dir / "a").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    uint64_t size = 0;
    const FoundTrailer found = findTrailer(fd, c.headerLength, c.headerEntries, headerCrc, &size);
    ::close(fd);
    EXPECT_EQ(size, c.archive.size());
    EXPECT_EQ(found.magicIntact, c.magicIntact);
    const TrailerStatus status = c.found == kValid                         ? TrailerStatus::kValid
                                 : c.found == kPlaced || c.found == kByMagic ? TrailerStatus::kDamaged
                                                                           : TrailerStatus::kAbsent;
    EXPECT_EQ(found.status, status);
    EXPECT_EQ(found.placed, c.found == kPlaced);
    EXPECT_EQ(found.traces, c.found == kTraces);
    if (c.found == kValid) {
      const Archive& a = c.archive == four.bytes ? four : good;
      EXPECT_EQ(found.trailer.entryCrcs, a.trailer.entryCrcs);
      EXPECT_EQ(found.trailer.headerCrc, a.trailer.headerCrc);
      EXPECT_EQ(found.trailer.streamLength, 300u);
    }
    if (c.found == kValid || c.found == kPlaced || c.found == kByMagic) {
      EXPECT_EQ(found.start, c.start);
      EXPECT_EQ(found.end, c.archive.size() + c.cut);
    }
    if (c.found == kPlaced) {
      // Every entry's checksum is at hand, counted from the start or from the end, but the one
      // the damage fell in.
      const std::size_t hit = c.archive == edited(t0 + 3 + 4, 0) ? 1
                              : c.archive == edited(t0 + 5, -1) ? 0
                                                                : kN;
      for (std::size_t i = 0; i < kN; ++i)
        EXPECT_EQ(found.sums.matches(i, good.trailer.entryCrcs[i]), i != hit) << i;
    }
    if (c.found == kTraces && c.archive.size() < good.bytes.size()) {
      ASSERT_EQ(found.cutSums.size(), 1u);
      EXPECT_TRUE(found.cutSums[0].matches(0, good.trailer.entryCrcs[0]));
      EXPECT_FALSE(found.cutSums[0].covers(1));
    }
    // The same from a tail of just what the search reads.
    const std::size_t tailSize = static_cast<std::size_t>(std::min<uint64_t>(
        c.archive.size() - std::min<uint64_t>(c.archive.size(), c.headerLength),
        trailerSearchBytes(c.headerLength, c.headerEntries)));
    const Bytes tail(c.archive.end() - tailSize, c.archive.end());
    const FoundTrailer fromTail = locateTrailer(tail.data(), tail.size(), c.archive.size(),
                                                c.headerLength, c.headerEntries, headerCrc);
    EXPECT_EQ(fromTail.status, status);
    EXPECT_EQ(fromTail.start, found.start);
  }
}

// A damaged trailer's own CRC, checked again with the checksums of some entries taken from what
// was decoded: it holds only when those were what was damaged and the decoded bytes are right.
TEST(TrailerLocate, OwnCrcHoldsWithTheDecodedChecksums) {
  const Archive good = makeArchive(3, 40, 300);
  const std::size_t t0 = good.bytes.size() - trailerSize(3);
  Bytes damaged = good.bytes;
  damaged[t0 + 3 + 4 * 2 + 1] ^= 0x08;  // the last entry's checksum
  const FoundTrailer found = locateTrailer(damaged.data(), damaged.size(), damaged.size(), 40, 3,
                                           good.trailer.headerCrc);
  ASSERT_EQ(found.status, TrailerStatus::kDamaged);
  ASSERT_TRUE(found.placed);
  const std::vector<uint32_t>& right = good.trailer.entryCrcs;
  std::vector<uint32_t> wrong = right;
  wrong[2] ^= 1;
  EXPECT_TRUE(found.holdsWith(right, {0, 0, 1}));
  EXPECT_FALSE(found.holdsWith(wrong, {0, 0, 1}));  // the entry is damaged as well
  EXPECT_FALSE(found.holdsWith(right, {0, 0, 0}));  // nothing taken from the decoding
  EXPECT_FALSE(found.holdsWith(right, {0, 1, 0}));  // not the checksum that was damaged
  // A trailer byte deleted among the checksums: no count's trailer is that long, so nothing is
  // checked again.
  Bytes slipped = good.bytes;
  slipped.erase(slipped.begin() + static_cast<std::ptrdiff_t>(t0 + 5));
  const FoundTrailer shifted = locateTrailer(slipped.data(), slipped.size(), slipped.size(), 40, 3,
                                             good.trailer.headerCrc);
  ASSERT_EQ(shifted.status, TrailerStatus::kDamaged);
  EXPECT_TRUE(shifted.covered.empty());
  EXPECT_FALSE(shifted.holdsWith(right, {1, 1, 1}));
}

// A search through every count finds nothing in bytes that hold no trailer: a long stream of
// random bytes behind a header that could list many entries.
TEST(TrailerLocate, NoTrailerInRandomBytes) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    const Bytes archive = test::randomBytes(300000, seed);
    const FoundTrailer found =
        locateTrailer(archive.data(), archive.size(), archive.size(), 200000, 10000, 0x12345678u);
    EXPECT_EQ(found.status, TrailerStatus::kAbsent) << seed;
    EXPECT_FALSE(found.traces) << seed;
  }
}

TEST(TrailerRead, RegularFileKeepsOffset) {
  test::TempDir dir;
  const Archive a = makeArchive(3, 40, 1000);
  Bytes damaged = a.bytes;
  damaged[damaged.size() - 9] ^= 1;  // the trailer's CRC
  const Bytes noTrailer(a.bytes.begin(), a.bytes.end() - trailerSize(3));
  struct Case {
    const char* name;
    Bytes bytes;
    TrailerStatus expected;
  };
  const Case cases[] = {
      {"good", a.bytes, TrailerStatus::kValid},
      {"damaged", damaged, TrailerStatus::kDamaged},
      {"none", noTrailer, TrailerStatus::kAbsent},
      {"tiny", bytesOf("CRC"), TrailerStatus::kAbsent},
      {"short", bytesOf("VORN-CRC"), TrailerStatus::kDamaged},
  };
  for (const Case& c : cases) {
    const std::string path = dir / c.name;
    test::writeFile(path, c.bytes);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 17, SEEK_SET), 17);
    Trailer out;
    uint64_t size = 0;
    EXPECT_EQ(readTrailer(fd, 40, 3, &out, &size), c.expected) << c.name;
    EXPECT_EQ(size, c.bytes.size()) << c.name;
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 17) << c.name << ": the offset moved";
    if (c.expected == TrailerStatus::kValid) {
      EXPECT_EQ(out.entryCrcs, a.trailer.entryCrcs);
      EXPECT_EQ(out.headerCrc, a.trailer.headerCrc);
      EXPECT_EQ(out.streamLength, 1000u);
    }
    ::close(fd);
  }
}

TEST(TrailerRead, PipeIsAbsent) {
  const Archive a = makeArchive(1);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], a.bytes.data(), a.bytes.size()), ssize_t(a.bytes.size()));
  ::close(fds[1]);
  uint64_t size = 99;
  EXPECT_EQ(readTrailer(fds[0], 40, 1, nullptr, &size), TrailerStatus::kAbsent);
  EXPECT_EQ(size, 0u);
  // Nothing was consumed: the reader of the pipe still gets every byte.
  Bytes back(a.bytes.size() + 1);
  EXPECT_EQ(::read(fds[0], back.data(), back.size()), ssize_t(a.bytes.size()));
  ::close(fds[0]);
  // A closed descriptor likewise.
  EXPECT_EQ(readTrailer(fds[0], 40, 1, nullptr, nullptr), TrailerStatus::kAbsent);
}

}  // namespace
}  // namespace vorn
