// The runs that options ask for: testing an archive (-t), listing it (-l) and restoring a tree
// into an empty folder (-p), each on sound and damaged archives, end to end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "test_util.h"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::set<std::string> treeOf(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    names.insert(fs::relative(e.path(), dir).string());
  return names;
}

// A packed tree: two folders deep, with a file the coder has some work on.
struct Packed {
  Packed() {
    fs::create_directories(src / "docs/guide");
    writeFile(src / "top.txt", "top level\n");
    writeFile(src / "docs/a.txt", std::string(3000, 'a') + "end\n");
    writeFile(src / "docs/guide/b.bin", randomBytes(5000, 9));
    const RunResult r =
        runVorn(src.path(), {"x.vorn", "top.txt", "docs/a.txt", "docs/guide/b.bin"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    archive = readFile(src / "x.vorn");
  }
  TempDir src;
  Bytes archive;
  const std::vector<std::string> names = {"top.txt", "docs/a.txt", "docs/guide/b.bin"};
};

std::string lines(const std::vector<std::pair<int64_t, std::string>>& entries,
                  const std::string& result) {
  std::string all;
  for (const auto& [size, name] : entries) {
    char field[16];
    std::snprintf(field, sizeof field, "%10lld ", static_cast<long long>(size));
    all += field + name + ": " + result + "\n";
  }
  return all;
}

// -t decodes and checks every entry, and creates, opens and compares no other file: files of the
// entries' names with other contents stay unread (no "differ"), and nothing is made.
TEST(Modes, TestChecksAndTouchesNothing) {
  const Packed p;
  const std::size_t headerEnd = std::string(p.archive.begin(), p.archive.end()).find('\0') + 1;
  Bytes flipped = p.archive;
  flipped[headerEnd + 300] ^= 0x10;
  const Bytes cut(p.archive.begin(), p.archive.begin() + headerEnd + 200);
  // The same archive as another writer makes it: no trailer (27 + 4 * 3 bytes).
  const Bytes plain(p.archive.begin(), p.archive.end() - 39);
  const auto ok = lines({{10, "top.txt"}, {3004, "docs/a.txt"}, {5000, "docs/guide/b.bin"}}, "ok");
  struct Case {
    std::string label;
    Bytes archive;
    bool throughPipe;
    int exitCode;
    std::string expectedTail;  // the output's end
  };
  const Case cases[] = {
      {"sound", p.archive, false, 0, ok + "Archive t.vorn: 3 entries, all verified\n"},
      {"without a trailer", plain, false, 0,
       ok + "Archive t.vorn: 3 entries whole, but checked for truncation only (no integrity "
            "trailer)\n"},
      {"through a pipe", p.archive, true, 0,
       ok + "Archive /dev/stdin: 3 entries whole, but checked for truncation only (read through "
            "a pipe)\n"},
      {"a flipped byte", flipped, false, 1,
       "1 of 3 entries not verified, the first: docs/guide/b.bin\nArchive t.vorn: not sound (see "
       "above)\n"},
      {"cut in the stream", cut, false, 1, "Archive t.vorn: not sound (see above)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    writeFile(dir / "t.vorn", c.archive);
    fs::create_directory(dir / "docs");
    writeFile(dir / "top.txt", "not what was packed");
    const std::set<std::string> before = treeOf(dir.path());
    const RunResult r = c.throughPipe
                            ? runVornFromPipe(dir.path(), {"-t", "/dev/stdin"},
                                              std::string(c.archive.begin(), c.archive.end()))
                            : runVorn(dir.path(), {"-t", "t.vorn"});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
    const std::string first =
        c.throughPipe ? "Testing archive /dev/stdin ...\n" : "Testing archive t.vorn ...\n";
    EXPECT_EQ(r.output.rfind(first, 0), 0u) << r.output;
    ASSERT_GE(r.output.size(), c.expectedTail.size()) << r.output;
    EXPECT_EQ(r.output.substr(r.output.size() - c.expectedTail.size()), c.expectedTail) << r.output;
    EXPECT_EQ(r.output.find("differ"), std::string::npos) << r.output;
    EXPECT_EQ(treeOf(dir.path()), before);
    EXPECT_EQ(readFile(dir / "top.txt"), bytesOf("not what was packed"));
  }
  TempDir empty;
  const RunResult r = runVorn(empty.path(), {"-t", "missing.vorn"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output, "Cannot open archive: missing.vorn\n");
  EXPECT_TRUE(fs::is_empty(empty.path()));
}

// -l reads the header and the trailer only.
TEST(Modes, ListShowsEntriesVariantAndTrailer) {
  const Packed p;
  TempDir dir;
  writeFile(dir / "a", "abc");
  ASSERT_EQ(runVorn(dir.path(), {"--long", "long.vorn", "a"}).exitCode, 0);
  const Bytes longArchive = readFile(dir / "long.vorn");
  const std::string entries =
      "        10 top.txt\n      3004 docs/a.txt\n      5000 docs/guide/b.bin\n3 entries, 8014 "
      "bytes\n";
  Bytes renamed = p.archive;  // one letter of a name changed: the header's checksum fails
  renamed[std::string(renamed.begin(), renamed.end()).find("top.txt")] = 'T';
  Bytes appended = p.archive;
  appended.insert(appended.end() - 40, 'x');  // a byte slipped into the stream
  const std::string size = std::to_string(p.archive.size());
  Bytes magicDamaged = p.archive;
  magicDamaged.back() ^= 0x20;
  Bytes crcDamaged = p.archive;
  crcDamaged[crcDamaged.size() - 10] ^= 1;  // the trailer's own CRC
  struct Case {
    std::string label;
    Bytes archive;
    int exitCode;
    std::string output;
  };
  const Case cases[] = {
      {"sound", p.archive, 0,
       entries + "Archive t.vorn: plain format, " + size +
           " bytes, integrity trailer, header checksum holds\n"},
      {"long", longArchive, 0,
       "         3 a\n1 entry, 3 bytes\nArchive t.vorn: long-history variant (VORN2), " +
           std::to_string(longArchive.size()) +
           " bytes, integrity trailer, header checksum holds\n"},
      {"without a trailer", Bytes(p.archive.begin(), p.archive.end() - 39), 0,
       entries + "Archive t.vorn: plain format, " + std::to_string(p.archive.size() - 39) +
           " bytes, no integrity trailer found (another writer's archive, or cut short: -t tells)\n"},
      {"a damaged header", renamed, 1,
       "        10 Top.txt\n      3004 docs/a.txt\n      5000 docs/guide/b.bin\n3 entries, 8014 "
       "bytes\nArchive t.vorn: plain format, " +
           size + " bytes, integrity trailer, header damaged (checksum mismatch)\n"},
      {"a slipped byte", appended, 1,
       entries + "Archive t.vorn: plain format, " + std::to_string(p.archive.size() + 1) +
           " bytes, integrity trailer, header checksum holds, coded stream's length differs from "
           "the trailer's\n"},
      {"not an archive", bytesOf("hello\n"), 1, "Archive file t.vorn not in VORN format\n"},
      // Nothing is decoded: a cut into the stream cannot be told from another writer's archive.
      {"cut into the stream", Bytes(p.archive.begin(), p.archive.end() - 100), 0,
       entries + "Archive t.vorn: plain format, " + std::to_string(p.archive.size() - 100) +
           " bytes, no integrity trailer found (another writer's archive, or cut short: -t "
           "tells)\n"},
      {"cut inside the magic", Bytes(p.archive.begin(), p.archive.end() - 3), 1,
       entries + "Archive t.vorn: plain format, " + std::to_string(p.archive.size() - 3) +
           " bytes, integrity trailer cut short, header checksum holds\n"},
      {"a damaged magic", magicDamaged, 1,
       entries + "Archive t.vorn: plain format, " + size +
           " bytes, integrity trailer damaged (its magic), header checksum holds\n"},
      {"its own checksum damaged", crcDamaged, 1,
       entries + "Archive t.vorn: plain format, " + size + " bytes, integrity trailer damaged\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir out;
    writeFile(out / "t.vorn", c.archive);
    const RunResult r = runVorn(out.path(), {"-l", "t.vorn"});
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(treeOf(out.path()), std::set<std::string>{"t.vorn"});
  }
  const RunResult piped = runVornFromPipe(dir.path(), {"-l", "/dev/stdin"},
                                          std::string(p.archive.begin(), p.archive.end()));
  EXPECT_EQ(piped.exitCode, 0);
  EXPECT_EQ(piped.output, entries +
                              "Archive /dev/stdin: plain format, not a regular file: its "
                              "integrity trailer cannot be read\n");
}

// -p makes the folders of the entries' names beneath the current folder, as real folders only:
// nothing through a symlink, nothing outside, nothing replaced. Without it, the run says how many
// entries lacked their folder and what makes them.
TEST(Modes, RestoreATreeIntoAnEmptyFolder) {
  const Packed p;
  {
    TempDir dir;
    writeFile(dir / "x.vorn", p.archive);
    RunResult r = runVorn(dir.path(), {"x.vorn"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output,
              "Extracting archive x.vorn ...\n" + lines({{10, "top.txt"}}, "extracted") +
                  lines({{3004, "docs/a.txt"}, {5000, "docs/guide/b.bin"}},
                        "cannot create, skipping...") +
                  "2 entries were not created because their folder does not exist: vorn -p x.vorn "
                  "creates the folders\n");
    fs::remove(dir / "top.txt");
    r = runVorn(dir.path(), {"-p", "x.vorn"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output,
              "Extracting archive x.vorn ...\n" +
                  lines({{10, "top.txt"}, {3004, "docs/a.txt"}, {5000, "docs/guide/b.bin"}},
                        "extracted"));
    for (const std::string& name : p.names) EXPECT_EQ(readFile(dir / name), readFile(p.src / name));
    // Run again: every folder exists and every file is compared, none replaced.
    r = runVorn(dir.path(), {"-p", "x.vorn"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output.find("extracted"), std::string::npos) << r.output;
  }

  // Names that must not make a folder anywhere they would lead.
  TempDir root;
  const std::string work = root / "work", outside = root / "outside";
  fs::create_directories(work + "/real");
  fs::create_directory(outside);
  fs::create_directory_symlink("../outside", work + "/out");
  fs::create_directory_symlink("real", work + "/inside");
  writeFile(work + "/file", "a file, not a folder");
  const Bytes hello = bytesOf("hello");
  writeFile(work + "/t.vorn", archiveOf({{"out/made/x", hello},
                                         {"inside/made/x", hello},
                                         {"../up/x", hello},
                                         {"deep/../../up/x", hello},
                                         {"file/made/x", hello},
                                         {"real/new/x", hello}}));
  const std::set<std::string> before = treeOf(work);
  const RunResult r = runVorn(work, {"-p", "t.vorn"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(root / "up"));
  EXPECT_FALSE(fs::exists(work + "/real/made")) << "nothing made through a symlink";
  EXPECT_FALSE(fs::exists(work + "/deep"));
  EXPECT_EQ(readFile(work + "/file"), bytesOf("a file, not a folder"));
  EXPECT_EQ(readFile(work + "/real/new/x"), hello);
  std::set<std::string> after = treeOf(work);
  std::set<std::string> expected = before;
  expected.insert({"real/new", "real/new/x"});
  EXPECT_EQ(after, expected);
  EXPECT_EQ(r.output.find("vorn -p"), std::string::npos) << r.output;
}

// An option is one only where no file of its name exists: an archive named like an option is
// an archive, and an option before it still counts.
TEST(Modes, OptionsAgainstFilesNamedLikeThem) {
  const Packed p;
  TempDir dir;
  writeFile(dir / "-t", p.archive);
  writeFile(dir / "-p", p.archive);
  RunResult r = runVorn(dir.path(), {"-l", "-t"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("Archive -t: plain format"), std::string::npos) << r.output;
  // "-t" is a file here, so it is the archive, and "-p" a file to pack into it.
  r = runVorn(dir.path(), {"-t", "-p"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output, "File -t already exists\n");
  r = runVorn(dir.path(), {"-l", "--", "-p"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("Archive -p: plain format"), std::string::npos) << r.output;
  r = runVorn(dir.path(), {"-t"});  // the archive itself: unpacked, its folders missing
  EXPECT_EQ(r.output.rfind("Extracting archive -t ...\n", 0), 0u) << r.output;
  EXPECT_EQ(readFile(dir / "top.txt"), readFile(p.src / "top.txt"));
}

}  // namespace
}  // namespace vorn::test
