// The block archive's own parts: its header lines (type and mode, storage, time), the frames and
// the index, the cutting of runs into blocks and the order of the blocks, the block size option,
// and the joining of CRCs of pieces coded apart.
#include "app/block_format.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/crc32.h"
#include "app/header.h"
#include "coder/byte_io.h"
#include "test_util.h"

namespace vorn {
namespace {

using test::Bytes;

EntryInfo infoOf(Storage storage, uint32_t mode = 0644, int64_t sec = 0, uint32_t nsec = 0,
                 std::size_t copyOf = 0, char type = kFileType) {
  EntryInfo e;
  e.type = type;
  e.mode = mode;
  e.mtimeSec = sec;
  e.mtimeNsec = nsec;
  e.storage = storage;
  e.copyOf = copyOf;
  return e;
}

struct Read {
  bool ok = false;
  ArchiveHeader h;
  std::string printed;
};

Read readBytes(const Bytes& bytes) {
  MemorySource source(bytes);
  Read r;
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* console = open_memstream(&buffer, &size);
  r.ok = readArchiveHeader(source, "a.vorn", r.h, console);
  std::fclose(console);
  r.printed.assign(buffer, size);
  std::free(buffer);
  return r;
}

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(BlockHeader, FieldsInTheirTextForms) {
  struct Case {
    uint32_t mode;
    const char* text;
  };
  const Case modes[] = {
      {0644, "-rw-r--r--"},  {0755, "-rwxr-xr-x"},  {0, "----------"},     {07777, "-rwsrwsrwt"},
      {04644, "-rwSr--r--"}, {02755, "-rwxr-sr-x"}, {01000, "---------T"}, {0111, "---x--x--x"},
  };
  for (const Case& c : modes) EXPECT_EQ(modeText('-', c.mode), c.text) << std::oct << c.mode;
  struct Time {
    int64_t sec;
    uint32_t nsec;
    const char* text;
  };
  const Time times[] = {
      {0, 0, "1970-01-01 00:00:00"},  // a whole second goes without its fraction
      {1767125224, 123456789, "2025-12-30 20:07:04.123456789"},
      {951782400, 1, "2000-02-29 00:00:00.000000001"},
      {-1, 999999999, "1969-12-31 23:59:59.999999999"},
      {-2208988800, 0, "1900-01-01 00:00:00"},
      {kEarliestTime - 1, 5, "0000-01-01 00:00:00"},  // outside: the nearest bound
      {kLatestTime + 1, 0, "9999-12-31 23:59:59.999999999"},
  };
  for (const Time& t : times) EXPECT_EQ(timeText(t.sec, t.nsec), t.text) << t.sec;
}

// What the writer makes, the reader gives back: every field of every kind of entry.
TEST(BlockHeader, WrittenHeaderReadsBack) {
  const std::vector<std::string> names = {"a.txt",    "dir/b c", "empty", "a again",
                                          "\xc3\xa9", "link",    "dir",   "link again"};
  const std::vector<int64_t> sizes = {10, 2147483647, 0, 10, 1, 10, 0, 10};
  const std::vector<EntryInfo> info = {
      infoOf(Storage::kCoded, 0644, 1767125224, 123456789),
      infoOf(Storage::kStored, 04755, -86400, 999999999),
      infoOf(Storage::kNone, 0, kLatestTime, 0),
      infoOf(Storage::kCopy, 0600, 0, 1, 0),
      infoOf(Storage::kCoded, 01777, kEarliestTime, 0),
      infoOf(Storage::kCoded, 0777, 5, 0, 0, kLinkType),
      infoOf(Storage::kNone, 01755, 6, 0, 0, kFolderType),
      infoOf(Storage::kCopy, 0777, 7, 0, 5, kLinkType),
  };
  Bytes bytes = blockHeaderBytes(names, sizes, info, 65536);
  const std::string start =
      "VORN3\r\nblock size 65536\r\n        10 -rw-r--r-- c 2025-12-30 20:07:04.123456789 "
      "a.txt\r\n";
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + start.size()), start);
  const std::size_t headerLength = bytes.size();
  bytes.push_back('C');  // the first frame's first byte
  const Read r = readBytes(bytes);
  ASSERT_TRUE(r.ok) << r.printed;
  EXPECT_EQ(r.h.format, Format::kBlocks);
  EXPECT_EQ(r.h.blockSize, 65536u);
  EXPECT_EQ(r.h.names, names);
  EXPECT_EQ(r.h.sizes, sizes);
  EXPECT_EQ(r.h.length, headerLength);
  EXPECT_TRUE(r.h.crcHolds);
  ASSERT_EQ(r.h.info.size(), info.size());
  for (std::size_t i = 0; i < info.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(r.h.info[i].type, info[i].type);
    EXPECT_EQ(r.h.info[i].mode, info[i].mode);
    EXPECT_EQ(r.h.info[i].mtimeSec, info[i].mtimeSec);
    EXPECT_EQ(r.h.info[i].mtimeNsec, info[i].mtimeNsec);
    EXPECT_EQ(r.h.info[i].storage, info[i].storage);
    EXPECT_EQ(r.h.info[i].copyOf, info[i].copyOf);
  }
  // The CRC after the header covers every byte of it.
  bytes[start.size() - 4] ^= 1;  // in the first name
  const Read damaged = readBytes(bytes);
  EXPECT_TRUE(damaged.ok);
  EXPECT_FALSE(damaged.h.crcHolds);
}

// A line that is not of the form, or that says what cannot be, fails the header; the plain
// readers refuse the block archive at its first line.
TEST(BlockHeader, MalformedLinesAndOldReaders) {
  const std::string good = "         5 -rw-r--r-- c 2026-12-30 20:07:04.123456789 x";
  struct Case {
    std::string line2;
    std::string line3;
    const char* printed;
  };
  const Case cases[] = {
      {"block size 65536", good, ""},
      {"block size 65535", good, "a.vorn: Bad VORN header line 2 (block size)\n"},
      {"block size 1073741825", good, "a.vorn: Bad VORN header line 2 (block size)\n"},
      {"block  size 65536", good, "a.vorn: Bad VORN header line 2 (block size)\n"},
      {"block size 65536", "         5 -rw-r--r-x c 2026-12-30 20:07:04.123456789 x", ""},
      {"block size 65536", "         5 drw-r--r-- c 2026-12-30 20:07:04.123456789 x",
       "a.vorn: Bad VORN header line 3\n"},  // a folder has no bytes
      {"block size 65536", "         0 drwxr-x--- - 2026-12-30 20:07:04 x/", ""},
      {"block size 65536", "         0 lrwxrwxrwx - 2026-12-30 20:07:04 x",
       "a.vorn: Bad VORN header line 3\n"},  // a link's target is never empty
      {"block size 65536", "         5 lrwxrwxrwx c 2026-12-30 20:07:04 x", ""},
      {"block size 65536", "         5 lrwxrwxrwx s 2026-12-30 20:07:04 x",
       "a.vorn: Bad VORN header line 3\n"},  // nor stored
      {"block size 65536", "         5 prw-r--r-- c 2026-12-30 20:07:04 x",
       "a.vorn: Bad VORN header line 3\n"},  // no other type
      {"block size 65536", "         5 -rw-r--r-s c 2026-12-30 20:07:04.123456789 x",
       "a.vorn: Bad VORN header line 3\n"},  // s where only t can be
      {"block size 65536", "         5 -rw-r--r-- x 2026-12-30 20:07:04.123456789 x",
       "a.vorn: Bad VORN header line 3\n"},
      {"block size 65536", "         0 -rw-r--r-- c 2026-12-30 20:07:04.123456789 x",
       "a.vorn: Bad VORN header line 3\n"},  // no bytes, yet in the coded blocks
      {"block size 65536", "         5 -rw-r--r-- - 2026-12-30 20:07:04.123456789 x",
       "a.vorn: Bad VORN header line 3\n"},
      {"block size 65536", "         5 -rw-r--r-- =1 2026-12-30 20:07:04.123456789 x",
       "a.vorn: Bad VORN header line 3\n"},  // a copy of itself
      {"block size 65536", "         5 -rw-r--r-- c 2026-02-30 20:07:04.123456789 x",
       "a.vorn: Bad VORN header line 3\n"},
      {"block size 65536", "         5 -rw-r--r-- c 2026-12-30 24:07:04.123456789 x",
       "a.vorn: Bad VORN header line 3\n"},
      {"block size 65536", "         5 -rw-r--r-- c 2026-12-30 20:07:04.12345678 x",
       "a.vorn: Bad VORN header line 3\n"},
      {"block size 65536", "         5 -rw-r--r-- c 2026-12-30 20:07:04 x", ""},
      {"block size 65536", "         5 -rw-r--r-- c 2026-12-30 20:07:04. x",
       "a.vorn: Bad VORN header line 3\n"},
      {"block size 65536", "         5 -rw-r--r-- c 2026-12-30 20:07:04x",
       "a.vorn: Bad VORN header line 3\n"},
      {"block size 65536", "        +5 -rw-r--r-- c 2026-12-30 20:07:04.123456789 x",
       "a.vorn: Bad VORN header line 3\n"},
      {"block size 65536", "2147483648 -rw-r--r-- c 2026-12-30 20:07:04.123456789 x",
       "a.vorn: Bad VORN header line 3 (size beyond 2147483647)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line2 + " / " + c.line3);
    const Read r = readBytes(bytesOf("VORN3\r\n" + c.line2 + "\r\n" + c.line3 + "\r\n\x1a\x0c" +
                                     std::string(1, '\0') + "CRC!"));
    EXPECT_EQ(r.ok, c.printed[0] == '\0');
    EXPECT_EQ(r.printed, c.printed);
  }
  // A copy must have its original's type and size, and the original bytes of its own.
  const std::string two = "VORN3\r\nblock size 65536\r\n" + good + "\r\n";
  for (const std::string& copy :
       {std::string("         6 -rw-r--r-- =1 2026-12-30 20:07:04.123456789 y"),
        std::string("         5 -rw-r--r-- =2 2026-12-30 20:07:04.123456789 y"),
        std::string("         5 lrwxrwxrwx =1 2026-12-30 20:07:04.123456789 y")}) {
    const Read r = readBytes(bytesOf(two + copy + "\r\n\x1a\x0c" + std::string(1, '\0') + "CRC!"));
    EXPECT_FALSE(r.ok) << copy;
  }
  const Read links =
      readBytes(bytesOf("VORN3\r\nblock size 65536\r\n"
                        "         5 lrwxrwxrwx c 2026-12-30 20:07:04 x\r\n"
                        "         5 lrwxrwxrwx =1 2026-12-30 20:07:04 y\r\n"
                        "         5 -rw-r--r-- =1 2026-12-30 20:07:04 z\r\n\x1a\x0c" +
                        std::string(1, '\0') + "CRC!"));
  EXPECT_FALSE(links.ok);
  EXPECT_EQ(links.printed, "a.vorn: Bad VORN header line 5\n") << "a file's copy of a link";
  MemorySource source(blockHeaderBytes({"x"}, {5}, {infoOf(Storage::kCoded)}, 65536));
  std::vector<std::string> names;
  std::vector<int64_t> sizes;
  Variant variant;
  EXPECT_FALSE(readHeader(source, "a.vorn", names, sizes, stdout, &variant));
}

TEST(BlockFrame, RoundTripAndDamage) {
  const BlockFrame f{kCodedBlock, 70000, 1234, 0};
  uint8_t bytes[kFrameBytes];
  encodeFrame(f, bytes);
  const std::optional<BlockFrame> back = parseFrame(bytes, 70000);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind, kCodedBlock);
  EXPECT_EQ(back->rawLength, 70000u);
  EXPECT_EQ(back->dataLength, 1234u);
  EXPECT_FALSE(parseFrame(bytes, 69999)) << "a block larger than the archive's block size";
  for (std::size_t k = 0; k < kFrameBytes; ++k) {
    uint8_t flipped[kFrameBytes];
    std::copy(bytes, bytes + kFrameBytes, flipped);
    flipped[k] ^= 0x10;
    EXPECT_FALSE(parseFrame(flipped, 1u << 30)) << "byte " << k;
  }
  // Fields that no writer makes are refused even where their CRC holds.
  for (const BlockFrame& bad : {BlockFrame{'X', 10, 10, 0}, BlockFrame{kCodedBlock, 0, 5, 0},
                                BlockFrame{kStoredBlock, 10, 9, 0}}) {
    encodeFrame(bad, bytes);
    EXPECT_FALSE(parseFrame(bytes, 1u << 30)) << bad.kind << " " << bad.rawLength;
  }
}

TEST(BlockIndex, RoundTripAndDamage) {
  BlockIndex index;
  index.entryCrcs = {1, 0xFFFFFFFF, 0};
  index.headerCrc = 0xABCD1234;
  index.blocks = {{kCodedBlock, 100, 50, 7}, {kStoredBlock, 30, 30, 8}};
  const Bytes bytes = encodeIndex(index);
  ASSERT_EQ(bytes.size(), indexSize(3, 2));
  EXPECT_EQ(std::string(bytes.end() - 8, bytes.end()), "VORN-IDX");
  const std::optional<BlockIndex> back = parseIndex(bytes.data(), bytes.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entryCrcs, index.entryCrcs);
  EXPECT_EQ(back->headerCrc, index.headerCrc);
  ASSERT_EQ(back->blocks.size(), 2u);
  EXPECT_EQ(back->blocks[1].kind, kStoredBlock);
  EXPECT_EQ(back->blocks[1].crc, 8u);
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    Bytes flipped = bytes;
    flipped[k] ^= 1;
    EXPECT_FALSE(parseIndex(flipped.data(), flipped.size())) << "byte " << k;
  }
  EXPECT_FALSE(parseIndex(bytes.data() + 1, bytes.size() - 1));

  // Found at the end of a file, its start where its length says.
  test::TempDir dir;
  Bytes file(40 + bytes.size(), 'h');
  std::copy(bytes.begin(), bytes.end(), file.begin() + 40);
  test::writeFile(dir / "a", file);
  const int fd = ::open((dir / "a").c_str(), O_RDONLY);
  uint64_t size = 0;
  FoundIndex found = findIndex(fd, 40, 3, &size);
  EXPECT_EQ(found.status, IndexStatus::kValid);
  EXPECT_EQ(found.offset, 40u);
  EXPECT_EQ(size, file.size());
  EXPECT_EQ(findIndex(fd, 41, 3, &size).status, IndexStatus::kDamaged) << "overlaps the header";
  ::close(fd);
  file.back() ^= 1;
  test::writeFile(dir / "b", file);
  const int fb = ::open((dir / "b").c_str(), O_RDONLY);
  EXPECT_EQ(findIndex(fb, 40, 3, &size).status, IndexStatus::kAbsent);
  ::close(fb);
}

TEST(BlockPlan, CutRun) {
  const uint64_t M = 1000;
  struct Case {
    std::vector<uint64_t> parts;
    uint64_t blockSize;
    std::vector<uint64_t> blocks;
    bool halves = false;
  };
  const Case cases[] = {
      {{}, M, {}},
      {{M}, M, {M}},
      {{400, 600}, M, {M}},
      {{400, 600}, M, {500, 500}, true},  // half a block or more: two at least
      {{280, 320}, M, {280, 320}, true},  // the cut moved back to a part's end
      {{499}, M, {499}, true},
      {{2500}, M, {834, 833, 833}, true},
      {{M + 1}, M, {501, 500}},  // as few blocks as fit, of about equal length
      {{2500}, M, {834, 833, 833}},
      {{700, 800}, M, {700, 800}},   // the cut moves back to the end of a part ...
      {{960, 40, 1000}, M, {M, M}},  // ... which may be the cut itself ...
      {{450, 1550}, M, {M, M}},      // ... but by no more than an eighth of the block ...
      {{900, 1100}, M, {M, M}},      // ... and never so that what is left needs another block
  };
  for (const Case& c : cases) {
    std::string shown;
    for (uint64_t p : c.parts) shown += std::to_string(p) + " ";
    SCOPED_TRACE(shown);
    const std::vector<uint64_t> blocks = cutRun(c.parts, c.blockSize, c.halves);
    uint64_t total = 0, sum = 0;
    for (uint64_t p : c.parts) total += p;
    for (uint64_t b : blocks) {
      EXPECT_LE(b, c.blockSize);
      EXPECT_GT(b, 0u);
      sum += b;
    }
    EXPECT_EQ(sum, total);
    EXPECT_EQ(blocks, c.blocks);
  }
}

// Coded and stored entries go to their own blocks, in the order their first bytes come; copies
// and empty entries to none; an entry spans blocks, a block holds many entries.
TEST(BlockPlan, PiecesAndOrder) {
  const uint32_t B = 100;
  const std::vector<int64_t> sizes = {60, 50, 0, 150, 60, 30, 60};
  const std::vector<EntryInfo> info = {infoOf(Storage::kCoded),
                                       infoOf(Storage::kStored),
                                       infoOf(Storage::kNone),
                                       infoOf(Storage::kCoded),
                                       infoOf(Storage::kCopy, 0644, 0, 0, 0),
                                       infoOf(Storage::kStored),
                                       infoOf(Storage::kCoded)};
  const std::vector<PlannedBlock> plan = planBlocks(sizes, info, B);
  // Coded run: 60 + 150 + 60 = 270 in three blocks of 90; stored run: 50 + 30 = 80 in one.
  struct Want {
    char kind;
    std::vector<Piece> pieces;
  };
  const std::vector<Want> want = {
      {kCodedBlock, {{0, 0, 60}, {3, 0, 30}}},
      {kStoredBlock, {{1, 0, 50}, {5, 0, 30}}},
      {kCodedBlock, {{3, 30, 90}}},
      {kCodedBlock, {{3, 120, 30}, {6, 0, 60}}},
  };
  ASSERT_EQ(plan.size(), want.size());
  for (std::size_t k = 0; k < plan.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(plan[k].kind, want[k].kind);
    ASSERT_EQ(plan[k].pieces.size(), want[k].pieces.size());
    uint64_t raw = 0;
    for (std::size_t j = 0; j < plan[k].pieces.size(); ++j) {
      EXPECT_EQ(plan[k].pieces[j].entry, want[k].pieces[j].entry);
      EXPECT_EQ(plan[k].pieces[j].offset, want[k].pieces[j].offset);
      EXPECT_EQ(plan[k].pieces[j].length, want[k].pieces[j].length);
      raw += plan[k].pieces[j].length;
    }
    EXPECT_EQ(plan[k].rawLength, raw);
  }
}

TEST(BlockSizeOption, Parse) {
  struct Case {
    const char* text;
    uint32_t size;  // 0: refused
  };
  const Case cases[] = {
      {"64K", 65536},
      {"64k", 65536},
      {"65536", 65536},
      {"16M", 16u << 20},
      {"1G", 1u << 30},
      {"1g", 1u << 30},
      {"1073741824", 1u << 30},
      {"65535", 0},
      {"63K", 0},
      {"2G", 0},
      {"1025M", 0},
      {"", 0},
      {"K", 0},
      {"16MB", 0},
      {"-64K", 0},
      {"4294967296K", 0},
      {"99999999999", 0},
      {"16 M", 0},
  };
  for (const Case& c : cases) {
    const std::optional<uint32_t> got = parseBlockSize(c.text);
    EXPECT_EQ(got.value_or(0), c.size) << c.text;
  }
}

TEST(Crc32Combine, JoinsPieces) {
  const Bytes data = test::randomBytes(5000, 3);
  const uint32_t whole = crc32(0, data.data(), data.size());
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{2048},
                          std::size_t{4999}, std::size_t{5000}}) {
    const uint32_t a = crc32(0, data.data(), cut);
    const uint32_t b = crc32(0, data.data() + cut, data.size() - cut);
    EXPECT_EQ(crc32Combine(a, b, data.size() - cut), whole) << cut;
  }
}

}  // namespace
}  // namespace vorn
