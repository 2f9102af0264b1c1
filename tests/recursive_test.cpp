// Packing folders whole (-r) into the block archive: the walk's names and order, what each kind of
// entry records (a link its target, a folder itself; special files skipped), the names given, the
// quiet run's output, and a write that fails never following the line of an entry it lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/block_format.h"
#include "app/crc32.h"
#include "app/header.h"
#include "coder/byte_io.h"
#include "test_util.h"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

// One thing of a tree to pack: a file (content its bytes), a link (content its target) or a folder,
// with its mode bits.
struct Node {
  char type;
  std::string name;  // "" for the tree's own folder
  std::string content;
  mode_t mode;
};

// Sorted by name as the walk lists them: "a/b" before "a/b.txt" before "a/b/deep.txt". Two links
// share a target (the second is a copy of the first), two files share their bytes, and a file holds
// the very bytes of the target of a link to itself, which it must never be taken as a copy of
// (opening the link, which follows it, would find them equal).
const std::vector<Node> kTree = {
    {kFolderType, "", "", 0755},
    {kFolderType, "a", "", 0700},
    {kFolderType, "a/b", "", 0750},
    {kFileType, "a/b.txt", "b as a file\n", 0600},
    {kFileType, "a/b/deep.txt", "deep down\n", 0644},
    {kFileType, "copy.txt", "notes, twice\n", 0644},
    {kFolderType, "empty", "", 02775},
    {kFolderType, "links", "", 0755},
    {kLinkType, "links/absolute", "/etc/hostname", 0777},
    {kLinkType, "links/dangling", "nowhere", 0777},
    {kLinkType, "links/outside", "../../outside.txt", 0777},
    {kLinkType, "links/same", "../notes.txt", 0777},
    {kLinkType, "links/to-file", "../notes.txt", 0777},
    {kLinkType, "links/to-folder", "../a", 0777},
    {kLinkType, "links/to-text", "../target-text", 0777},
    {kFileType, "notes.txt", "notes, twice\n", 0640},
    {kFileType, "run.sh", "#!/bin/sh\necho run\n", 04755},
    {kFileType, "target-text", "../target-text", 0644},
};

std::string pathOf(const std::string& root, const Node& n) {
  return n.name.empty() ? root : root + "/" + n.name;
}

struct timespec timeOf(std::size_t i) {
  return {static_cast<time_t>(1700000000 + 3600 * i), static_cast<long>(i == 3 ? 0 : 1000 * i + 7)};
}

// Makes the tree `root` (in dir) of the nodes, with a FIFO beside them, each with its mode and
// time; the folders' times are set last, since what is made in them moves them.
void makeTree(const std::string& dir, const std::string& root, const std::vector<Node>& nodes) {
  for (const Node& n : nodes) {
    const std::string path = dir + "/" + pathOf(root, n);
    if (n.type == kFolderType) {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    } else if (n.type == kLinkType) {
      ASSERT_EQ(::symlink(n.content.c_str(), path.c_str()), 0) << path;
    } else {
      writeFile(path, n.content);
    }
  }
  ASSERT_EQ(::mkfifo((dir + "/" + root + "/fifo").c_str(), 0600), 0);
  for (std::size_t k = nodes.size(); k-- > 0;) {
    const std::string path = dir + "/" + pathOf(root, nodes[k]);
    if (nodes[k].type != kLinkType) {
      ASSERT_EQ(::chmod(path.c_str(), nodes[k].mode), 0) << path;
    }
    const struct timespec times[2] = {timeOf(k), timeOf(k)};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
}

ArchiveHeader headerOf(const std::string& archive) {
  MemorySource source(readFile(archive));
  ArchiveHeader h;
  EXPECT_TRUE(readArchiveHeader(source, archive, h, stdout)) << archive;
  return h;
}

// The lines a command prints, run in `dir`.
std::vector<std::string> linesOf(const std::string& dir, const std::string& command) {
  std::vector<std::string> lines;
  std::FILE* p = ::popen(("cd '" + dir + "' && " + command).c_str(), "r");
  if (p == nullptr) return lines;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p) != nullptr) {
    std::string line = buf;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
  }
  ::pclose(p);
  return lines;
}

std::string sizeOf(const std::string& path) { return std::to_string(fs::file_size(path)); }

class Recursive : public ::testing::Test {
 protected:
  void SetUp() override { makeTree(dir_.path(), "tree", kTree); }
  TempDir dir_;
};

// Every entry as the walk found it, in the order of `find tree | LC_ALL=C sort`, with its type,
// mode, time and size; a link's bytes are its target and a folder has none; copies only between
// entries of one type; the archive tests whole.
TEST_F(Recursive, HeaderListsTheTreeAsFindSortsIt) {
  const RunResult r = runVorn(dir_.path(), {"-r", "-T2", "x.vorn", "tree"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const ArchiveHeader h = headerOf(dir_ / "x.vorn");
  std::vector<std::string> found = linesOf(dir_.path(), "find tree | LC_ALL=C sort");
  std::erase(found, "tree/fifo");
  EXPECT_EQ(h.names, found);
  ASSERT_EQ(h.names.size(), kTree.size());
  const int fd = ::open((dir_ / "x.vorn").c_str(), O_RDONLY);
  const FoundIndex index = findIndex(fd, h.length, h.names.size(), nullptr);
  ::close(fd);
  ASSERT_EQ(index.status, IndexStatus::kValid);
  struct Copy {
    const char* name;
    const char* of;
  };
  const Copy copies[] = {{"tree/links/to-file", "tree/links/same"},
                         {"tree/notes.txt", "tree/copy.txt"}};
  for (std::size_t i = 0; i < kTree.size(); ++i) {
    const Node& n = kTree[i];
    const EntryInfo& e = h.info[i];
    SCOPED_TRACE(h.names[i]);
    EXPECT_EQ(h.names[i], pathOf("tree", n));
    EXPECT_EQ(modeText(e.type, e.mode), modeText(n.type, n.mode));
    EXPECT_EQ(e.mtimeSec, timeOf(i).tv_sec);
    EXPECT_EQ(e.mtimeNsec, timeOf(i).tv_nsec);
    EXPECT_EQ(h.sizes[i], static_cast<int64_t>(n.content.size()));
    EXPECT_EQ(index.index.entryCrcs[i],
              crc32(0, reinterpret_cast<const uint8_t*>(n.content.data()), n.content.size()));
    std::string copyOf;
    for (const Copy& c : copies)
      if (h.names[i] == c.name) copyOf = c.of;
    if (!copyOf.empty()) {
      ASSERT_EQ(e.storage, Storage::kCopy);
      EXPECT_EQ(h.names[e.copyOf], copyOf);
    } else {
      EXPECT_EQ(e.storage, n.content.empty() ? Storage::kNone : Storage::kCoded);
    }
  }
  const RunResult t = runVorn(dir_.path(), {"-t", "x.vorn"});
  EXPECT_EQ(t.exitCode, 0) << t.output;
  EXPECT_NE(t.output.find("Archive x.vorn: 18 entries, all verified\n"), std::string::npos);
}

// Each entry's line (a folder's says so), the special file skipped and counted; quiet, only the
// problems and the closing line, the archive the same to its last bit, in either format.
TEST_F(Recursive, OutputLoudAndQuiet) {
  RunResult r = runVorn(dir_.path(), {"-r", "x.vorn", "tree"});
  EXPECT_EQ(r.exitCode, 0);  // a special file within a folder packed whole is no failure
  std::string pattern = "Not a regular file, skipping: tree/fifo\n";
  for (const Node& n : kTree)
    pattern += pathOf("tree", n) + (n.type == kFolderType ? ": folder\n" : ": {stats}");
  EXPECT_TRUE(matchesWithStats(r.output, pattern + "1 special file skipped\n{stats}")) << r.output;

  r = runVorn(dir_.path(), {"-r", "-q", "q.vorn", "tree"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(maskTimes(r.output),
            "Not a regular file, skipping: tree/fifo\n"
            "1 special file skipped\n"
            "Packed 6 files, 7 links and 5 folders (160 bytes) into q.vorn: " +
                sizeOf(dir_ / "q.vorn") + " bytes in T s\n");
  EXPECT_EQ(readFile(dir_ / "q.vorn"), readFile(dir_ / "x.vorn"));

  // The plain format: a name skipped is still a problem, and said.
  const std::vector<std::string> names = {"tree/notes.txt", "missing", "tree/run.sh"};
  std::vector<std::string> args = {"p.vorn"};
  args.insert(args.end(), names.begin(), names.end());
  r = runVorn(dir_.path(), args);
  EXPECT_EQ(r.exitCode, 1);
  args = {"-q", "pq.vorn"};
  args.insert(args.end(), names.begin(), names.end());
  r = runVorn(dir_.path(), args);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(maskTimes(r.output),
            "File not found, skipping: missing\n"
            "Packed 2 files (32 bytes) into pq.vorn: " +
                sizeOf(dir_ / "pq.vorn") + " bytes in T s\n");
  EXPECT_EQ(readFile(dir_ / "pq.vorn"), readFile(dir_ / "p.vorn"));
}

// What a name given stands for, with and without -r.
TEST_F(Recursive, NamesGiven) {
  struct Entry {
    std::string name;
    char type;
  };
  struct Case {
    std::vector<std::string> args;
    std::string firstLines;  // the skips, before any entry's line
    std::vector<Entry> entries;
    int exitCode;
  };
  const std::string notRegular = "Not a regular file, skipping: ";
  const std::vector<Entry> folderA = {{"tree/a", kFolderType},
                                      {"tree/a/b", kFolderType},
                                      {"tree/a/b.txt", kFileType},
                                      {"tree/a/b/deep.txt", kFileType}};
  auto under = [&](const std::string& name) {
    std::vector<Entry> out;
    for (const Entry& e : folderA) out.push_back({name + e.name.substr(6), e.type});
    return out;
  };
  const Case cases[] = {
      {{"tree"}, notRegular + "tree (a folder: -r packs folders whole)\n", {}, 1},
      // A link to a folder is followed without -r, and packed as a link with it: no hint.
      {{"tree/links/to-folder", "tree/notes.txt"},
       notRegular + "tree/links/to-folder\n",
       {{"tree/notes.txt", kFileType}},
       1},
      {{"-r", "tree/links/to-folder", "tree/links/dangling"},
       "",
       {{"tree/links/to-folder", kLinkType}, {"tree/links/dangling", kLinkType}},
       0},
      // A trailing '/' is the folder the link leads to, and is dropped from the names.
      {{"-r", "tree/links/to-folder/"}, "", under("tree/links/to-folder"), 0},
      {{"-r", "tree/a//"}, "", folderA, 0},
      // Named, a special file or a missing name is a failure, as without -r.
      {{"-r", "tree/fifo", "tree/a/b.txt"},
       notRegular + "tree/fifo\n",
       {{"tree/a/b.txt", kFileType}},
       1},
      {{"-r", "missing", "tree/a/b.txt"},
       "File not found, skipping: missing\n",
       {{"tree/a/b.txt", kFileType}},
       1},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const std::string archive = "n" + std::to_string(k++) + ".vorn";
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + (args[0] == "-r" ? 1 : 0), archive);
    const RunResult r = runVorn(dir_.path(), args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
    EXPECT_EQ(r.output.substr(0, c.firstLines.size()), c.firstLines) << r.output;
    if (c.entries.empty()) {
      EXPECT_FALSE(fileExists(dir_ / archive));
      continue;
    }
    const ArchiveHeader h = headerOf(dir_ / archive);
    ASSERT_EQ(h.names.size(), c.entries.size());
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_EQ(h.names[i], c.entries[i].name);
      // Without -r the archive is the plain format's, whose entries are all files.
      EXPECT_EQ(h.info.empty() ? kFileType : h.info[i].type, c.entries[i].type) << h.names[i];
    }
  }
}

// A name with a control byte is refused, with nothing beneath it; a folder that cannot be read is
// kept, without its contents, and said with the system's reason. Either fails the run.
TEST(RecursiveWalk, RefusedNamesAndUnreadableFolders) {
  TempDir dir;
  // Run as a user that file permissions bind, who must be let into the folder.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string t = dir / "t";
  for (const std::string folder : {"", "/bad\001dir", "/locked"})
    ASSERT_EQ(::mkdir((t + folder).c_str(), 0755), 0);
  writeFile(t + "/bad\001dir/inner.txt", "inner");
  writeFile(t + "/locked/secret.txt", "secret");
  writeFile(t + "/ok.txt", "ok");
  writeFile(t + "/tab\there", "tab");
  ASSERT_EQ(::chmod((t + "/locked").c_str(), 0), 0);
  const RunResult r = Child(dir.path(), {"-r", "x.vorn", "t"}, {.unprivileged = true}).finish();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(matchesWithStats(r.output,
                               "Bad file name, skipping: t/bad\\001dir\n"
                               "Cannot read folder, skipping its contents: t/locked: " +
                                   std::string(std::strerror(EACCES)) +
                                   "\n"
                                   "Bad file name, skipping: t/tab\\011here\n"
                                   "t: folder\n"
                                   "t/locked: folder\n"
                                   "t/ok.txt: {stats}{stats}"))
      << r.output;
  const ArchiveHeader h = headerOf(dir / "x.vorn");
  EXPECT_EQ(h.names, (std::vector<std::string>{"t", "t/locked", "t/ok.txt"}));
  ASSERT_EQ(h.info.size(), 3u);
  EXPECT_EQ(modeText(h.info[1].type, h.info[1].mode), "d---------");
}

// A link that changes while the run goes on is said to have, as a file is; a folder whose files
// come and go meanwhile is not.
TEST(RecursiveWalk, LinkChangedWhilePackingFolderNot) {
  TempDir dir;
  const std::string t = dir / "t";
  ASSERT_EQ(::mkdir(t.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((t + "/sub").c_str(), 0755), 0);
  std::string text;
  for (int k = 0; text.size() < (std::size_t{3} << 20); ++k)
    text += "line " + std::to_string(k * 7919 % 100003) + " of a file that takes a while\n";
  writeFile(t + "/big.txt", text);  // seconds of coding, in the block before the link's line
  ASSERT_EQ(::symlink("first", (t + "/link").c_str()), 0);
  Child child(dir.path(), {"-r", "-T1", "x.vorn", "t"});
  ASSERT_TRUE(waitUntil([&] { return isWriting(child.pid(), dir.path(), "x.vorn"); }));
  ASSERT_EQ(::unlink((t + "/link").c_str()), 0);
  ASSERT_EQ(::symlink("second", (t + "/link").c_str()), 0);
  writeFile(t + "/sub/new.txt", "new");
  const RunResult r = child.finish();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(matchesWithStats(r.output,
                               "t: folder\n"
                               "t/big.txt: {stats}"
                               "t/link: {stats}"
                               "Warning: t/link changed while packing, its archived copy "
                               "is damaged\n"
                               "t/sub: folder\n{stats}"))
      << r.output;
}

// Where writing the archive fails, the entries whose bytes were written have their lines, and
// then comes the failure with the system's reason: no line of an entry the failure lost, nor the
// totals line.
TEST(RecursiveWrite, FailedWriteNeverFollowsALineOfAnEntryItLost) {
  TempDir dir;
  std::vector<std::string> names;
  for (const char c : {'a', 'b', 'c', 'd'}) {
    std::string text;
    for (int k = 0; text.size() < 40000; ++k)
      text += "line " + std::to_string(k) + " of file " + c + "\n";
    text.resize(40000);
    names.push_back(std::string(1, c));
    writeFile(dir / names.back(), text);
  }
  std::vector<std::string> args = {"-T1", "--block-size=64K", "ref.vorn"};
  args.insert(args.end(), names.begin(), names.end());
  ASSERT_EQ(runVorn(dir.path(), args).exitCode, 0);
  const ArchiveHeader h = headerOf(dir / "ref.vorn");
  const uint64_t archiveSize = fs::file_size(dir / "ref.vorn");
  const int fd = ::open((dir / "ref.vorn").c_str(), O_RDONLY);
  const uint64_t totals[2] = {160000, 0};
  const BlockWalk walk = walkBlocks(fd, h.length, archiveSize, h.blockSize, totals, nullptr);
  ::close(fd);
  ASSERT_EQ(walk.blocks.size(), 3u);

  args[2] = "x.vorn";
  const std::string cannot =
      "Cannot write archive: x.vorn: " + std::string(std::strerror(EFBIG)) + "\n";
  // Cut into each block, then into the index after the last.
  uint64_t written = 0;  // bytes of the coded run in the blocks before the cut
  for (std::size_t k = 0; k <= walk.blocks.size(); ++k) {
    const uint64_t cut = k < walk.blocks.size() ? walk.blocks[k].dataAt + 10 : archiveSize - 1;
    SCOPED_TRACE(cut);
    std::string pattern;
    for (std::size_t i = 0; i < names.size() && 40000 * (i + 1) <= written; ++i)
      pattern += names[i] + ": {stats}";
    for (const bool quiet : {false, true}) {
      std::vector<std::string> run = args;
      if (quiet) run.insert(run.begin(), "-q");
      const RunResult r = Child(dir.path(), run, {.fileSize = cut}).finish();
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_TRUE(matchesWithStats(r.output, (quiet ? "" : pattern) + cannot)) << r.output;
      EXPECT_FALSE(fileExists(dir / "x.vorn"));
    }
    if (k < walk.blocks.size()) written += walk.blocks[k].frame.rawLength;
  }
}

}  // namespace
}  // namespace vorn::test
