// Reading and creating files beneath the current folder, called directly: which names may be
// opened for comparing, and how an extracted file takes its name without replacing anything.
#include "app/safe_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <filesystem>
#include <set>

#include "test_util.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::fileExists;
using test::kernelHasOpenat2;
using test::makeSocket;
using test::readFile;
using test::TempDir;
using test::writeFile;

std::string readAll(int fd) {
  std::string text;
  char buffer[256];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// A working folder beside an outside one, with symlinks that stay inside and ones that lead out;
// the test runs with the working folder as the current one.
class SafePath : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(work);
    fs::create_directory(outside);
    fs::create_directory(work + "/sub");
    writeFile(work + "/file", "top");
    writeFile(work + "/sub/inner", "inner");
    writeFile(outside + "/secret", "secret");
    ASSERT_EQ(mkfifo((work + "/fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/null", work + "/nulllink");
    fs::create_symlink("sub/inner", work + "/innerlink");
    fs::create_symlink("sub", work + "/sublink");
    fs::create_symlink("../outside", work + "/outlink");
    fs::create_symlink(outside + "/secret", work + "/secretlink");
    fs::create_symlink("nowhere", work + "/dangling");
    home = fs::current_path();
    fs::current_path(work);
    // The tests of temporary names see them as a file system without O_TMPFILE has them.
    allowUnnamedFiles(false);
  }
  void TearDown() override {
    allowUnnamedFiles(true);
    fs::current_path(home);
  }

  TempDir root;
  std::string work = root / "work";
  std::string outside = root / "outside";
  fs::path home;
};

TEST_F(SafePath, OpenBeneathForComparing) {
  struct Case {
    std::string name;
    OpenStatus kernel, walk;
    std::string contents;  // of an opened file
  };
  using S = OpenStatus;
  const Case cases[] = {
      {"file", S::kOpened, S::kOpened, "top"},
      {"sub/inner", S::kOpened, S::kOpened, "inner"},
      {"./sub//inner", S::kOpened, S::kOpened, "inner"},
      {"missing", S::kMissing, S::kMissing, ""},
      {"nodir/file", S::kMissing, S::kMissing, ""},
      {"sub", S::kNotRegular, S::kNotRegular, ""},
      {"fifo", S::kNotRegular, S::kNotRegular, ""},  // must not wait for a writer
      {"nulllink", S::kUnsafe, S::kUnsafe, ""},      // a device, reached only by leading out
      {"secretlink", S::kUnsafe, S::kUnsafe, ""},
      {"outlink/secret", S::kUnsafe, S::kUnsafe, ""},
      {"innerlink", S::kOpened, S::kUnsafe, "inner"},
      {"sublink/inner", S::kOpened, S::kUnsafe, "inner"},
      {"sublink", S::kNotRegular, S::kUnsafe, ""},
      {"dangling", S::kMissing, S::kUnsafe, ""},
      {"../work/file", S::kUnsafe, S::kUnsafe, ""},
      {"sub/../file", S::kUnsafe, S::kUnsafe, ""},
      {"/etc/passwd", S::kUnsafe, S::kUnsafe, ""},
      {"file/x", S::kCannot, S::kCannot, ""},
      {"sub/", S::kCannot, S::kCannot, ""},
      {"", S::kCannot, S::kCannot, ""},
  };
  // A FIFO opened for reading by mistake would block: the alarm ends the test program instead.
  alarm(20);
  for (const Resolution resolution : {Resolution::kKernel, Resolution::kWalk}) {
    const bool kernel = resolution == Resolution::kKernel && kernelHasOpenat2();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (resolution == Resolution::kKernel ? " (kernel)" : " (walk)"));
      const OpenStatus expected = kernel ? c.kernel : c.walk;
      const OpenedFile opened = openBeneath(c.name, resolution);
      EXPECT_EQ(static_cast<int>(opened.status), static_cast<int>(expected));
      EXPECT_EQ(opened.fd >= 0, expected == S::kOpened);
      if (opened.fd >= 0) {
        EXPECT_EQ(readAll(opened.fd), c.contents);
        close(opened.fd);
      }
    }
  }
  alarm(0);
}

// A file that cannot be read is kCannot, not kMissing (which would have it extracted over).
TEST_F(SafePath, OpenBeneathUnreadable) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  chmod("file", 0);
  EXPECT_EQ(static_cast<int>(openBeneath("file").status), static_cast<int>(OpenStatus::kCannot));
  chmod("file", 0600);
}

TEST_F(SafePath, OpenBeneathSocketIsNotRegular) {
  ASSERT_NO_FATAL_FAILURE(makeSocket("sock"));  // relative to the current folder
  for (const Resolution resolution : {Resolution::kKernel, Resolution::kWalk})
    EXPECT_EQ(static_cast<int>(openBeneath("sock", resolution).status),
              static_cast<int>(OpenStatus::kNotRegular));
}

using Commit = CommitStatus (*)(int, const std::string&, const std::string&);
const std::pair<const char*, Commit> kCommits[] = {
    {"rename", [](int dir, const std::string& temp,
                  const std::string& base) { return commitNoReplace(dir, temp, base); }},
    {"link", commitByLink}};

// The real name appears only at the commit; until then the file is under "<base>.vorn-partial-"
// and six letters or digits beside it.
TEST_F(SafePath, TempFileTakesItsNameAtCommit) {
  for (const auto& [how, commit] : kCommits) {
    SCOPED_TRACE(how);
    const std::string name = std::string("sub/out-") + how;
    CreatedFile created;
    created = createTempBeneath(name);  // assigned, and moved below, as a caller keeping it does
    ASSERT_EQ(static_cast<int>(created.status), static_cast<int>(CreateStatus::kCreated));
    ASSERT_GE(created.fd, 0);
    const std::string base = std::string("out-") + how;
    EXPECT_EQ(created.base, base);
    const std::string prefix = base + ".vorn-partial-";
    ASSERT_EQ(created.tempBase.size(), prefix.size() + 6);
    EXPECT_EQ(created.tempBase.substr(0, prefix.size()), prefix);
    for (char ch : created.tempBase.substr(prefix.size()))
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << created.tempBase;
    EXPECT_EQ(write(created.fd, "data", 4), 4);
    close(created.fd);
    EXPECT_FALSE(fileExists(name));
    EXPECT_EQ(readFile("sub/" + created.tempBase), test::Bytes({'d', 'a', 't', 'a'}));

    const CreatedFile kept(std::move(created));
    EXPECT_EQ(static_cast<int>(commit(kept.dirFd(), kept.tempBase, kept.base)),
              static_cast<int>(CommitStatus::kDone));
    EXPECT_EQ(readFile(name), test::Bytes({'d', 'a', 't', 'a'}));
    EXPECT_FALSE(fileExists("sub/" + kept.tempBase));
  }
}

// Where the file system has O_TMPFILE, the file has no name at all until the commit links it to
// its own, never over something there; uncommitted, it leaves nothing behind.
TEST_F(SafePath, UnnamedFileTakesItsNameAtCommit) {
  allowUnnamedFiles(true);
  const int probe = open("sub", O_TMPFILE | O_WRONLY, 0600);
  if (probe < 0) GTEST_SKIP() << "no O_TMPFILE here";
  close(probe);
  const std::set<std::string> before = namesIn("sub");
  {
    CreatedFile created = createTempBeneath("sub/unnamed");
    ASSERT_EQ(static_cast<int>(created.status), static_cast<int>(CreateStatus::kCreated));
    EXPECT_EQ(created.tempBase, "");
    ASSERT_GE(created.linkFd, 0);
    EXPECT_EQ(write(created.fd, "data", 4), 4);
    close(created.fd);
    EXPECT_EQ(namesIn("sub"), before);
    writeFile("sub/taken", "theirs");
    EXPECT_EQ(static_cast<int>(commitNoReplace(created.dirFd(), "", "taken", created.linkFd)),
              static_cast<int>(CommitStatus::kExists));
    EXPECT_EQ(readFile("sub/taken"), test::Bytes({'t', 'h', 'e', 'i', 'r', 's'}));
    EXPECT_EQ(static_cast<int>(commitNoReplace(created.dirFd(), "", created.base, created.linkFd)),
              static_cast<int>(CommitStatus::kDone));
    EXPECT_EQ(readFile("sub/unnamed"), test::Bytes({'d', 'a', 't', 'a'}));
  }
  {
    CreatedFile dropped = createTempBeneath("sub/dropped");
    ASSERT_GE(dropped.fd, 0);
    EXPECT_EQ(write(dropped.fd, "data", 4), 4);
    close(dropped.fd);
  }
  std::set<std::string> after = before;
  after.insert({"taken", "unnamed"});
  EXPECT_EQ(namesIn("sub"), after);
}

// Something that appears at the real name while the file is written stays as it is; the
// temporary file stays for the caller to remove.
TEST_F(SafePath, CommitNeverReplaces) {
  for (const auto& [how, commit] : kCommits) {
    SCOPED_TRACE(how);
    const std::string name = std::string("late-") + how;
    CreatedFile created = createTempBeneath(name);
    ASSERT_GE(created.fd, 0);
    close(created.fd);
    writeFile(name, "theirs");
    EXPECT_EQ(static_cast<int>(commit(created.dirFd(), created.tempBase, created.base)),
              static_cast<int>(CommitStatus::kExists));
    EXPECT_EQ(readFile(name), test::Bytes({'t', 'h', 'e', 'i', 'r', 's'}));
    EXPECT_TRUE(fileExists(created.tempBase));
    // A dangling symlink counts as something there too, and is not followed.
    const std::string linked = std::string("linked-") + how;
    fs::create_symlink("target-" + std::string(how), linked);
    EXPECT_EQ(static_cast<int>(commit(created.dirFd(), created.tempBase, linked)),
              static_cast<int>(CommitStatus::kExists));
    EXPECT_FALSE(fileExists("target-" + std::string(how)));
    EXPECT_EQ(unlink(created.tempBase.c_str()), 0);
  }
  // Nothing to commit: neither way claims success.
  for (const auto& [how, commit] : kCommits)
    EXPECT_EQ(static_cast<int>(commit(AT_FDCWD, "no-such-temp", std::string("x-") + how)),
              static_cast<int>(CommitStatus::kFailed))
        << how;
}

// Creation is refused where createBeneath's would be, and nothing is created then.
TEST_F(SafePath, CreateTempBeneathRefuses) {
  struct Case {
    std::string name;
    CreateStatus kernel, walk;
  };
  using S = CreateStatus;
  const Case cases[] = {
      {"file", S::kCannot, S::kCannot},           // exists
      {"dangling", S::kCannot, S::kCannot},       // a symlink, even to nothing
      {"sub", S::kCannot, S::kCannot},            // a folder
      {"fifo", S::kCannot, S::kCannot},           // not opened, so no wait either
      {"nodir/f", S::kNoFolder, S::kNoFolder},    // folders are not made
      {"nodir/deeper/f", S::kNoFolder, S::kNoFolder},
      {"file/f", S::kCannot, S::kCannot},         // a file as a folder
      {"sub/", S::kCannot, S::kCannot},           // names no file
      {"", S::kCannot, S::kCannot},               // names nothing
      {"outlink/f", S::kUnsafe, S::kUnsafe},      // a symlinked folder leading out
      {"../outside/f", S::kUnsafe, S::kUnsafe},   // "..", leading out
      {"sub/../f", S::kUnsafe, S::kUnsafe},       // "..", even where it stays inside
      {"/f", S::kUnsafe, S::kUnsafe},             // absolute
      {"sublink/made", S::kCreated, S::kUnsafe},  // a symlinked folder staying inside
  };
  const std::set<std::string> before = namesIn("."), subBefore = namesIn("sub");
  for (const Resolution resolution : {Resolution::kKernel, Resolution::kWalk}) {
    const bool kernel = resolution == Resolution::kKernel && kernelHasOpenat2();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (resolution == Resolution::kKernel ? " (kernel)" : " (walk)"));
      const CreateStatus expected = kernel ? c.kernel : c.walk;
      CreatedFile created = createTempBeneath(c.name, resolution);
      EXPECT_EQ(static_cast<int>(created.status), static_cast<int>(expected));
      EXPECT_EQ(created.fd >= 0, expected == S::kCreated);
      if (created.fd >= 0) {
        close(created.fd);
        EXPECT_EQ(unlinkat(created.dirFd(), created.tempBase.c_str(), 0), 0);
      }
    }
  }
  EXPECT_EQ(namesIn("."), before);
  EXPECT_EQ(namesIn("sub"), subBefore);
  EXPECT_EQ(namesIn(outside), std::set<std::string>({"secret"}));
}

// Created with 0666 less the umask, like any new file; two temporary names never clash.
TEST_F(SafePath, TempFileModeAndNames) {
  const mode_t old = umask(027);
  std::string first, second;
  const int a = createTempFile(AT_FDCWD, "same", &first);
  const int b = createTempFile(AT_FDCWD, "same", &second);
  umask(old);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_NE(first, second);
  struct stat st {};
  ASSERT_EQ(fstat(a, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  close(a);
  close(b);
}

// The archive's own name: a path taken from the current folder, its folder from openParentFolder.
TEST_F(SafePath, TempFileByPath) {
  std::string temp;
  const int fd = createTempFile(AT_FDCWD, "sub/arc.vorn", &temp);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(temp.substr(0, 26), "sub/arc.vorn.vorn-partial-");
  EXPECT_TRUE(fileExists(temp));
  EXPECT_EQ(static_cast<int>(commitNoReplace(AT_FDCWD, temp, "sub/arc.vorn")),
            static_cast<int>(CommitStatus::kDone));
  EXPECT_TRUE(fileExists("sub/arc.vorn"));

  struct Case {
    std::string path, folder;
  };
  const Case cases[] = {{"sub/arc.vorn", "sub"},
                        {"arc.vorn", "."},
                        {"/arc.vorn", "/"},
                        {work + "/sublink/x", work + "/sub"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const int dir = openParentFolder(c.path);
    ASSERT_GE(dir, 0);
    struct stat got {
    }, want{};
    ASSERT_EQ(fstat(dir, &got), 0);
    ASSERT_EQ(stat(c.folder.c_str(), &want), 0);
    EXPECT_EQ(got.st_ino, want.st_ino);
    EXPECT_EQ(got.st_dev, want.st_dev);
    close(dir);
  }
  EXPECT_LT(openParentFolder("nodir/arc.vorn"), 0);
  EXPECT_LT(openParentFolder("file/arc.vorn"), 0);
}

// Why a file cannot be created, as the system says it, and the symbolic link that a missing folder
// lies beyond (-p makes no folder there). Names the system cannot take are refused before any
// folder is opened; one of PATH_MAX - 1 bytes is still created.
TEST_F(SafePath, CreateTempBeneathSaysWhy) {
  struct Case {
    std::string name;
    CreateStatus status;  // by the kernel's resolution; the walk refuses every link as unsafe
    int error;
    std::string link;  // kNoFolder: the link on the way
    bool viaLink;
  };
  using S = CreateStatus;
  std::string dots;
  while (dots.size() + 2 + 5 < PATH_MAX) dots += "./";
  ASSERT_EQ(dots.size() + 5, static_cast<std::size_t>(PATH_MAX - 1));
  const std::string tooLong(NAME_MAX + 1, 'n');
  const Case cases[] = {
      {"file", S::kCannot, EEXIST, "", false},
      {"dangling", S::kCannot, EEXIST, "", false},  // a link at the name is not followed
      {"file/f", S::kCannot, ENOTDIR, "", false},
      {"nodir/deeper/f", S::kNoFolder, ENOENT, "", false},
      {"sub/nodir/f", S::kNoFolder, ENOENT, "", false},
      {"sub/", S::kCannot, EISDIR, "", false},
      {"sub/.", S::kCannot, EISDIR, "", false},  // names the folder, not a file in it
      {"", S::kCannot, ENOENT, "", false},
      {tooLong, S::kCannot, ENAMETOOLONG, "", false},
      {"nodir/" + tooLong + "/f", S::kCannot, ENAMETOOLONG, "", false},
      {dots + "f" + dots, S::kCannot, ENAMETOOLONG, "", false},
      {dots + "fifth", S::kCreated, 0, "", false},
      {"dangling/f", S::kNoFolder, ENOENT, "dangling", true},
      {"sublink/nodir/f", S::kNoFolder, ENOENT, "sublink", true},
      {"./sublink//nodir/deeper/f", S::kNoFolder, ENOENT, "./sublink", true},
  };
  const std::set<std::string> before = namesIn("."), subBefore = namesIn("sub");
  for (const Resolution resolution : {Resolution::kKernel, Resolution::kWalk}) {
    const bool kernel = resolution == Resolution::kKernel && kernelHasOpenat2();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name.substr(0, 40) + (kernel ? " (kernel)" : " (walk)"));
      CreatedFile created = createTempBeneath(c.name, resolution);
      if (c.viaLink && !kernel) {
        EXPECT_EQ(static_cast<int>(created.status), static_cast<int>(S::kUnsafe));
        continue;
      }
      EXPECT_EQ(static_cast<int>(created.status), static_cast<int>(c.status));
      EXPECT_EQ(created.error, c.error) << std::strerror(created.error);
      EXPECT_EQ(created.linkOnTheWay, c.link);
      if (created.fd >= 0) {
        close(created.fd);
        EXPECT_EQ(unlinkat(created.dirFd(), created.tempBase.c_str(), 0), 0);
      }
    }
  }
  EXPECT_EQ(namesIn("."), before);
  EXPECT_EQ(namesIn("sub"), subBefore);
}

// A name at the length limit still gets a temporary file (its stem cut) and then its own name.
TEST_F(SafePath, LongNameStillCommits) {
  const std::string name(NAME_MAX, 'n');
  CreatedFile created = createTempBeneath("sub/" + name);
  ASSERT_EQ(static_cast<int>(created.status), static_cast<int>(CreateStatus::kCreated));
  EXPECT_LE(created.tempBase.size(), static_cast<std::size_t>(NAME_MAX));
  close(created.fd);
  EXPECT_EQ(static_cast<int>(commitNoReplace(created.dirFd(), created.tempBase, created.base)),
            static_cast<int>(CommitStatus::kDone));
  EXPECT_TRUE(fileExists("sub/" + name));
  EXPECT_EQ(namesIn("sub"), std::set<std::string>({"inner", name}));
}

// The folders of an entry's name are made beneath the current folder, in real folders only: a
// symlink on the way (even one that stays inside), a "..", an absolute name or a file in the way
// stop it, and nothing is made outside or replaced.
TEST_F(SafePath, MakeFoldersBeneath) {
  struct Case {
    std::string name;
    FoldersStatus status;
    std::vector<std::string> folders;  // that exist afterwards, beneath work
  };
  using S = FoldersStatus;
  const Case cases[] = {
      {"top.txt", S::kReady, {}},
      {"a/b/c/file", S::kReady, {"a", "a/b", "a/b/c"}},
      {"./a//b/d/file", S::kReady, {"a/b/d"}},
      {"sub/new/file", S::kReady, {"sub/new"}},
      {"sub/inner/x", S::kCannot, {}},           // a file where a folder belongs
      {"sublink/made/file", S::kUnsafe, {}},     // not through a symlink, even one inside
      {"outlink/made/file", S::kUnsafe, {}},
      {"dangling/made/file", S::kUnsafe, {}},
      {"e/../f/file", S::kUnsafe, {}},
      {"/abs/file", S::kUnsafe, {}},
      {"g/h/", S::kReady, {"g", "g/h"}},  // names no file, but its folders are made all the same
  };
  const mode_t mask = umask(027);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<int>(makeFoldersBeneath(c.name)), static_cast<int>(c.status));
    for (const std::string& folder : c.folders) {
      struct stat st {};
      ASSERT_EQ(lstat(folder.c_str(), &st), 0) << folder;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
      EXPECT_EQ(st.st_mode & 0777, 0750u) << folder;
    }
  }
  umask(mask);
  EXPECT_EQ(namesIn(outside), std::set<std::string>{"secret"});
  EXPECT_FALSE(fileExists(work + "/sub/made"));
  EXPECT_FALSE(fileExists(work + "/f"));
  EXPECT_FALSE(fileExists(work + "/e"));
  EXPECT_EQ(readFile(work + "/sub/inner"), test::Bytes({'i', 'n', 'n', 'e', 'r'}));
}

// For a file, folders are made only where the file could then be created: a name of PATH_MAX
// bytes or more, a component longer than NAME_MAX, or a name of no file makes none at all.
TEST_F(SafePath, MakeFoldersForAFileThatCannotBeCreated) {
  std::string deep;
  while (deep.size() + 2 + 1 < PATH_MAX) deep += "m/";
  struct Case {
    std::string name;
    FoldersStatus status;
    int error;
  };
  using S = FoldersStatus;
  const Case cases[] = {
      {deep + "mm", S::kCannot, ENAMETOOLONG},  // PATH_MAX bytes
      {"a/" + std::string(NAME_MAX + 1, 'n') + "/f", S::kCannot, ENAMETOOLONG},
      {"a/b/" + std::string(NAME_MAX + 1, 'n'), S::kCannot, ENAMETOOLONG},
      {"c/d/", S::kCannot, EISDIR},
      {"c/d/.", S::kCannot, EISDIR},
      {"", S::kCannot, ENOENT},
  };
  const std::set<std::string> before = namesIn(".");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40));
    MadeFolders made;
    EXPECT_EQ(static_cast<int>(makeFoldersBeneath(c.name, &made, true)),
              static_cast<int>(c.status));
    EXPECT_EQ(made.error, c.error);
    EXPECT_TRUE(made.folders.empty());
    EXPECT_EQ(namesIn("."), before);
  }
  // One byte shorter, every folder is made, and listed.
  MadeFolders made;
  EXPECT_EQ(static_cast<int>(makeFoldersBeneath(deep + "m", &made, true)),
            static_cast<int>(S::kReady));
  EXPECT_EQ(made.folders.size(), deep.size() / 2);
  CreatedFile created = createTempBeneath(deep + "m");
  EXPECT_EQ(static_cast<int>(created.status), static_cast<int>(CreateStatus::kCreated));
  if (created.fd >= 0) close(created.fd);
  // Not for a file, a name ending in '/' or "." still gets its folders (a folder entry's).
  EXPECT_EQ(static_cast<int>(makeFoldersBeneath("g/h/.", &made)), static_cast<int>(S::kReady));
  EXPECT_EQ(made.folders.size(), 2u);
  EXPECT_TRUE(fs::is_directory("g/h"));
}

// The folders made for a name are removed again, the deepest first, only while each is the very
// folder made and empty: one that was there before, one put something in since and one put in
// the place of a folder made stay, and so does everything above them.
TEST_F(SafePath, RemoveMadeFolders) {
  MadeFolders made;
  ASSERT_EQ(static_cast<int>(makeFoldersBeneath("sub/a/./b//f", &made, true)),
            static_cast<int>(FoldersStatus::kReady));
  ASSERT_EQ(made.folders.size(), 2u);
  removeMadeFolders(&made);
  EXPECT_TRUE(made.folders.empty());
  EXPECT_FALSE(fileExists("sub/a"));
  EXPECT_EQ(namesIn("sub"), std::set<std::string>({"inner"}));

  // Something put in the deepest since.
  ASSERT_EQ(static_cast<int>(makeFoldersBeneath("c/d/f", &made, true)),
            static_cast<int>(FoldersStatus::kReady));
  writeFile("c/d/other", "x");
  removeMadeFolders(&made);
  EXPECT_TRUE(fileExists("c/d/other"));

  // The deepest moved away and another folder made at its name.
  ASSERT_EQ(static_cast<int>(makeFoldersBeneath("e/f/g", &made, true)),
            static_cast<int>(FoldersStatus::kReady));
  ASSERT_EQ(rename("e/f", "moved"), 0);
  ASSERT_EQ(mkdir("e/f", 0755), 0);
  removeMadeFolders(&made);
  EXPECT_TRUE(fs::is_directory("e/f"));
  EXPECT_TRUE(fs::is_directory("moved"));

  // Only those of this call: a folder made by an earlier call is there before it.
  ASSERT_EQ(static_cast<int>(makeFoldersBeneath("h/f", &made, true)),
            static_cast<int>(FoldersStatus::kReady));
  ASSERT_EQ(static_cast<int>(makeFoldersBeneath("h/i/f", &made, true)),
            static_cast<int>(FoldersStatus::kReady));
  ASSERT_EQ(made.folders.size(), 1u);
  removeMadeFolders(&made);
  EXPECT_TRUE(fs::is_directory("h"));
  EXPECT_FALSE(fileExists("h/i"));
}

}  // namespace
}  // namespace vorn
