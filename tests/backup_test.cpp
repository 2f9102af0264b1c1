// Reading a backup the ways its owner needs: only some entries (-x), only comparing (-d),
// elsewhere (-C), quietly (-q); on every variant of the format.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/choose.h"
#include "test_util.h"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string line(const std::string& name, std::size_t size, const std::string& result) {
  char field[16];
  std::snprintf(field, sizeof field, "%10zu ", size);
  return field + name + ": " + result + "\n";
}

// Every file beneath `dir`, with its bytes.
std::map<std::string, Bytes> treeOf(const std::string& dir) {
  std::map<std::string, Bytes> files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = readFile(e.path());
  return files;
}

TEST(EntryChoice, NamesFoldersAndPatterns) {
  struct Case {
    std::vector<std::string> names;
    std::string entry;
    bool chosen;
  };
  const Case cases[] = {
      {{}, "any/thing", true},
      {{"a/b.txt"}, "a/b.txt", true},
      {{"a/b.txt"}, "a/b.txt2", false},
      {{"a"}, "a/b/c", true},  // a folder chooses what lies beneath it
      {{"a/"}, "a/b", true},
      {{"a"}, "ab/c", false},
      {{"etc/hosts"}, "/etc/hosts", true},  // as restored: leading '/' removed
      {{"/etc/hosts"}, "etc/hosts", true},
      {{"*.txt"}, "b.txt", true},
      {{"*.txt"}, "a/b.txt", false},  // * does not cross a '/'
      {{"*/*.txt"}, "a/b.txt", true},
      {{"doc*"}, "docs/x/y.gz", true},  // a pattern matching a folder chooses what is beneath
      {{"a/?"}, "a/b", true},
      {{"a/[bc]"}, "a/d", false},
  };
  for (const Case& c : cases) {
    EntryChoice choice(c.names);
    EXPECT_EQ(choice.chooses(c.entry), c.chosen)
        << (c.names.empty() ? "" : c.names[0]) << " / " << c.entry;
    EXPECT_EQ(choice.unused().empty(), c.names.empty() || c.chosen);
  }
}

// The same entries in each variant's archive: plain (without a trailer), and block archives of one
// block and of several.
struct Variant {
  const char* label;
  Bytes archive;
};

std::vector<std::pair<std::string, Bytes>> entries() {
  return {{"a/x.txt", bytesOf("the first file of folder a\n")},
          {"a/y.txt", randomBytes(70000, 1)},
          {"b/z.txt", randomBytes(70000, 2)},
          {"c.txt", bytesOf("the last one\n")}};
}

std::vector<Variant> variants() {
  return {{"plain", archiveOf(entries())},
          {"blocks", blockArchiveOf(entries())},
          {"small blocks", blockArchiveOf(entries(), 65536)}};
}

TEST(ExtractChosen, OnlyTheChosenEntriesAndTheirLines) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> extracted;
    std::string unmatched;
  };
  const Case cases[] = {
      {{"a"}, {"a/x.txt", "a/y.txt"}, ""},
      {{"c.txt", "b/*"}, {"b/z.txt", "c.txt"}, ""},
      {{"a/x.txt", "nothing*"}, {"a/x.txt"}, "nothing*"},
  };
  for (const Variant& v : variants()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(v.label) + " " + c.names[0]);
      TempDir dir;
      writeFile(dir / "t.vorn", v.archive);
      std::vector<std::string> args = {"-x", "-p", "t.vorn"};
      args.insert(args.end(), c.names.begin(), c.names.end());
      const RunResult r = runVorn(dir.path(), args);
      EXPECT_EQ(r.exitCode, c.unmatched.empty() ? 0 : 1) << r.output;
      std::map<std::string, Bytes> want;
      for (const auto& [name, bytes] : entries())
        for (const std::string& e : c.extracted)
          if (e == name) want[name] = bytes;
      want["t.vorn"] = v.archive;
      EXPECT_EQ(treeOf(dir.path()), want);
      std::string expected = "Extracting archive t.vorn ...\n";
      for (const auto& [name, bytes] : entries())
        if (want.count(name)) expected += line(name, bytes.size(), "extracted");
      if (!c.unmatched.empty()) expected += "No entry matches " + c.unmatched + "\n";
      // The closing line, and for a block archive how many blocks were decoded.
      EXPECT_EQ(r.output.rfind(expected, 0), 0u) << r.output;
      EXPECT_NE(r.output.find(std::to_string(c.extracted.size()) +
                              " extracted, 0 identical, 0 differing, 0 not restored"),
                std::string::npos)
          << r.output;
    }
  }
}

// A block archive decodes only the blocks that hold the entries chosen.
TEST(ExtractChosen, DecodesOnlyTheBlocksNeeded) {
  const Bytes archive = blockArchiveOf(entries(), 65536);
  TempDir dir;
  writeFile(dir / "t.vorn", archive);
  const RunResult all = runVorn(dir.path(), {"-x", "-p", "t.vorn", "*"});
  EXPECT_NE(all.output.find("; 3 of 3 coded blocks decoded\n"), std::string::npos) << all.output;
  TempDir one;
  writeFile(one / "t.vorn", archive);
  const RunResult last = runVorn(one.path(), {"-x", "t.vorn", "c.txt"});
  EXPECT_EQ(last.exitCode, 0) << last.output;
  EXPECT_NE(last.output.find("; 1 of 3 coded blocks decoded\n"), std::string::npos) << last.output;
  EXPECT_EQ(readFile(one / "c.txt"), bytesOf("the last one\n"));
}

// -d: one line per entry that differs, in words, and a line of counts; nothing is touched.
TEST(CompareOnly, EachKindOfChange) {
  for (const Variant& v : variants()) {
    SCOPED_TRACE(v.label);
    TempDir dir;
    writeFile(dir / "t.vorn", v.archive);
    ASSERT_EQ(runVorn(dir.path(), {"-p", "t.vorn"}).exitCode, 0);
    RunResult r = runVorn(dir.path(), {"-d", "t.vorn"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output,
              "Comparing archive t.vorn ...\n4 identical, 0 changed, 0 missing, 0 new, 0 "
              "unreadable\n");

    Bytes y = entries()[1].second;
    y[1000] ^= 1;
    writeFile(dir / "a/y.txt", y);
    writeFile(dir / "a/x.txt", "the first file of folder a\nand more\n");
    writeFile(dir / "c.txt", "the last");
    fs::remove(dir / "b/z.txt");
    const auto before = fs::last_write_time(dir / "a/y.txt");
    r = runVorn(dir.path(), {"-d", "t.vorn"});
    EXPECT_EQ(r.exitCode, 1);
    // The block archive also finds the times changed; the plain format keeps none.
    const std::string after = std::string(v.label) == "plain" ? "\n" : "; modified ";
    auto shows = [&r, &after](const std::string& name, std::size_t size, const std::string& what) {
      const std::string l = line(name, size, what);
      return r.output.find(l.substr(0, l.size() - 1) + after) != std::string::npos;
    };
    const std::string& out = r.output;
    EXPECT_TRUE(shows("a/x.txt", 27, "grown to 36 bytes, the same up to the archive's 27")) << out;
    EXPECT_TRUE(shows("a/y.txt", 70000, "changed at offset 1000"));
    EXPECT_NE(out.find(line("b/z.txt", 70000, "missing")), std::string::npos);
    EXPECT_TRUE(shows("c.txt", 13, "shrunk to 8 bytes, the same up to there"));
    EXPECT_NE(out.find("0 identical, 3 changed, 1 missing, 0 new, 0 unreadable\n"),
              std::string::npos);
    EXPECT_FALSE(fileExists(dir / "b/z.txt")) << "nothing is extracted";
    EXPECT_EQ(fs::last_write_time(dir / "a/y.txt"), before);
  }
}

// A damaged archive: exit status 2, the damage named, never taken for a difference.
TEST(CompareOnly, DamagedArchive) {
  const Bytes archive = blockArchiveOf(entries(), 65536);
  TempDir dir;
  writeFile(dir / "t.vorn", archive);
  ASSERT_EQ(runVorn(dir.path(), {"-p", "t.vorn"}).exitCode, 0);
  Bytes damaged = archive;
  damaged[damaged.size() / 2] ^= 0x10;
  writeFile(dir / "d.vorn", damaged);
  const RunResult r = runVorn(dir.path(), {"-d", "d.vorn"});
  EXPECT_EQ(r.exitCode, 2) << r.output;
  EXPECT_NE(r.output.find("damaged in archive (checksum mismatch), not compared"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find(" 0 changed, 0 missing"), std::string::npos) << "no entry found changed";
  EXPECT_EQ(runVorn(dir.path(), {"-d", "nothing.vorn"}).exitCode, 2);
}

// -C DIR: the names beneath DIR, as beneath the current folder; -p makes a missing DIR.
TEST(RestoreElsewhere, IntoAnotherFolder) {
  const Bytes archive = blockArchiveOf({{"/abs/x", bytesOf("absolute")},
                                        {"../up", bytesOf("outside")},
                                        {"in/y", bytesOf("inside")}});
  TempDir root;
  writeFile(root / "t.vorn", archive);
  RunResult r = runVorn(root.path(), {"-C", "new", "t.vorn"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output, "Cannot open folder new: No such file or directory\n");
  EXPECT_FALSE(fileExists(root / "new"));
  r = runVorn(root.path(), {"-C", "new/deeper", "-p", "t.vorn"});
  EXPECT_EQ(r.exitCode, 1) << r.output;  // the ".." entry is refused
  EXPECT_EQ(readFile(root / "new/deeper/abs/x"), bytesOf("absolute"));
  EXPECT_EQ(readFile(root / "new/deeper/in/y"), bytesOf("inside"));
  EXPECT_FALSE(fileExists(root / "new/up"));
  EXPECT_NE(r.output.find(line("../up", 7, "unsafe path, skipping...")), std::string::npos);
  // DIR itself may be reached through a symbolic link; compared there, all is identical.
  ASSERT_EQ(::symlink("new/deeper", (root / "link").c_str()), 0);
  r = runVorn(root.path(), {"-d", "-C", "link", "t.vorn", "abs", "in"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("2 identical, 0 changed"), std::string::npos) << r.output;
}

// -q: only what is not fine, and the closing line.
TEST(Quiet, OnlyProblemsAndTheClosingLine) {
  const Bytes archive = blockArchiveOf(entries());
  TempDir dir;
  writeFile(dir / "t.vorn", archive);
  ASSERT_EQ(::mkdir((dir / "a").c_str(), 0755), 0);
  writeFile(dir / "c.txt", "other");
  RunResult r = runVorn(dir.path(), {"-q", "t.vorn"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output, "Extracting archive t.vorn ...\n" +
                          line("b/z.txt", 70000, "cannot create, skipping...") +
                          line("c.txt", 13, "differ at offset 0, archive=116 file=111") +
                          "1 entry was not created because its folder does not exist: vorn -p "
                          "t.vorn creates the folders\n"
                          "2 extracted, 0 identical, 1 differing, 1 not restored\n");
  r = runVorn(dir.path(), {"-q", "-t", "t.vorn"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "Testing archive t.vorn ...\nArchive t.vorn: 4 entries, all verified\n");
}

// A hostile archive: links pointing outside and inside, then entries named through them. The links
// are made, as any target may be; nothing is ever written or compared through one.
TEST(Links, NothingThroughALinkEntry) {
  const Bytes archive = blockArchiveOf({{"out", bytesOf("../outside")},
                                        {"out/evil", bytesOf("written outside")},
                                        {"here", bytesOf(".")},
                                        {"here/twice", bytesOf("written through")},
                                        {"./out/../x", bytesOf("dotted")},
                                        {"ok", bytesOf("fine")}},
                                       1u << 24, "l-l---");
  TempDir root;
  const std::string work = root / "work";
  ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root / "outside").c_str(), 0755), 0);
  writeFile(root / "t.vorn", archive);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{root / "t.vorn"}, {"-p", root / "t.vorn"}}) {
    const RunResult r = runVorn(work, args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find(line("out/evil", 15, "unsafe path, skipping...")), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find(line("here/twice", 15, "unsafe path, skipping...")), std::string::npos);
    EXPECT_TRUE(fs::is_empty(root / "outside"));
    EXPECT_FALSE(fileExists(work + "/twice"));
    EXPECT_EQ(readFile(work + "/ok"), bytesOf("fine"));
  }
  EXPECT_EQ(fs::read_symlink(work + "/out"), "../outside");
  EXPECT_EQ(fs::read_symlink(work + "/here"), ".");
  const RunResult d = runVorn(work, {"-d", root / "t.vorn"});
  EXPECT_NE(d.output.find(line("out/evil", 15, "unsafe path")), std::string::npos) << d.output;
  EXPECT_EQ(d.exitCode, 1);
}

// A tree packed whole with -r comes back as it was, elsewhere: files, folders (empty ones too),
// links of every kind, modes and times; -d then finds it identical, and -d -r finds what is new.
TEST(Links, TreePackedWholeComesBackAsItWas) {
  TempDir root;
  const std::string tree = root / "tree";
  for (const char* folder : {"tree", "tree/sub", "tree/sub/deep", "tree/empty"})
    ASSERT_EQ(::mkdir((root / folder).c_str(), 0755), 0);
  writeFile(tree + "/run.sh", "#!/bin/sh\necho hi\n");
  writeFile(tree + "/sub/deep/notes.txt", "deep notes\n");
  writeFile(tree + "/sub/copy.txt", "deep notes\n");
  ASSERT_EQ(::chmod((tree + "/run.sh").c_str(), 0751), 0);
  ASSERT_EQ(::chmod((tree + "/empty").c_str(), 0700), 0);
  const std::vector<std::pair<std::string, std::string>> links = {{"to-file", "run.sh"},
                                                                  {"to-folder", "sub/deep"},
                                                                  {"dangling", "nowhere"},
                                                                  {"absolute", "/etc"},
                                                                  {"outside", "../../elsewhere"}};
  for (const auto& [name, target] : links)
    ASSERT_EQ(::symlink(target.c_str(), (tree + "/" + name).c_str()), 0);
  // Times set last, deepest first, with nanoseconds; the links' own too.
  int k = 0;
  std::vector<std::string> all;
  for (const auto& e : fs::recursive_directory_iterator(tree)) all.push_back(e.path());
  all.push_back(tree);
  std::sort(all.rbegin(), all.rend());
  for (const std::string& path : all) {
    const struct timespec t[2] = {{1500000000 + ++k * 1000, 123456789 + k},
                                  {1500000000 + k * 1000, 123456789 + k}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  RunResult r = runVorn(root.path(), {"-r", "-T2", "t.vorn", "tree"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  r = runVorn(root.path(), {"-C", "restored", "-p", "t.vorn"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const std::string back = root / "restored/tree";
  for (const std::string& path : all) {
    // By name, not fs::relative, which would resolve the links.
    const std::string rel = path == tree ? "." : path.substr(tree.size() + 1);
    const std::string there = rel == "." ? back : back + "/" + rel;
    SCOPED_TRACE(rel);
    struct stat a {
    }, b{};
    ASSERT_EQ(::lstat(path.c_str(), &a), 0);
    ASSERT_EQ(::lstat(there.c_str(), &b), 0);
    EXPECT_EQ(a.st_mode & S_IFMT, b.st_mode & S_IFMT);
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
    EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec);
    if (S_ISLNK(a.st_mode)) {
      EXPECT_EQ(fs::read_symlink(path), fs::read_symlink(there));
    } else {
      EXPECT_EQ(a.st_mode & 07777, b.st_mode & 07777);
    }
    if (S_ISREG(a.st_mode)) {
      EXPECT_EQ(readFile(path), readFile(there));
    }
  }
  r = runVorn(root / "restored", {"-d", "-r", root / "t.vorn"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("12 identical, 0 changed, 0 missing, 0 new, 0 unreadable\n"),
            std::string::npos)
      << r.output;
  writeFile(back + "/sub/new.txt", "new");
  r = runVorn(root / "restored", {"-d", "-r", root / "t.vorn", "tree/sub"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.output.find(line("tree/sub/new.txt", 3, "new")), std::string::npos) << r.output;
}

}  // namespace
}  // namespace vorn::test
