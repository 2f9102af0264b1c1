// The block archive end to end: the same archive for every thread count, each coded block the
// long variant's stream of its bytes, what is recorded restored, and damage and cuts confined to
// the entries of the blocks they hit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "app/block_format.h"
#include "app/crc32.h"
#include "app/header.h"
#include "app/little_endian.h"
#include "coder/byte_io.h"
#include "test_util.h"

namespace vorn::test {
namespace {

// Text of words drawn from a small vocabulary: something the model shrinks, unlike the noise.
Bytes wordsText(std::size_t n, uint32_t seed) {
  static const char* const kWords[] = {"block", "archive", "stream", "model", "the", "of",
                                       "bytes", "a",       "coded",  "entry", "and", "every"};
  Bytes out;
  uint32_t s = seed;
  while (out.size() < n) {
    s = s * 1664525u + 1013904223u;
    const std::string w = kWords[(s >> 16) % 12];
    out.insert(out.end(), w.begin(), w.end());
    out.push_back((s >> 8) % 9 == 0 ? '\n' : ' ');
  }
  out.resize(n);
  return out;
}

struct Input {
  std::string name;
  Bytes bytes;
  mode_t mode;
};

// Several small blocks (of 64 KiB): a file spanning three of them, a block holding several files,
// an empty file where a block ends, a copy of an earlier file, noise that goes to a stored block.
// The coded run, 160000 + 2000 + 60000 bytes, is cut into four blocks of about 55500, the third
// moved back to the end of the small file; then comes the stored block, whose first byte (the
// noise's) comes before the fourth's (the second file's) in header order.
std::vector<Input> inputs() {
  const Bytes first = wordsText(160000, 1);
  return {
      {"first.txt", first, 0644},
      {"empty", {}, 0600},
      {"small.txt", wordsText(2000, 2), 0755},
      {"noise.bin", randomBytes(60000, 3), 0640},
      {"first copy.txt", first, 0444},
      {"second.txt", wordsText(60000, 4), 04755},
  };
}

// A time with nanoseconds, before 1970 for one file: what restoring must give back exactly.
struct timespec timeOf(std::size_t i) {
  return {static_cast<time_t>(i == 1 ? -86400 * 400 : 1600000000 + 86400 * i),
          static_cast<long>(123456789 + i)};
}

void writeInputs(const std::string& dir, const std::vector<Input>& files) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string path = dir + "/" + files[i].name;
    writeFile(path, files[i].bytes);
    ASSERT_EQ(::chmod(path.c_str(), files[i].mode), 0);
    const struct timespec times[2] = {timeOf(i), timeOf(i)};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
}

std::vector<std::string> namesOf(const std::vector<Input>& files) {
  std::vector<std::string> names;
  for (const Input& f : files) names.push_back(f.name);
  return names;
}

RunResult pack(const std::string& dir, const std::vector<std::string>& options,
               const std::vector<std::string>& names, const std::string& archive = "a.vorn") {
  std::vector<std::string> args = options;
  args.push_back(archive);
  args.insert(args.end(), names.begin(), names.end());
  return runVorn(dir, args);
}

// A block of an archive as its bytes hold it.
struct Framed {
  BlockFrame frame;
  std::size_t at;  // the frame's offset
  Bytes data;
};

// The header and the blocks of a block archive, read with the format's own parsers.
struct Parsed {
  ArchiveHeader header;
  std::vector<Framed> blocks;
};

Parsed parse(const Bytes& archive) {
  Parsed p;
  MemorySource source(archive);
  EXPECT_TRUE(readArchiveHeader(source, "a.vorn", p.header, stdout));
  uint64_t totals[2] = {0, 0};
  for (std::size_t i = 0; i < p.header.names.size(); ++i) {
    if (p.header.info[i].storage == Storage::kCoded) totals[0] += p.header.sizes[i];
    if (p.header.info[i].storage == Storage::kStored) totals[1] += p.header.sizes[i];
  }
  std::size_t at = p.header.length;
  while (totals[0] + totals[1] > 0) {
    const std::optional<BlockFrame> f = parseFrame(archive.data() + at, p.header.blockSize);
    if (!f) {
      ADD_FAILURE() << "no frame at " << at;
      break;
    }
    totals[f->kind == kCodedBlock ? 0 : 1] -= f->rawLength;
    const auto data = archive.begin() + static_cast<long>(at + kFrameBytes);
    p.blocks.push_back({*f, at, Bytes(data, data + f->dataLength)});
    at += kFrameBytes + f->dataLength + kBlockCrcBytes;
  }
  return p;
}

// The bytes of the entries of one storage, in header order: what that kind of blocks holds.
Bytes runOf(const std::vector<Input>& files, const ArchiveHeader& h, Storage storage) {
  Bytes run;
  for (std::size_t i = 0; i < files.size(); ++i)
    if (h.info[i].storage == storage)
      run.insert(run.end(), files[i].bytes.begin(), files[i].bytes.end());
  return run;
}

// The places in the archive's block list of the blocks of one kind.
std::vector<std::size_t> blocksOf(const Parsed& p, char kind) {
  std::vector<std::size_t> found;
  for (std::size_t k = 0; k < p.blocks.size(); ++k)
    if (p.blocks[k].frame.kind == kind) found.push_back(k);
  return found;
}

class Blocks : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = inputs();
    writeInputs(src_.path(), files_);
    const RunResult r = pack(src_.path(), {"-T1", "--block-size=64K"}, namesOf(files_));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    archive_ = readFile(src_ / "a.vorn");
    parsed_ = parse(archive_);
  }
  std::string archivePath() const { return src_ / "a.vorn"; }

  TempDir src_;
  std::vector<Input> files_;
  Bytes archive_;
  Parsed parsed_;
};

// The archive of the fixture, as first made: it pins the block archive's coded format, as the
// committed golden archives pin the others' (and the golden set "blocks" its header's form).
constexpr std::size_t kArchiveSize = 83135;
constexpr uint32_t kArchiveCrc = 801295249;

TEST_F(Blocks, TheArchiveIsTheSameForEveryThreadCount) {
  EXPECT_EQ(archive_.size(), kArchiveSize);
  EXPECT_EQ(crc32(0, archive_.data(), archive_.size()), kArchiveCrc);
  // The layout the fixture is made for: several coded blocks, one stored, a copy, an empty entry
  // where a block ends.
  const ArchiveHeader& h = parsed_.header;
  EXPECT_EQ(h.info[1].storage, Storage::kNone);
  EXPECT_EQ(h.info[3].storage, Storage::kStored);
  EXPECT_EQ(h.info[4].storage, Storage::kCopy);
  EXPECT_EQ(h.info[4].copyOf, 0u);
  EXPECT_EQ(blocksOf(parsed_, kCodedBlock), (std::vector<std::size_t>{0, 1, 2, 4}));
  EXPECT_EQ(blocksOf(parsed_, kStoredBlock), (std::vector<std::size_t>{3}));
  EXPECT_EQ(parsed_.blocks[0].frame.rawLength + parsed_.blocks[1].frame.rawLength +
                parsed_.blocks[2].frame.rawLength,
            162000u)
      << "the third block ends with the small file";
  for (const std::string threads : {"-T2", "-T8", "--threads=3", "-T0"}) {
    TempDir dir;
    writeInputs(dir.path(), files_);
    const RunResult r = pack(dir.path(), {threads, "--block-size=64K"}, namesOf(files_));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(readFile(dir / "a.vorn"), archive_) << threads;
  }
}

// Each coded block is, byte for byte, the stream that the long variant writes for its bytes
// alone: header and trailer aside, `vorn --long` of a file holding just those bytes.
TEST_F(Blocks, EachCodedBlockIsTheLongVariantsStream) {
  const Bytes run = runOf(files_, parsed_.header, Storage::kCoded);
  std::size_t at = 0;
  for (const Framed& b : parsed_.blocks) {
    if (b.frame.kind != kCodedBlock) continue;
    TempDir dir;
    writeFile(dir / "block", Bytes(run.begin() + static_cast<long>(at),
                                   run.begin() + static_cast<long>(at + b.frame.rawLength)));
    at += b.frame.rawLength;
    ASSERT_EQ(pack(dir.path(), {"--long"}, {"block"}, "l.vorn").exitCode, 0);
    const Bytes longArchive = readFile(dir / "l.vorn");
    MemorySource source(longArchive);
    ArchiveHeader h;
    ASSERT_TRUE(readArchiveHeader(source, "l.vorn", h, stdout));
    const std::size_t trailer = 27 + 4;  // one entry's
    ASSERT_GT(longArchive.size(), h.length + trailer);
    EXPECT_EQ(b.data, Bytes(longArchive.begin() + static_cast<long>(h.length),
                            longArchive.end() - static_cast<long>(trailer)))
        << "block at " << b.at;
  }
  EXPECT_EQ(at, run.size());
}

TEST_F(Blocks, UnpackingRestoresBytesModesAndTimes) {
  for (const std::string threads : {"-T1", "-T4"}) {
    TempDir out;
    const RunResult r = runVorn(out.path(), {threads, archivePath()});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    for (std::size_t i = 0; i < files_.size(); ++i) {
      SCOPED_TRACE(files_[i].name);
      const std::string path = out / files_[i].name;
      EXPECT_EQ(readFile(path), files_[i].bytes);
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      // Set-user-ID comes back only for root (the tests may run as either).
      const mode_t kept = ::geteuid() == 0 ? 07777 : 0777;
      EXPECT_EQ(st.st_mode & 07777, files_[i].mode & kept);
      EXPECT_EQ(st.st_mtim.tv_sec, timeOf(i).tv_sec);
      EXPECT_EQ(st.st_mtim.tv_nsec, timeOf(i).tv_nsec);
    }
    // Run again, each existing file is compared, none touched.
    const RunResult again = runVorn(out.path(), {threads, archivePath()});
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(again.output.find("extracted"), std::string::npos) << again.output;
  }
  const RunResult list = runVorn(src_.path(), {"-l", "a.vorn"});
  EXPECT_EQ(list.exitCode, 0);
  EXPECT_NE(list.output.find("    160000 -r--r--r-- 2020-09-17 12:26:40.123456793 first copy.txt "
                             "(copy of first.txt)\n"),
            std::string::npos)
      << list.output;
  EXPECT_NE(list.output.find(" noise.bin (stored)\n"), std::string::npos);
  EXPECT_NE(list.output.find("block archive (VORN3), 64 KiB blocks: 4 coded, 1 stored"),
            std::string::npos);
}

// Damage to a block's data loses exactly the entries that overlap it; every other entry is
// restored and verified. Damage to its frame alone loses nothing, since the index tells its
// lengths, but the run says so and fails.
TEST_F(Blocks, DamageInOneBlockLosesOnlyItsEntries) {
  // The third block holds the end of the first file (and so of its copy) and the small file.
  const Framed& hit = parsed_.blocks[2];
  Bytes damaged = archive_;
  damaged[hit.at + kFrameBytes + hit.data.size() / 2] ^= 0x40;
  TempDir out;
  writeFile(out / "d.vorn", damaged);
  for (const bool testing : {false, true}) {
    std::vector<std::string> args = {"d.vorn"};
    if (testing) args.insert(args.begin(), "-t");
    const RunResult r = runVorn(out.path(), args);
    EXPECT_EQ(r.exitCode, 1);
    const std::string lost = testing ? "damaged in archive (checksum mismatch)\n"
                                     : "damaged in archive (checksum mismatch), not extracted\n";
    const std::string good = testing ? "ok\n" : "extracted\n";
    const std::string word = testing ? "verified" : "restored";
    EXPECT_NE(r.output.find("    160000 first.txt: " + lost), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("      2000 small.txt: " + lost), std::string::npos);
    EXPECT_NE(r.output.find("    160000 first copy.txt: " + lost), std::string::npos);
    EXPECT_NE(r.output.find("     60000 second.txt: " + good), std::string::npos);
    EXPECT_NE(r.output.find("     60000 noise.bin: " + good), std::string::npos);
    EXPECT_NE(r.output.find("3 of 6 entries not " + word + ", the first: first.txt\n"),
              std::string::npos);
  }
  EXPECT_FALSE(fileExists(out / "first.txt"));
  EXPECT_FALSE(fileExists(out / "first copy.txt"));
  EXPECT_EQ(readFile(out / "second.txt"), files_[5].bytes);
  EXPECT_EQ(readFile(out / "noise.bin"), files_[3].bytes);

  Bytes frame = archive_;
  frame[hit.at + 2] ^= 0x40;
  TempDir again;
  writeFile(again / "f.vorn", frame);
  const RunResult r = runVorn(again.path(), {"f.vorn"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(
      r.output.find("Warning: 1 block frame of f.vorn damaged, the index gives its lengths\n"),
      std::string::npos)
      << r.output;
  for (const Input& f : files_) EXPECT_EQ(readFile(again / f.name), f.bytes) << f.name;

  // A header that nothing vouches for restores nothing; one whose own CRC alone is damaged, all.
  const std::size_t crcAt = parsed_.header.length - 4;
  for (const std::size_t at : {crcAt - 20, crcAt + 1}) {
    Bytes header = archive_;
    header[at] ^= 0x01;
    TempDir out;
    writeFile(out / "h.vorn", header);
    const RunResult h = runVorn(out.path(), {"h.vorn"});
    EXPECT_EQ(h.exitCode, 1);
    const bool name = at < crcAt;
    EXPECT_NE(h.output.find(name ? "Warning: header of h.vorn is damaged (checksum mismatch), "
                                   "nothing is restored\n"
                                 : "Warning: header checksum of h.vorn is damaged, the index's "
                                   "holds\n"),
              std::string::npos)
        << h.output;
    for (const Input& f : files_) EXPECT_EQ(fileExists(out / f.name), !name) << f.name;
  }
}

// A cut archive keeps every block before the cut, read from a file or through a pipe.
TEST_F(Blocks, CutArchiveKeepsTheBlocksBeforeTheCut) {
  struct Cut {
    std::size_t length;
    std::vector<std::string> whole;  // restored, the others not
  };
  const std::size_t second = parsed_.blocks[1].at, last = parsed_.blocks[4].at;
  const Cut cuts[] = {
      {second, {"empty"}},                      // at a block's start
      {second + kFrameBytes + 100, {"empty"}},  // inside a block
      {last + 5, {"first.txt", "empty", "small.txt", "noise.bin", "first copy.txt"}},
      {archive_.size() - 3,
       {"first.txt", "empty", "small.txt", "noise.bin", "first copy.txt",
        "second.txt"}},  // inside the index: every block is whole
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.length);
    const Bytes bytes(archive_.begin(), archive_.begin() + static_cast<long>(cut.length));
    for (const bool pipe : {false, true}) {
      SCOPED_TRACE(pipe ? "pipe" : "file");
      TempDir out;
      writeFile(out / "c.vorn", bytes);
      const RunResult r = pipe ? runVornFromPipe(out.path(), {"/dev/stdin"},
                                                 std::string(bytes.begin(), bytes.end()))
                               : runVorn(out.path(), {"c.vorn"});
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_NE(r.output.find("is truncated"), std::string::npos) << r.output;
      for (std::size_t i = 0; i < files_.size(); ++i) {
        const bool whole =
            std::find(cut.whole.begin(), cut.whole.end(), files_[i].name) != cut.whole.end();
        EXPECT_EQ(fileExists(out / files_[i].name), whole) << files_[i].name << "\n" << r.output;
        if (whole) {
          EXPECT_EQ(readFile(out / files_[i].name), files_[i].bytes) << files_[i].name;
        }
      }
    }
  }
}

// A pipe both ways: the names to pack from standard input, the archive unpacked and tested from
// standard input, all of it restored and verified.
TEST_F(Blocks, ThroughPipes) {
  TempDir dir;
  writeInputs(dir.path(), files_);
  std::string names;
  for (const Input& f : files_) names += f.name + "\n";
  const RunResult packed = runVorn(dir.path(), {"-T2", "--block-size=64K", "p.vorn"}, names);
  EXPECT_EQ(packed.exitCode, 0) << packed.output;
  EXPECT_EQ(readFile(dir / "p.vorn"), archive_);
  const std::string bytes(archive_.begin(), archive_.end());
  TempDir out;
  const RunResult r = runVornFromPipe(out.path(), {"/dev/stdin"}, bytes);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  for (const Input& f : files_) EXPECT_EQ(readFile(out / f.name), f.bytes) << f.name;
  const RunResult t = runVornFromPipe(out.path(), {"-t", "/dev/stdin"}, bytes);
  EXPECT_EQ(t.exitCode, 0) << t.output;
  EXPECT_NE(t.output.find("Archive /dev/stdin: 6 entries, all verified\n"), std::string::npos)
      << t.output;
}

// Failing to write the archive, or to have the models' memory, removes what was written, whatever
// the workers are doing; exactly at the limit everything fits.
TEST_F(Blocks, FailuresLeaveNoArchive) {
  TempDir dir;
  writeInputs(dir.path(), files_);
  std::vector<std::string> args = {"-T2", "--block-size=64K", "x.vorn"};
  for (const Input& f : files_) args.push_back(f.name);
  RunResult r = Child(dir.path(), args, {.fileSize = 4096}).finish();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(
      r.output.find("Cannot write archive: x.vorn: " + std::string(std::strerror(EFBIG)) + "\n"),
      std::string::npos)
      << r.output;
  EXPECT_FALSE(fileExists(dir / "x.vorn"));
  r = Child(dir.path(), args, {.fileSize = archive_.size()}).finish();
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(readFile(dir / "x.vorn"), archive_);
#if !defined(__SANITIZE_ADDRESS__)  // which needs far more address space than the limit leaves
  std::remove((dir / "x.vorn").c_str());
  r = Child(dir.path(), args, {.addressSpace = rlim_t{60} << 20}).finish();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.output.find("Out of memory\n"), std::string::npos) << r.output;
  EXPECT_FALSE(fileExists(dir / "x.vorn"));
#endif
}

// The block archive's entries go through the very loop of the plain format's: its confinement of
// names, its missing folders and -p, its comparing, and a copy compared with the file just
// extracted under its name.
TEST(BlockEntries, PathsFoldersAndComparingAsEverywhere) {
  auto line = [](const std::string& name, std::size_t size, const std::string& result) {
    char field[16];
    std::snprintf(field, sizeof field, "%10zu ", size);
    return field + name + ": " + result + "\n";
  };
  auto bytes = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  const Bytes archive = blockArchiveOf({{"../x", bytes("hello")},
                                        {"/abs/y", bytes("absolute y")},
                                        {"dir/z", bytes("zed")},
                                        {"ok", bytes("fine")},
                                        {"ok", bytes("fine")}});
  TempDir root;
  const std::string work = root / "work";
  ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
  writeFile(root / "b.vorn", archive);
  const std::string note =
      "Note: leading '/' removed from names, entries are restored beneath the current folder\n";
  RunResult r = runVorn(work, {root / "b.vorn"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output,
            "Extracting archive " + root / "b.vorn" + " ...\n" +
                line("../x", 5, "unsafe path, skipping...") + note +
                line("/abs/y", 10, "cannot create, skipping...") +
                line("dir/z", 3, "cannot create, skipping...") + line("ok", 4, "extracted") +
                line("ok", 4, "identical") +
                "2 entries were not created because their folder does not exist: vorn -p " +
                root / "b.vorn" + " creates the folders\n");
  EXPECT_FALSE(fileExists(root / "x"));
  r = runVorn(work, {"-p", root / "b.vorn"});
  EXPECT_EQ(r.exitCode, 1);  // the unsafe name still is
  EXPECT_EQ(readFile(work + "/abs/y"), bytes("absolute y"));
  EXPECT_EQ(readFile(work + "/dir/z"), bytes("zed"));
  writeFile(work + "/dir/z", "zeD");
  r = runVorn(work, {root / "b.vorn"});
  EXPECT_NE(r.output.find(line("dir/z", 3, "differ at offset 2, archive=100 file=68")),
            std::string::npos)
      << r.output;
}

}  // namespace
}  // namespace vorn::test
