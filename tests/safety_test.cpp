// The program with users' data at stake: names that are not plain files, archives whose names
// lead elsewhere, writes that fail, signals, files that change while they are packed, and damaged
// archives. The built binary runs in temporary folders, under a file size limit or a signal where
// the case needs one, always with a time limit so that a run that blocks fails instead of hanging.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/header.h"
#include "app/safe_path.h"
#include "coder/byte_io.h"
#include "test_util.h"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Stands for one statistics line in the patterns of matchesWithStats.
const std::string kStats = "{stats}";
const char kNoFiles[] = "No files to compress, no archive created.\n";

RunResult run(const std::string& dir, const std::vector<std::string>& args,
              const Limits& limits = {}) {
  Child child(dir, args, limits);
  return child.finish();
}

// A file of `size` zero bytes that takes no room on the disk.
void makeSparse(const std::string& path, off_t size) {
  writeFile(path, "");
  ASSERT_EQ(truncate(path.c_str(), size), 0) << path;
}

TEST(Safety, NamesThatAreNotRegularFiles) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  makeSocket(dir / "sock");
  fs::create_symlink("folder", dir / "folderlink");
  fs::create_symlink("nowhere", dir / "dangling");
  writeFile(dir / "a", "abc");
  fs::create_symlink("a", dir / "alink");  // a symlink to a file packs that file

  // None of them is opened, so the FIFO cannot block the run.
  RunResult r = run(dir.path(), {"x.vorn", "folder", "fifo", "/dev/null", "sock", "folderlink",
                                 "dangling", "a", "alink"});
  EXPECT_EQ(r.exitCode, 1);  // the archive is made, but the skipped names fail the run
  EXPECT_TRUE(matchesWithStats(r.output,
                               "Not a regular file, skipping: folder (a folder: -r packs "
                               "folders whole)\n"
                               "Not a regular file, skipping: fifo\n"
                               "Not a regular file, skipping: /dev/null\n"
                               "Not a regular file, skipping: sock\n"
                               "Not a regular file, skipping: folderlink\n"
                               "File not found, skipping: dangling\n"
                               "a: " +
                                   kStats + "alink: " + kStats + kStats))
      << r.output;
  TempDir out;
  r = run(out.path(), {dir / "x.vorn"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(readFile(out / "alink"), bytesOf("abc"));

  // Alone they leave nothing to pack.
  r = run(dir.path(), {"y.vorn", "fifo", "folder"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output, std::string("Not a regular file, skipping: fifo\n"
                                  "Not a regular file, skipping: folder (a folder: -r packs "
                                  "folders whole)\n") +
                          kNoFiles);
  EXPECT_FALSE(fileExists(dir / "y.vorn"));
}

TEST(Safety, FileTooLarge) {
  TempDir dir;
  // Sparse, so they take no room; the size is decided before anything is read.
  makeSparse(dir / "big", off_t{1} << 31);
  makeSparse(dir / "huge", off_t{1} << 40);
  RunResult r = run(dir.path(), {"x.vorn", "big", "huge"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(
      r.output,
      std::string("File too large, skipping: big\nFile too large, skipping: huge\n") + kNoFiles);
  EXPECT_FALSE(fileExists(dir / "x.vorn"));

  writeFile(dir / "a", "abc");
  r = run(dir.path(), {"x.vorn", "big", "a"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(matchesWithStats(r.output, "File too large, skipping: big\na: " + kStats + kStats))
      << r.output;
}

TEST(Safety, NamesWithControlBytes) {
  struct Case {
    std::string name;
    std::string shown;
  };
  const Case cases[] = {
      {"tab\there", "tab\\011here"},
      {"new\nline", "new\\012line"},
      {"colour\033[31m", "colour\\033[31m"},
      {"\001\037 ~\177", "\\001\\037 ~\177"},  // only bytes below 32 are escaped
      {"cr\r", "cr\\015"},
  };
  TempDir dir;
  writeFile(dir / "a", "abc");
  std::vector<std::string> args = {"x.vorn"};
  std::string expected;
  for (const Case& c : cases) {
    writeFile(dir / c.name, "the file exists");
    args.push_back(c.name);
    expected += "Bad file name, skipping: " + c.shown + "\n";
  }
  args.push_back("a");
  const RunResult r = run(dir.path(), args);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(matchesWithStats(r.output, expected + "a: " + kStats + kStats)) << r.output;
  MemorySource header(readFile(dir / "x.vorn"));
  std::vector<std::string> names;
  std::vector<int64_t> sizes;
  ASSERT_TRUE(readHeader(header, "x.vorn", names, sizes));
  EXPECT_EQ(names, std::vector<std::string>{"a"});

  // Alone, nothing is left to pack.
  const RunResult alone = run(dir.path(), {"y.vorn", "tab\there"});
  EXPECT_EQ(alone.exitCode, 1);
  EXPECT_EQ(alone.output, std::string("Bad file name, skipping: tab\\011here\n") + kNoFiles);
  EXPECT_FALSE(fileExists(dir / "y.vorn"));
}

// Everything under `dir`, as relative paths (symlinks not followed).
std::vector<std::string> treeOf(const std::string& dir) {
  std::vector<std::string> tree;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it)
    tree.push_back(fs::relative(it->path(), dir).string());
  std::sort(tree.begin(), tree.end());
  return tree;
}

// A folder to extract in, beside a folder outside it that extraction must never reach.
struct Layout {
  TempDir root;
  std::string work = root / "work";
  std::string outside = root / "outside";
  Layout() {
    fs::create_directory(work);
    fs::create_directory(outside);
    fs::create_directory(work + "/sub");
    fs::create_directory(work + "/sub/deeper");
    fs::create_symlink("../outside", work + "/link");           // relative, leads out
    fs::create_symlink(outside, work + "/abslink");             // absolute, leads out
    fs::create_symlink("sub", work + "/sublink");               // stays inside
    fs::create_symlink("../../outside", work + "/sub/uplink");  // leads out from below
    writeFile(work + "/file", "a file, not a folder");
  }
};

TEST(Safety, UnsafeEntryNamesAreNotCreated) {
  Layout at;
  writeFile(at.root / "exists", "hello");
  const Bytes hello = bytesOf("hello");
  const std::vector<std::pair<std::string, Bytes>> entries = {
      {"../x", hello},      {at.outside + "/abs", hello},
      {"/x", hello},        {"link/x", hello},
      {"abslink/x", hello}, {"sub/uplink/x", hello},
      {"sub/../x", hello},  {"sub/deeper/../../../x", hello},
      {"..", hello},        {"sub/..", hello},
      {"../exists", hello},  // it opens: compared, read only
      {"sub/x", hello},     {"./sub/deeper/y", hello},
      {"sublink/z", hello},  // a symlink that stays inside is followed
      {"file/x", hello},     // a file is no folder
      {"last", hello},
  };
  writeFile(at.work + "/t.vorn", archiveOf(entries));
  const std::vector<std::string> outsideBefore = treeOf(at.outside);
  const RunResult r = run(at.work, {"t.vorn"});
  EXPECT_EQ(r.exitCode, 1);
  // Absolute names lose their leading '/' (one notice) and are restored beneath, like any other:
  // the first has no folders here, the second becomes work/x. Comparing is confined as well: the
  // folders and "../exists" are neither compared nor read.
  EXPECT_EQ(r.output,
            "Extracting archive t.vorn ...\n"
            "         5 ../x: unsafe path, skipping...\n"
            "Note: leading '/' removed from names, entries are restored beneath the current "
            "folder\n"
            "         5 " +
                at.outside +
                "/abs: cannot create, skipping...\n"
                "         5 /x: extracted\n"
                "         5 link/x: unsafe path, skipping...\n"
                "         5 abslink/x: unsafe path, skipping...\n"
                "         5 sub/uplink/x: unsafe path, skipping...\n"
                "         5 sub/../x: unsafe path, skipping...\n"
                "         5 sub/deeper/../../../x: unsafe path, skipping...\n"
                "         5 ..: unsafe path, skipping...\n"
                "         5 sub/..: unsafe path, skipping...\n"
                "         5 ../exists: unsafe path, skipping...\n"
                "         5 sub/x: extracted\n"
                "         5 ./sub/deeper/y: extracted\n"
                "         5 sublink/z: " +
                (kernelHasOpenat2() ? "extracted\n" : "unsafe path, skipping...\n") +
                "         5 file/x: cannot create (" + std::strerror(ENOTDIR) +
                "), skipping...\n"
                "         5 last: extracted\n"
                "1 entry was not created because its folder does not exist: vorn -p t.vorn "
                "creates the folders\n");
  EXPECT_EQ(treeOf(at.outside), outsideBefore);
  EXPECT_FALSE(fileExists(at.root / "x"));
  EXPECT_FALSE(fileExists("/x"));
  EXPECT_EQ(readFile(at.work + "/x"), hello);
  EXPECT_EQ(readFile(at.root / "exists"), hello);
  EXPECT_EQ(readFile(at.work + "/sub/x"), hello);
  EXPECT_EQ(readFile(at.work + "/sub/deeper/y"), hello);
  if (kernelHasOpenat2()) {
    EXPECT_EQ(readFile(at.work + "/sub/z"), hello);
  }
  EXPECT_EQ(readFile(at.work + "/last"), hello);
}

// The two ways of resolving the folders, called directly, agree on every name but a symlink that
// stays inside, which only the kernel's resolution follows.
TEST(Safety, BothResolutionsKeepBeneath) {
  struct Case {
    std::string name;
    CreateStatus kernel, walk;
  };
  using S = CreateStatus;
  const Case cases[] = {
      {"plain", S::kCreated, S::kCreated},
      {"sub/deeper/f", S::kCreated, S::kCreated},
      {"sub//f2", S::kCreated, S::kCreated},
      {"./sub/./f3", S::kCreated, S::kCreated},
      {"sublink/f4", S::kCreated, S::kUnsafe},
      {"link/f", S::kUnsafe, S::kUnsafe},
      {"abslink/f", S::kUnsafe, S::kUnsafe},
      {"sub/uplink/f", S::kUnsafe, S::kUnsafe},
      {"../f", S::kUnsafe, S::kUnsafe},
      {"sub/../f", S::kUnsafe, S::kUnsafe},
      {"/f", S::kUnsafe, S::kUnsafe},
      {"missing/f", S::kNoFolder, S::kNoFolder},
      {"file/f", S::kCannot, S::kCannot},
      {"file", S::kCannot, S::kCannot},  // exists: never emptied
      {"link", S::kCannot, S::kCannot},  // a symlink as the last part is never followed
      {"sub/", S::kCannot, S::kCannot},
      {"", S::kCannot, S::kCannot},
  };
  for (const Resolution resolution : {Resolution::kKernel, Resolution::kWalk}) {
    Layout at;
    const fs::path home = fs::current_path();
    fs::current_path(at.work);
    for (const Case& c : cases) {
      const bool kernel = resolution == Resolution::kKernel && kernelHasOpenat2();
      const CreateStatus expected = kernel ? c.kernel : c.walk;
      CreatedFile created = createBeneath(c.name, resolution);
      SCOPED_TRACE(c.name + (resolution == Resolution::kKernel ? " (kernel)" : " (walk)"));
      EXPECT_EQ(static_cast<int>(created.status), static_cast<int>(expected));
      EXPECT_EQ(created.fd >= 0, expected == S::kCreated);
      if (created.fd >= 0) close(created.fd);
    }
    fs::current_path(home);
    EXPECT_TRUE(fs::is_empty(at.outside));
    EXPECT_EQ(readFile(at.work + "/file"), bytesOf("a file, not a folder"));
    EXPECT_TRUE(fs::exists(at.work + "/sub/deeper/f"));
  }
}

// Names that exist but do not open for reading are never replaced: a dangling symlink (which is
// not followed either) and a socket, as the archive to create and as files to extract.
TEST(Safety, NamesThatExistButDoNotOpen) {
  TempDir dir;
  writeFile(dir / "a", "abc");
  fs::create_symlink("target.vorn", dir / "dangling.vorn");
  makeSocket(dir / "s.vorn");
  for (const std::string name : {"dangling.vorn", "s.vorn"}) {
    const RunResult r = run(dir.path(), {name, "a"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output, "Cannot create archive: " + name + "\n");
  }
  EXPECT_FALSE(fileExists(dir / "target.vorn"));
  EXPECT_TRUE(fs::is_symlink(dir / "dangling.vorn"));
  EXPECT_TRUE(fs::is_socket(dir / "s.vorn"));

  TempDir out;
  fs::create_symlink("made", out / "dangling");
  makeSocket(out / "sock");
  writeFile(out / "t.vorn", archiveOf({{"dangling", bytesOf("abc")},
                                       {"sock", bytesOf("def")},
                                       {"after", bytesOf("ghi")}}));
  const RunResult r = run(out.path(), {"t.vorn"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output,
            "Extracting archive t.vorn ...\n"
            "         3 dangling: cannot create (" +
                std::string(std::strerror(EEXIST)) +
                "), skipping...\n"
                "         3 sock: not a regular file, skipping...\n"
                "         3 after: extracted\n");
  EXPECT_FALSE(fileExists(out / "made"));
  EXPECT_TRUE(fs::is_socket(out / "sock"));
  EXPECT_EQ(readFile(out / "after"), bytesOf("ghi"));
}

// An entry's line while unpacking: "%10zu NAME: RESULT\n".
std::string entryLine(const std::string& name, std::size_t size, const std::string& result) {
  char field[16];
  std::snprintf(field, sizeof field, "%10zu ", size);
  return field + name + ": " + result + "\n";
}

std::string cannotCreate(int error) {
  return "cannot create (" + std::string(std::strerror(error)) + "), skipping...";
}

// Names that no file can have: past the path limit, with a component past the name limit, or
// naming a folder. Each is refused with the system's reason before anything is made, with -p as
// without it, and leaves nothing.
TEST(Safety, NamesThatCannotBeCreatedMakeNoFolders) {
  std::string pastPathLimit;
  while (pastPathLimit.size() + 1 < PATH_MAX) pastPathLimit += "d/";
  pastPathLimit.resize(PATH_MAX - 1);
  pastPathLimit += "f";
  ASSERT_EQ(pastPathLimit.size(), static_cast<std::size_t>(PATH_MAX));
  struct Case {
    std::string name;
    std::string result;
  };
  const Case cases[] = {
      {pastPathLimit, cannotCreate(ENAMETOOLONG)},
      {"h/" + std::string(NAME_MAX + 1, 'c') + "/x", cannotCreate(ENAMETOOLONG)},
      {"i/j/" + std::string(NAME_MAX + 1, 'c'), cannotCreate(ENAMETOOLONG)},
      {"e/", cannotCreate(EISDIR)},
      {"g/.", cannotCreate(EISDIR)},
      {"ok", "extracted"},
  };
  std::vector<std::pair<std::string, Bytes>> entries;
  std::string expected = "Extracting archive t.vorn ...\n";
  for (const Case& c : cases) {
    entries.push_back({c.name, bytesOf("x")});
    expected += entryLine(c.name, 1, c.result);
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"t.vorn"}, std::vector<std::string>{"-p", "t.vorn"}}) {
    SCOPED_TRACE(args.front());
    TempDir dir;
    writeFile(dir / "t.vorn", archiveOf(entries));
    const RunResult r = run(dir.path(), args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output, expected);
    EXPECT_EQ(treeOf(dir.path()), std::vector<std::string>({"ok", "t.vorn"}));
  }
}

// A folder that is missing beyond a symbolic link (one to nothing, or one to a folder that lacks
// it) is not made with -p either, since -p makes nothing through a link: such an entry says so
// itself, and the closing note counts only the entries whose folders -p would make. A file is
// still created through a link that stays inside.
TEST(Safety, MissingFoldersAndSymbolicLinksOnTheWay) {
  TempDir root;
  const std::string work = root / "work", outside = root / "outside";
  fs::create_directories(work + "/real");
  fs::create_directory(outside);
  fs::create_symlink("real", work + "/inlink");
  fs::create_symlink("nowhere", work + "/dangling");
  fs::create_symlink("../outside", work + "/outlink");
  const Bytes hello = bytesOf("hello");
  writeFile(work + "/t.vorn", archiveOf({{"inlink/x", hello},
                                         {"inlink/new/x", hello},
                                         {"dangling/x", hello},
                                         {"nofolder/x", hello},
                                         {"outlink/x", hello}}));
  // Without openat2, the walk that resolves names refuses every link.
  const bool follows = kernelHasOpenat2();
  const auto throughLink = [follows](const std::string& result) {
    return follows ? result : std::string("unsafe path, skipping...");
  };
  const auto beyond = [&](const std::string& link) {
    return throughLink("cannot create (its folder is missing beyond the symbolic link " + link +
                       "), skipping...");
  };
  RunResult r = run(work, {"t.vorn"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output, "Extracting archive t.vorn ...\n" +
                          entryLine("inlink/x", 5, throughLink("extracted")) +
                          entryLine("inlink/new/x", 5, beyond("inlink")) +
                          entryLine("dangling/x", 5, beyond("dangling")) +
                          entryLine("nofolder/x", 5, "cannot create, skipping...") +
                          entryLine("outlink/x", 5, "unsafe path, skipping...") +
                          "1 entry was not created because its folder does not exist: vorn -p "
                          "t.vorn creates the folders\n");
  r = run(work, {"-p", "t.vorn"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output, "Extracting archive t.vorn ...\n" +
                          entryLine("inlink/x", 5, throughLink("identical")) +
                          entryLine("inlink/new/x", 5, beyond("inlink")) +
                          entryLine("dangling/x", 5, beyond("dangling")) +
                          entryLine("nofolder/x", 5, "extracted") +
                          entryLine("outlink/x", 5, "unsafe path, skipping..."));
  EXPECT_EQ(readFile(work + "/nofolder/x"), hello);
  EXPECT_EQ(treeOf(work + "/real"),
            follows ? std::vector<std::string>{"x"} : std::vector<std::string>{});
  EXPECT_FALSE(fileExists(work + "/nowhere"));
  EXPECT_TRUE(fs::is_empty(outside));
}

// The folders -p made for an entry that is then not created are removed again, and only those:
// a folder made unwritable by the umask lets neither the next folder nor the file be made there.
TEST(Safety, FoldersMadeForAnEntryNotCreatedAreRemoved) {
  TempDir dir;
  // Run as a user that file permissions bind, who must be let into the folder.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((dir / "sub").c_str(), 0777), 0);
  const Bytes hello = bytesOf("hello");
  writeFile(dir / "t.vorn",
            archiveOf({{"a/x", hello}, {"b/c/x", hello}, {"sub/d/e/x", hello}, {"ok", hello}}));
  // Folders made r-x for their owner only.
  const mode_t mask = ::umask(0277);
  Child child(dir.path(), {"-p", "t.vorn"}, {.unprivileged = true});
  ::umask(mask);
  const RunResult r = child.finish();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output,
            "Extracting archive t.vorn ...\n" + entryLine("a/x", 5, cannotCreate(EACCES)) +
                entryLine("b/c/x", 5, cannotCreate(EACCES)) +
                entryLine("sub/d/e/x", 5, cannotCreate(EACCES)) + entryLine("ok", 5, "extracted"));
  EXPECT_EQ(treeOf(dir.path()), std::vector<std::string>({"ok", "sub", "t.vorn"}));
}

// Runs the built vorn in `dir` as `sh -c 'SETUP; exec vorn ARGS...'`, with only the standard
// descriptors open, so that a limit the shell sets (ulimit -n) binds the program from its start.
RunResult runAfter(const std::string& setup, const std::string& dir,
                   const std::vector<std::string>& args) {
  TempDir io;
  const std::string outPath = io / "stdout", errPath = io / "stderr";
  std::vector<std::string> words = {"sh", "-c", setup + "; exec \"$0\" \"$@\"", VORN_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || chdir(dir.c_str()) != 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    execv("/bin/sh", argv.data());
    _exit(127);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the run did not end within 60 s";
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  RunResult r;
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const Bytes out = readFile(outPath), err = readFile(errPath);
  r.output.assign(out.begin(), out.end());
  r.errors.assign(err.begin(), err.end());
  return r;
}

// Too few descriptors to create a file: the line names the cause, and -p leaves no folder made
// for it. Tried at each limit from the lowest until the entry is extracted, since how many the
// program holds before it reaches the entry is its own affair.
TEST(Safety, TooManyOpenFilesIsSaid) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own (a pipe to probe memory), "
                  "so at a limit this low it fails before the program can";
#endif
  TempDir archive;
  writeFile(archive / "t.vorn", archiveOf({{"f/g/x", bytesOf("hello")}}));
  const std::string refused = entryLine("f/g/x", 5, cannotCreate(EMFILE));
  bool said = false, extracted = false;
  for (int limit = 3; limit <= 64 && !extracted; ++limit) {
    SCOPED_TRACE(limit);
    TempDir dir;
    const RunResult r =
        runAfter("ulimit -n " + std::to_string(limit), dir.path(), {"-p", archive / "t.vorn"});
    if (r.output.find(" f/g/x: ") == std::string::npos) continue;  // stopped before the entry
    extracted = r.output.find(entryLine("f/g/x", 5, "extracted")) != std::string::npos;
    if (extracted) {
      EXPECT_EQ(readFile(dir / "f/g/x"), bytesOf("hello"));
      continue;
    }
    EXPECT_NE(r.output.find(refused), std::string::npos) << r.output;
    EXPECT_TRUE(fs::is_empty(dir.path()));
    said = true;
  }
  EXPECT_TRUE(said);
  EXPECT_TRUE(extracted);
}

// Existing names that are no plain file are neither compared nor replaced, and a FIFO is never
// opened for reading, so it cannot wait for a writer.
TEST(Safety, FifoAndFolderAtAnEntryName) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  writeFile(
      dir / "t.vorn",
      archiveOf({{"fifo", bytesOf("abc")}, {"folder", bytesOf("def")}, {"after", bytesOf("ghi")}}));
  const RunResult r = run(dir.path(), {"t.vorn"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output,
            "Extracting archive t.vorn ...\n"
            "         3 fifo: not a regular file, skipping...\n"
            "         3 folder: not a regular file, skipping...\n"
            "         3 after: extracted\n");
  EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
  EXPECT_EQ(readFile(dir / "after"), bytesOf("ghi"));
}

TEST(Safety, ArchiveThatCannotBeWrittenIsRemoved) {
  TempDir dir;
  const Bytes big = randomBytes(20000, 4);
  writeFile(dir / "big", big);
  writeFile(dir / "small", "small");
  ASSERT_EQ(run(dir.path(), {"ref.vorn", "big", "small"}).exitCode, 0);
  const Bytes reference = readFile(dir / "ref.vorn");
  const rlim_t length = reference.size();

  // The limit cuts into the first entry: noticed at its end, before its line and before the next
  // one is packed; the message gives the system's reason.
  const std::string cannot = "Cannot write archive: x.vorn: " + std::string(strerror(EFBIG)) + "\n";
  RunResult r = run(dir.path(), {"x.vorn", "big", "small"}, {.fileSize = 4096});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output, "big: " + cannot);
  EXPECT_FALSE(fileExists(dir / "x.vorn"));

  // Only the final byte, written when the archive is closed, is past the limit: no totals line.
  r = run(dir.path(), {"x.vorn", "big", "small"}, {.fileSize = length - 1});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(matchesWithStats(r.output, "big: " + kStats + "small: " + kStats + cannot))
      << r.output;
  EXPECT_FALSE(fileExists(dir / "x.vorn"));

  // Exactly at the limit everything fits.
  r = run(dir.path(), {"x.vorn", "big", "small"}, {.fileSize = length});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(readFile(dir / "x.vorn"), reference);
}

TEST(Safety, ExtractedFileThatCannotBeWrittenIsRemoved) {
  TempDir dir;
  const Bytes big = randomBytes(20000, 5);
  writeFile(dir / "t.vorn", archiveOf({{"big", big}, {"small", bytesOf("small")}}));

  RunResult r = run(dir.path(), {"t.vorn"}, {.fileSize = 8192});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output,
            "Extracting archive t.vorn ...\n"
            "     20000 big: cannot write (File too large), removed\n"
            "         5 small: extracted\n");
  EXPECT_FALSE(fileExists(dir / "big"));
  EXPECT_EQ(readFile(dir / "small"), bytesOf("small"));

  fs::remove(dir / "small");
  r = run(dir.path(), {"t.vorn"}, {.fileSize = big.size()});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(readFile(dir / "big"), big);
}

// The built vorn run in `dir` on `archive` under `ulimit -n limit`, through a pipe (`cat archive |
// vorn /dev/stdin`) or not. The shell closes descriptors 3 to 9 first, so that the limit leaves
// the program the same descriptors whatever the test process holds open.
RunResult runWithDescriptorLimit(const std::string& dir, int limit, const std::string& archive,
                                 bool piped) {
  TempDir io;
  const std::string vorn = std::string("'") + VORN_BINARY + "'";
  const std::string command =
      "cd '" + dir + "' && exec 3<&- 4<&- 5<&- 6<&- 7<&- 8<&- 9<&- && " +
      (piped ? "cat '" + archive + "' | " : "") + "sh -c 'ulimit -n " + std::to_string(limit) +
      " && exec \"$0\" \"$1\"' " + vorn + " " + (piped ? "/dev/stdin" : "'" + archive + "'") +
      (piped ? "" : " < /dev/null") + " > '" + (io / "out") + "' 2> '" + (io / "err") + "'";
  const int status = std::system(command.c_str());
  RunResult r;
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const Bytes out = readFile(io / "out"), err = readFile(io / "err");
  r.output.assign(out.begin(), out.end());
  r.errors.assign(err.begin(), err.end());
  return r;
}

// Read with no trailer to vouch for them, entries wait until later decoding shows them whole; a
// thousand one-byte entries of one byte value all wait at once, and none may hold a descriptor
// meanwhile. When a file cannot be created, the line says why.
TEST(Safety, DescriptorLimit) {
  TempDir src;
  std::vector<std::pair<std::string, Bytes>> tiny;
  std::vector<std::string> args = {"packed.vorn"};
  for (int i = 0; i < 1000; ++i) {
    tiny.emplace_back("f" + std::to_string(i), bytesOf("a"));
    writeFile(src / tiny.back().first, "a");
    args.push_back(tiny.back().first);
  }
  ASSERT_EQ(run(src.path(), args).exitCode, 0);
  writeFile(src / "bare.vorn", archiveOf(tiny));
  std::string allExtracted = "Extracting archive /dev/stdin ...\n";
  for (const auto& [name, bytes] : tiny) allExtracted += "         1 " + name + ": extracted\n";
  for (const char* archive : {"packed.vorn", "bare.vorn"}) {
    SCOPED_TRACE(archive);
    TempDir out;
    const RunResult r = runWithDescriptorLimit(out.path(), 64, src / archive, true);
    EXPECT_EQ(r.exitCode, 0) << r.errors;
    EXPECT_EQ(r.output, allExtracted);
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(out.path())) {
      EXPECT_EQ(readFile(e.path()), bytesOf("a")) << e.path();
      ++files;
    }
    EXPECT_EQ(files, tiny.size());  // and no temporary file beside them
  }

#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime needs descriptors of its own: without one to spare, the undefined
  // behaviour check of a virtual call cannot look at memory and reports a false invalid vptr.
  GTEST_SKIP() << "the sanitizers need descriptors that the limit below leaves none of";
#endif
  // Descriptors 0 to 2 and the archive's leave none for the file to be created with.
  TempDir out;
  writeFile(out / "t.vorn", archiveOf({{"h", bytesOf("hello")}}));
  const RunResult r = runWithDescriptorLimit(out.path(), 4, "t.vorn", false);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output, "Extracting archive t.vorn ...\n         5 h: cannot create (" +
                          std::string(strerror(EMFILE)) + "), skipping...\n");
  EXPECT_FALSE(fileExists(out / "h"));
}

// Too little memory for the coder's tables: the message, exit code 1, and no archive left behind.
TEST(Safety, OutOfMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs far more address space than the limit leaves";
#endif
  const Limits small = {.addressSpace = rlim_t{40} << 20};  // the tables alone need 49 MiB
  TempDir dir;
  writeFile(dir / "a", "abc");
  RunResult r = run(dir.path(), {"x.vorn", "a"}, small);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output, "Out of memory\n");
  EXPECT_FALSE(fileExists(dir / "x.vorn"));

  ASSERT_EQ(run(dir.path(), {"x.vorn", "a"}).exitCode, 0);
  TempDir out;
  r = run(out.path(), {dir / "x.vorn"}, small);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output, "Extracting archive " + (dir / "x.vorn") + " ...\nOut of memory\n");
  EXPECT_FALSE(fileExists(out / "a"));
}

// Where new files are unnamed, nothing needs removing; where they have temporary names (forced
// here, as on a file system without O_TMPFILE), the handler removes them.
TEST(Safety, SignalDuringPackingRemovesTheArchive) {
  TempDir dir;
  makeSparse(dir / "zeros", off_t{1} << 30);  // minutes of packing: every run is cut short
  for (const auto& [sig, named] : {std::pair{SIGINT, false},
                                   {SIGTERM, false},
                                   {SIGHUP, false},
                                   {SIGINT, true},
                                   {SIGTERM, true},
                                   {SIGHUP, true}}) {
    SCOPED_TRACE(std::string(strsignal(sig)) + (named ? ", temporary names" : ""));
    Child child(dir.path(), {"x.vorn", "zeros"}, {.namedFiles = named});
    ASSERT_TRUE(waitUntil([&] { return isWriting(child.pid(), dir.path(), "x.vorn"); }));
    std::this_thread::sleep_for(100ms);  // well into the coding
    ASSERT_TRUE(child.running());
    EXPECT_FALSE(fileExists(dir / "x.vorn"));  // the real name only once complete
    kill(child.pid(), sig);
    const RunResult r = child.finish(60s);
    EXPECT_EQ(r.exitCode, 128 + sig);
    EXPECT_FALSE(fileExists(dir / "x.vorn"));
    EXPECT_FALSE(hasPartial(dir.path(), "x.vorn"));
  }

  // A hangup that was ignored when the program started stays ignored.
  Child child(dir.path(), {"x.vorn", "zeros"}, {.ignoreHangup = true});
  ASSERT_TRUE(waitUntil([&] { return isWriting(child.pid(), dir.path(), "x.vorn"); }));
  kill(child.pid(), SIGHUP);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(child.running());
  kill(child.pid(), SIGINT);
  EXPECT_EQ(child.finish(60s).exitCode, 128 + SIGINT);
  EXPECT_FALSE(fileExists(dir / "x.vorn"));
  EXPECT_FALSE(hasPartial(dir.path(), "x.vorn"));
}

TEST(Safety, SignalDuringExtractionRemovesTheFile) {
  TempDir dir;
  // A stream of zero bytes decodes to zero bytes, and narrows the interval so slowly that the
  // largest entry there can be is far from done when the signal comes.
  MemorySink header;
  writeHeader(header, {"first", "long"}, {0, 2147483647});
  Bytes archive = header.bytes();
  archive.resize(archive.size() + 65536, 0);
  writeFile(dir / "t.vorn", archive);

  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "temporary names" : "unnamed where possible");
    Child child(dir.path(), {"t.vorn"}, {.namedFiles = named});
    ASSERT_TRUE(waitUntil([&] { return isWriting(child.pid(), dir.path(), "long"); }));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(child.running());
    EXPECT_FALSE(fileExists(dir / "long"));
    kill(child.pid(), SIGINT);
    const RunResult r = child.finish(60s);
    EXPECT_EQ(r.exitCode, 128 + SIGINT);
    EXPECT_FALSE(fileExists(dir / "long"));
    EXPECT_FALSE(hasPartial(dir.path(), "long"));
    EXPECT_TRUE(fileExists(dir / "first"));  // finished files stay
    fs::remove(dir / "first");
  }
}

// Standard output that goes nowhere ends the run, as it always did, but takes the incomplete
// archive with it. Enough output for the first flush to come in the middle of the packing.
TEST(Safety, LostOutputPipeRemovesTheArchive) {
  TempDir dir;
  std::vector<std::string> args = {"x.vorn"};
  for (int i = 0; i < 300; ++i) {
    const std::string name = "file" + std::to_string(i);
    writeFile(dir / name, "abc");
    args.push_back(name);
  }
  const RunResult r = run(dir.path(), args, {.outputToGonePipe = true});
  EXPECT_EQ(r.exitCode, 128 + SIGPIPE);
  EXPECT_FALSE(fileExists(dir / "x.vorn"));
}

// Files change between the taking of their sizes and their packing. The program is stopped while
// it packs the first, long entry, so the others are changed before they are opened again; the
// long one is rewritten in place meanwhile, its size unchanged, which only its times show.
TEST(Safety, FilesChangedWhilePacking) {
  TempDir dir;
  const std::string pad = fs::canonical(dir.path()).string() + "/pad";
  makeSparse(pad, off_t{1} << 21);
  const Bytes ten = bytesOf("0123456789");
  for (const char* name : {"shrinks", "grows", "gone", "same"}) writeFile(dir / name, ten);

  Child child(dir.path(), {"x.vorn", "pad", "shrinks", "grows", "gone", "same"});
  // The archive exists once every size is taken; then the pad is opened again to be packed.
  ASSERT_TRUE(waitUntil(
      [&] { return isWriting(child.pid(), dir.path(), "x.vorn") && hasOpen(child.pid(), pad); }));
  kill(child.pid(), SIGSTOP);
  const bool stoppedInPad = hasOpen(child.pid(), pad);
  if (stoppedInPad) {
    const int fd = ::open(pad.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "x", 1, 0), 1);
    ::close(fd);
    writeFile(dir / "shrinks", "01234");
    writeFile(dir / "grows", "0123456789abc");
    fs::remove(dir / "gone");
  }
  kill(child.pid(), SIGCONT);
  ASSERT_TRUE(stoppedInPad) << "the pad was done before the program could be stopped";
  const RunResult r = child.finish();
  EXPECT_EQ(r.exitCode, 1);
  const std::string damaged = " changed while packing, its archived copy is damaged\n";
  // What could not be opened again gets no statistics line.
  EXPECT_TRUE(matchesWithStats(
      r.output, "pad: " + kStats + "Warning: pad" + damaged + "shrinks: " + kStats +
                    "Warning: shrinks" + damaged + "grows: " + kStats + "Warning: grows" + damaged +
                    "gone: Warning: gone" + damaged + "same: " + kStats + kStats))
      << r.output;

  // The archive still decodes: a missing byte was coded as 255, a lost file as zeros.
  TempDir out;
  const RunResult unpacked = run(out.path(), {dir / "x.vorn"});
  EXPECT_EQ(unpacked.exitCode, 0) << unpacked.output;
  EXPECT_EQ(readFile(out / "shrinks"), bytesOf("01234\xff\xff\xff\xff\xff"));
  EXPECT_EQ(readFile(out / "grows"), ten);
  EXPECT_EQ(readFile(out / "gone"), Bytes(10, 0));
  EXPECT_EQ(readFile(out / "same"), ten);
  EXPECT_EQ(readFile(out / "pad").size(), std::size_t{1} << 21);
}

// The archive cut at every length, then with each byte changed by each of `flips` in turn.
std::vector<Bytes> damagedCopies(const Bytes& archive, const std::vector<uint8_t>& flips) {
  std::vector<Bytes> damaged;
  for (std::size_t n = 0; n < archive.size(); ++n)
    damaged.emplace_back(archive.begin(), archive.begin() + n);
  for (std::size_t i = 0; i < archive.size(); ++i) {
    for (const uint8_t flip : flips) {
      Bytes changed = archive;
      changed[i] ^= flip;
      damaged.push_back(changed);
    }
  }
  return damaged;
}

// Every truncation and many single-byte changes of a small archive: the program never crashes or
// hangs; it decodes wrong bytes, reports differences, or stops with a message.
TEST(Safety, DamagedArchivesNeverCrash) {
  const Bytes archive = archiveOf(
      {{"a", bytesOf("hello hello hello, world\n")}, {"b", randomBytes(40, 6)}, {"c", {}}});
  const std::vector<Bytes> damaged = damagedCopies(archive, {0x01, 0x80, 0xFF});
  for (std::size_t k = 0; k < damaged.size(); ++k) {
    TempDir dir;
    writeFile(dir / "t.vorn", damaged[k]);
    const RunResult r = run(dir.path(), {"t.vorn"});
    EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 1) << "case " << k << ": " << r.exitCode;
    EXPECT_EQ(r.errors, "") << "case " << k;
    EXPECT_EQ(r.output.rfind("Extracting archive t.vorn ...\n", 0), 0u) << "case " << k;
  }
}

// The same for a block archive, cut at every length and with every byte flipped: no run crashes,
// and no file is left under its name with other bytes than its own, whatever the damage hits (a
// name, a size, a mode, a frame, the data, the index).
TEST(Safety, DamagedBlockArchivesNeverCrashNorLeaveWrongFiles) {
  const std::vector<std::pair<std::string, Bytes>> entries = {
      {"a", bytesOf("hello hello hello, world\n")},
      {"b", randomBytes(40, 6)},
      {"c", {}},
      {"d", bytesOf("hello hello hello, world\n")}};  // a copy of a
  const std::vector<Bytes> damaged = damagedCopies(blockArchiveOf(entries), {0x01, 0x80});
  for (std::size_t k = 0; k < damaged.size(); ++k) {
    TempDir dir;
    writeFile(dir / "t.vorn", damaged[k]);
    const RunResult r = run(dir.path(), {"-T1", "t.vorn"});
    EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 1) << "case " << k << ": " << r.exitCode;
    EXPECT_EQ(r.errors, "") << "case " << k;
    for (const auto& [name, bytes] : entries) {
      if (fileExists(dir / name)) {
        EXPECT_EQ(readFile(dir / name), bytes) << "case " << k << " " << name << "\n" << r.output;
      }
    }
  }
}

}  // namespace
}  // namespace vorn::test
