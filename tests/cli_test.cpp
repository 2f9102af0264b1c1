// The program end to end: the built binary runs in temporary folders, and its exact output (with
// the seconds of the statistics lines masked), its exit code and the files it leaves are checked.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/header.h"
#include "coder/byte_io.h"
#include "test_util.h"

namespace vorn::test {
namespace {

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string textOf(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A string literal with every byte, NULs included.
template <std::size_t N>
std::string raw(const char (&s)[N]) {
  return std::string(s, N - 1);
}

// A statistics or totals line as printed after masking: stream bytes, input bytes, then the bits
// per byte and the percentage that follow from them.
std::string statsLine(int64_t streamBytes, int64_t inputBytes) {
  char line[128];
  std::snprintf(line, sizeof line, "%" PRId64 "/%" PRId64 " = %6.4f bpc (%4.2f%%) in T sec\n",
                streamBytes, inputBytes, streamBytes * 8.0 / inputBytes,
                streamBytes * 100.0 / inputBytes);
  return line;
}

// The totals line of a packing run: the whole archive's length, header and final byte included.
// The totals line counts the archive up to the coded stream's final byte: the integrity trailer
// written after it is not part of the figure.
std::string totalsLine(const std::string& archive, int64_t inputBytes) {
  const Bytes bytes = readFile(archive);
  const std::string magic = "VORN-CRC";
  EXPECT_GE(bytes.size(), magic.size());
  EXPECT_TRUE(std::equal(magic.begin(), magic.end(), bytes.end() - 8)) << archive;
  MemorySource in(bytes);
  std::vector<std::string> names;
  std::vector<int64_t> sizes;
  std::FILE* quiet = std::fopen("/dev/null", "w");
  readHeader(in, archive, names, sizes, quiet);
  std::fclose(quiet);
  const int64_t trailer = 27 + 4 * static_cast<int64_t>(names.size());
  return statsLine(static_cast<int64_t>(bytes.size()) - trailer, inputBytes);
}

using Entries = std::vector<std::pair<std::string, int64_t>>;

// The (name, size) entries listed in an archive's header; fails the test if it does not read.
Entries headerOf(const std::string& archive) {
  MemorySource in(readFile(archive));
  std::vector<std::string> names;
  std::vector<int64_t> sizes;
  std::FILE* quiet = std::fopen("/dev/null", "w");
  EXPECT_TRUE(readHeader(in, archive, names, sizes, quiet)) << archive;
  std::fclose(quiet);
  Entries entries;
  for (std::size_t i = 0; i < names.size(); ++i) entries.emplace_back(names[i], sizes[i]);
  return entries;
}

const char kPrompt[] = "Enter names of files to compress, followed by blank line or EOF.\n";
const char kNoFiles[] = "No files to compress, no archive created.\n";

TEST(Cli, UsageWithoutArguments) {
  TempDir dir;
  const RunResult run = runVorn(dir.path(), {});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.errors, "");
  ASSERT_FALSE(run.output.empty());
  EXPECT_EQ(run.output.back(), '\n');
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < run.output.size();) {
    const std::size_t end = run.output.find('\n', start);
    lines.push_back(run.output.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 8u) << run.output;
  EXPECT_EQ(lines[0].rfind("VORN file compressor/archiver", 0), 0u) << lines[0];
  EXPECT_FALSE(lines[1].empty());
  EXPECT_FALSE(lines[2].empty());
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], "To compress:         VORN archive filenames...  (archive will be created)");
  EXPECT_EQ(lines[5], "  or (MSDOS):        dir/b | VORN archive  (reads file names from input)");
  EXPECT_EQ(lines[6], "To extract/compare:  VORN archive  (does not clobber existing files)");
  EXPECT_EQ(lines[7], "To view contents:    more < archive");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(Cli, ArchiveThatExistsIsLeftAlone) {
  TempDir dir;
  writeFile(dir / "a", "abc");
  const Bytes before = bytesOf("not an archive at all");
  writeFile(dir / "x.vorn", before);
  // Whether or not the named files exist, nothing is read or written.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"x.vorn", "a"}, {"x.vorn", "missing", "a"}}) {
    const RunResult run = runVorn(dir.path(), args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.output, "File x.vorn already exists\n");
    EXPECT_EQ(readFile(dir / "x.vorn"), before);
  }
}

TEST(Cli, NamesFromStandardInput) {
  struct Case {
    std::string input;
    Entries packed;
    std::string refused;  // the refusals printed before the entries
  };
  // A name ends only at a line feed (CR LF too) or the end of the input, so that a tab or a lone
  // carriage return cannot cut it short and pack another file in its place; such a name is
  // refused, the rest of the list still packed, and the run fails.
  const Case cases[] = {
      {"a\nb\n\nc\n", {{"a", 3}, {"b", 6}}, ""},  // the blank line ends the list
      {"a\r\nb", {{"a", 3}, {"b", 6}}, ""},       // so does the end of the input
      {"a\n\r\nc\n", {{"a", 3}}, ""},            // a blank CR LF line too
      {"b\tc\na\n", {{"a", 3}}, "Bad file name, skipping: b\\011c\n"},
      {"b\rXa\nb\r\n", {{"b", 6}}, "Bad file name, skipping: b\\015Xa\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    writeFile(dir / "a", "abc");
    writeFile(dir / "b", "hello\n");
    writeFile(dir / "c", "never packed");
    writeFile(dir / "b\tc", "a name with a tab");
    writeFile(dir / "b\rXa", "a name with a carriage return");
    const RunResult run = runVorn(dir.path(), {"x.vorn"}, c.input);
    SCOPED_TRACE(c.input);
    EXPECT_EQ(run.exitCode, c.refused.empty() ? 0 : 1);
    EXPECT_EQ(headerOf(dir / "x.vorn"), c.packed);
    std::string expected = kPrompt + c.refused;
    int64_t total = 0;
    for (const auto& [name, size] : c.packed) {
      expected += name + (name == "a" ? ": 2/3 = 5.3333 bpc (66.67%) in T sec\n"
                                      : ": 5/6 = 6.6667 bpc (83.33%) in T sec\n");
      total += size;
    }
    expected += totalsLine(dir / "x.vorn", total);
    EXPECT_EQ(maskTimes(run.output), expected);
  }

  // An input that is empty at once: the prompt, the refusal, and no archive.
  TempDir dir;
  for (const std::string input : {"", "\n", "\r\n"}) {
    const RunResult run = runVorn(dir.path(), {"x.vorn"}, input);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.output, std::string(kPrompt) + kNoFiles);
    EXPECT_FALSE(fileExists(dir / "x.vorn"));
  }
}

TEST(Cli, MissingFiles) {
  TempDir dir;
  RunResult run = runVorn(dir.path(), {"x.vorn", "gone", "also gone"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.output,
            std::string("File not found, skipping: gone\nFile not found, skipping: also gone\n") +
                kNoFiles);
  EXPECT_FALSE(fileExists(dir / "x.vorn"));

  // Only the files that open are in the header and the stream.
  writeFile(dir / "a", "abc");
  writeFile(dir / "b", "hello\n");
  // The archive is made, but the run fails: a script must not take it for a complete backup.
  run = runVorn(dir.path(), {"x.vorn", "gone", "a", "gone too", "b"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(maskTimes(run.output),
            "File not found, skipping: gone\nFile not found, skipping: gone too\n"
            "a: 2/3 = 5.3333 bpc (66.67%) in T sec\nb: 5/6 = 6.6667 bpc (83.33%) in T sec\n" +
                totalsLine(dir / "x.vorn", 9));
  EXPECT_EQ(headerOf(dir / "x.vorn"), (Entries{{"a", 3}, {"b", 6}}));
  TempDir out;
  run = runVorn(out.path(), {dir / "x.vorn"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(readFile(out / "a"), bytesOf("abc"));
  EXPECT_EQ(readFile(out / "b"), bytesOf("hello\n"));
}

TEST(Cli, EmptyFiles) {
  TempDir dir;
  writeFile(dir / "e1", "");
  writeFile(dir / "e2", "");
  RunResult run = runVorn(dir.path(), {"x.vorn", "e1", "e2"});
  // Every packed file is empty: one "0 bytes" line each and no totals line; the stream is only
  // the final byte of an interval that never narrowed.
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.output, "e1: 0 bytes\ne2: 0 bytes\n");
  const Bytes plain = bytesOf(raw("VORN\r\n         0 e1\r\n         0 e2\r\n\x1a\x0c\x00\xff"));
  const Bytes packed = readFile(dir / "x.vorn");
  ASSERT_EQ(packed.size(), plain.size() + 27 + 4 * 2);  // then the integrity trailer
  EXPECT_EQ(Bytes(packed.begin(), packed.begin() + plain.size()), plain);

  TempDir out;
  const std::string archive = dir / "x.vorn";
  run = runVorn(out.path(), {archive});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.output, "Extracting archive " + archive +
                            " ...\n         0 e1: extracted\n         0 e2: extracted\n");
  EXPECT_TRUE(fileExists(out / "e1"));
  EXPECT_EQ(readFile(out / "e2"), Bytes{});
  run = runVorn(out.path(), {archive});
  EXPECT_EQ(run.output, "Extracting archive " + archive +
                            " ...\n         0 e1: identical\n         0 e2: identical\n");

  // An empty file among others adds no bytes to the stream; its statistics line says "0 bytes".
  writeFile(dir / "a", "abc");
  run = runVorn(dir.path(), {"y.vorn", "e1", "a", "e2"});
  EXPECT_EQ(maskTimes(run.output),
            "e1: 0 bytes\na: 2/3 = 5.3333 bpc (66.67%) in T sec\ne2: 0 bytes\n" +
                totalsLine(dir / "y.vorn", 3));
}

TEST(Cli, CompareOutcomesAndTheEntriesAfterThem) {
  TempDir packDir, dir;
  const std::string hello = "hello world";
  const Bytes tail = randomBytes(300, 1);
  const std::vector<std::pair<std::string, Bytes>> packed = {
      {"same", bytesOf(hello)},
      {"shorter", bytesOf(hello)},
      {"longer", bytesOf(hello)},
      {"twice", bytesOf(hello)},
      {"empty", {}},
      {"fresh", tail},
      {"nofolder/f", bytesOf(hello)},
      {"last", bytesOf("the last entry\n")},
  };
  std::filesystem::create_directory(packDir / "nofolder");
  std::vector<std::string> args = {dir / "x.vorn"};
  for (const auto& [name, bytes] : packed) {
    writeFile(packDir / name, bytes);
    args.push_back(name);
  }
  ASSERT_EQ(runVorn(packDir.path(), args).exitCode, 0);

  writeFile(dir / "same", hello);
  writeFile(dir / "shorter", "hello");
  writeFile(dir / "longer", hello + " and more");
  writeFile(dir / "twice", "hxllo wxrld");
  writeFile(dir / "empty", "a file compared over 0 bytes");
  const RunResult run = runVorn(dir.path(), {"x.vorn"});
  // Differences are results, not failures; the entry that could not be created is a failure.
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.output,
            "Extracting archive x.vorn ...\n"
            "        11 same: identical\n"
            "        11 shorter: differ at offset 5, archive=32 file=-1\n"
            "        11 longer: differ at offset 11, archive=-1 file=32\n"
            "        11 twice: differ at offset 1, archive=101 file=120\n"
            "         0 empty: differ at offset 0, archive=-1 file=97\n"
            "       300 fresh: extracted\n"
            "        11 nofolder/f: cannot create, skipping...\n"
            "        15 last: extracted\n"
            "1 entry was not created because its folder does not exist: vorn -p x.vorn creates the "
            "folders\n");
  EXPECT_EQ(readFile(dir / "fresh"), tail);
  EXPECT_EQ(readFile(dir / "last"), bytesOf("the last entry\n"));
  EXPECT_FALSE(fileExists(dir / "nofolder"));  // no folder is created
  // Compared files are never written.
  EXPECT_EQ(readFile(dir / "shorter"), bytesOf("hello"));
  EXPECT_EQ(readFile(dir / "twice"), bytesOf("hxllo wxrld"));
}

// Messages that could not be written fail the run, whatever else it did: a script must learn that
// it was not told everything. The archive itself is complete and keeps its name.
TEST(Cli, LostStandardOutputFailsTheRun) {
  TempDir dir;
  writeFile(dir / "a", "abc");
  const std::string pack = "cd '" + dir.path() + "' && '" + VORN_BINARY + "' x.vorn a > /dev/full";
  const int status = std::system(pack.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(runVorn(dir.path(), {"x.vorn"}).exitCode, 0);  // compared: identical
}

TEST(Cli, SameNameTwice) {
  TempDir dir;
  writeFile(dir / "a", "abcabc");
  RunResult run = runVorn(dir.path(), {"x.vorn", "a", "a"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(headerOf(dir / "x.vorn"), (Entries{{"a", 6}, {"a", 6}}));
  // The first entry is extracted; the second is compared with the file just written. Without a
  // trailer, small entries at the end are decoded after the stream met its end and wait under
  // temporary names until the run's end tells that it was complete: the second copy still finds
  // the first.
  struct Case {
    std::string label;
    Bytes archive;
    std::string lines;
    Bytes first;  // what "a" holds afterwards
  };
  const Case cases[] = {
      {"with a trailer", readFile(dir / "x.vorn"),
       "         6 a: extracted\n         6 a: identical\n", bytesOf("abcabc")},
      {"without a trailer", archiveOf({{"a", bytesOf("abcabc")}, {"a", bytesOf("abcabc")}}),
       "         6 a: extracted\n         6 a: identical\n", bytesOf("abcabc")},
      {"without a trailer, copies that differ",
       archiveOf({{"a", bytesOf("abc")}, {"a", bytesOf("abd")}}),
       "         3 a: extracted\n         3 a: differ at offset 2, archive=100 file=99\n",
       bytesOf("abc")},
      {"without a trailer, one name two ways",
       archiveOf({{"a", bytesOf("abc")}, {"./a", bytesOf("abc")}, {"a", bytesOf("abc")}}),
       "         3 a: extracted\n         3 ./a: identical\n         3 a: identical\n",
       bytesOf("abc")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir out;
    writeFile(out / "t.vorn", c.archive);
    run = runVorn(out.path(), {"t.vorn"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, "Extracting archive t.vorn ...\n" + c.lines);
    EXPECT_EQ(readFile(out / "a"), c.first);
  }
}

TEST(Cli, ArchiveThatCannotBeCreated) {
  TempDir dir;
  writeFile(dir / "a", "abc");
  const RunResult run = runVorn(dir.path(), {"no/such/folder/x.vorn", "a"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.output, "Cannot create archive: no/such/folder/x.vorn\n");
}

TEST(Cli, BadHeaders) {
  struct Case {
    std::string archive;
    std::string message;  // after the "Extracting archive t.vorn ...\n" line
  };
  const std::string notVorn = "Archive file t.vorn not in VORN format\n";
  const Case cases[] = {
      {"", notVorn},
      {"vorn\r\n\x1a\x0c", notVorn},
      {"VORN \r\n\x1a\x0c", notVorn},
      {"VORNX\r\n", notVorn},
      {"VORN\r\n", "t.vorn: Bad VORN header format -1 0\n"},
      {"VORN\r\n         3 a\r\n", "t.vorn: Bad VORN header format -1 0\n"},
      {raw("VORN\r\n\x1a\x0c\x01"), "t.vorn: Bad VORN header format 12 1\n"},
      {"VORN\r\n\x1a\x0d", "t.vorn: Bad VORN header format 13 0\n"},
      {"VORN\r\n\x1a\x0c", "t.vorn: Bad VORN header format 12 -1\n"},
      // A valid header with no entries, and an empty entry with no stream byte at all: the four
      // reads past the end when the decoder starts are never fatal, but even the final byte of
      // the stream is missing; the empty entry has nothing to lose.
      {raw("VORN\r\n\x1a\x0c\x00"), "Archive t.vorn is truncated\n"},
      {raw("VORN\r\n         0 e\r\n\x1a\x0c\x00"),
       "         0 e: extracted\nArchive t.vorn is truncated\n"},
      // Read past its end four times before its first decision, the stream was never there: no
      // entry with bytes is reported extracted, not even for a while.
      {raw("VORN\r\n         1 a\r\n         1 b\r\n\x1a\x0c\x00"),
       "         1 a: damaged (archive truncated), not extracted\n"
       "         1 b: damaged (archive truncated), not extracted\nArchive t.vorn is truncated\n"
       "2 of 2 entries not restored, the first: a\n"},
      // The same with the final byte: complete archives.
      {raw("VORN\r\n\x1a\x0c\x00\xff"), ""},
      {raw("VORN\r\n         0 e\r\n\x1a\x0c\x00\xff"), "         0 e: extracted\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    writeFile(dir / "t.vorn", c.archive);
    const RunResult run = runVorn(dir.path(), {"t.vorn"});
    SCOPED_TRACE(c.archive);
    EXPECT_EQ(run.output, "Extracting archive t.vorn ...\n" + c.message);
    const bool valid = c.message.find("VORN") == std::string::npos;
    EXPECT_EQ(run.exitCode, valid && c.message.find("truncated") == std::string::npos ? 0 : 1);
    EXPECT_EQ(fileExists(dir / "a"), false);
    EXPECT_EQ(fileExists(dir / "e"), valid && c.archive.find(" e\r\n") != std::string::npos);
  }
}

// A header that cannot be read is refused before any entry is touched, by every run that reads
// an archive, each ending as it ends on a damaged archive: a test with its verdict line. Sizes past
// 2^31 - 1 and names past the longest are no writer's, even where the other entries are sound.
TEST(Cli, RefusedHeaderInEveryMode) {
  TempDir src;
  writeFile(src / "a", "abc");
  writeFile(src / "b", "hello");
  ASSERT_EQ(runVorn(src.path(), {"p.vorn", "a", "b"}).exitCode, 0);
  ASSERT_EQ(runVorn(src.path(), {"-T1", "t.vorn", "a", "b"}).exitCode, 0);
  const std::string plain = textOf(readFile(src / "p.vorn")),
                    blocks = textOf(readFile(src / "t.vorn"));
  auto edited = [](std::string archive, const std::string& from, const std::string& to) {
    const std::size_t at = archive.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return archive.replace(at, from.size(), to);
  };
  const std::string notVorn = "Archive file t.vorn not in VORN format\n";
  struct Case {
    std::string label, archive, message;
  };
  const Case cases[] = {
      {"not an archive", "hello\n", notVorn},
      {"empty", "", notVorn},
      {"a cut header", plain.substr(0, 20), "t.vorn: Bad VORN header format -1 0\n"},
      {"a size past 2^31 - 1", edited(plain, "         5 b", "4294967299 b"),
       "t.vorn: Bad VORN header line 3 (size beyond 2147483647)\n"},
      {"the same in a block archive", edited(blocks, "         5 -", "4294967299 -"),
       "t.vorn: Bad VORN header line 4 (size beyond 2147483647)\n"},
      {"a name past the longest", edited(plain, " b\r\n", " " + std::string(8192, 'n') + "\r\n"),
       "t.vorn: Bad VORN header line 3 (name longer than 8191 bytes)\n"},
  };
  struct Mode {
    std::string option, first, last;
    int exitCode;
  };
  const Mode modes[] = {
      {"", "Extracting archive t.vorn ...\n", "", 1},
      {"-t", "Testing archive t.vorn ...\n", "Archive t.vorn: not sound (see above)\n", 1},
      {"-l", "", "", 1},
      {"-d", "Comparing archive t.vorn ...\n", "", 2},
  };
  for (const Case& c : cases) {
    for (const Mode& m : modes) {
      SCOPED_TRACE(c.label + ", " + (m.option.empty() ? "unpacking" : m.option));
      TempDir dir;
      writeFile(dir / "t.vorn", c.archive);
      std::vector<std::string> args = {"t.vorn"};
      if (!m.option.empty()) args.insert(args.begin(), m.option);
      const RunResult run = runVorn(dir.path(), args);
      EXPECT_EQ(run.exitCode, m.exitCode);
      EXPECT_EQ(run.output, m.first + c.message + m.last);
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    }
  }
}

// Writes `lead` and then `fill` bytes of 'a' into a pipe that vorn with `args` reads as standard
// input; *written is what the pipe took before the reader stopped.
RunResult runOnEndlessPipe(const std::string& dir, const std::vector<std::string>& args,
                           const std::string& lead, std::size_t fill, uint64_t* written) {
  auto* shared = static_cast<uint64_t*>(
      mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (shared == MAP_FAILED) std::abort();
  *shared = 0;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
  const pid_t writer = fork();
  if (writer == 0) {
    close(fds[0]);
    signal(SIGPIPE, SIG_IGN);  // a write to the reader gone fails, and ends the writer
    const std::string chunk(1 << 16, 'a');
    auto put = [&](const char* p, std::size_t n) {
      while (n > 0) {
        const ssize_t k = write(fds[1], p, n);
        if (k <= 0) _exit(0);
        p += k;
        n -= static_cast<std::size_t>(k);
        *shared += static_cast<uint64_t>(k);
      }
    };
    put(lead.data(), lead.size());
    for (std::size_t left = fill; left > 0; left -= std::min(left, chunk.size()))
      put(chunk.data(), std::min(left, chunk.size()));
    _exit(0);
  }
  close(fds[1]);
  RunResult r = Child(dir, args, {}, fds[0]).finish();
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  *written = *shared;
  munmap(shared, sizeof(uint64_t));
  return r;
}

// A header line without end, as a pipe can give, is refused once it passes the longest name: the
// run stops there, having taken a small part of the 64 MiB offered, and never holds the line.
TEST(Cli, EndlessHeaderLineFromAPipe) {
  const std::size_t kFill = std::size_t{64} << 20;
  struct Case {
    std::vector<std::string> args;
    std::string lead, output;
  };
  const std::string name = "/dev/stdin: Bad VORN header line 2 (name longer than 8191 bytes)\n";
  const Case cases[] = {
      {{"-l", "/dev/stdin"}, "VORN\r\n         5 ", name},
      {{"/dev/stdin"}, "VORN2\r\n         5 ", "Extracting archive /dev/stdin ...\n" + name},
      {{"-t", "/dev/stdin"},
       "VORN3\r\nblock size 65536\r\n         5 -rw-r--r-- c ",
       "Testing archive /dev/stdin ...\n/dev/stdin: Bad VORN header line 3 (name longer than "
       "8191 bytes)\nArchive /dev/stdin: not sound (see above)\n"},
      {{"-l", "/dev/stdin"}, "", "Archive file /dev/stdin not in VORN format\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lead);
    TempDir dir;
    uint64_t written = 0;
    const RunResult r = runOnEndlessPipe(dir.path(), c.args, c.lead, kFill, &written);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output, c.output);
    // What the reader's buffer and the pipe hold at most, far below what was offered.
    EXPECT_LT(written, uint64_t{4} << 20);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

TEST(Cli, PrematureEnd) {
  TempDir dir;
  const Bytes first = bytesOf("a short text entry\n"), second = randomBytes(3000, 2);
  writeFile(dir / "first", first);
  writeFile(dir / "second", second);
  writeFile(dir / "third", "never reached");
  ASSERT_EQ(runVorn(dir.path(), {"x.vorn", "first", "second", "third"}).exitCode, 0);
  const Bytes archive = readFile(dir / "x.vorn");
  const std::size_t streamStart = 6 + 3 * 13 + 5 + 6 + 5 + 3;
  ASSERT_GT(archive.size(), streamStart + 2000);

  // The stream ends inside the second entry: the first is still extracted right, and the run
  // stops there with the message and the statistics line of all that was decoded (every stream
  // byte was read). The partial file of the second is removed.
  for (const std::size_t keep : {streamStart + 1000, streamStart + 100}) {
    TempDir out;
    writeFile(out / "t.vorn", Bytes(archive.begin(), archive.begin() + keep));
    const RunResult run = runVorn(out.path(), {"t.vorn"});
    EXPECT_EQ(run.exitCode, 1);
    std::vector<std::pair<int64_t, int64_t>> figures;
    ASSERT_TRUE(matchesWithStats(run.output,
                                 "Extracting archive t.vorn ...\n"
                                 "        19 first: extracted\n"
                                 "      3000 second: Premature end of archive\n{stats}"
                                 "Archive t.vorn is truncated\n"
                                 "2 of 3 entries not restored, the first: second\n",
                                 &figures))
        << run.output;
    EXPECT_EQ(figures[0].first, static_cast<int64_t>(keep - streamStart));
    const std::size_t decoded = static_cast<std::size_t>(figures[0].second) - first.size();
    EXPECT_EQ(readFile(out / "first"), first);
    EXPECT_FALSE(fileExists(out / "second"));
    EXPECT_LT(decoded, second.size());
    EXPECT_FALSE(fileExists(out / "third"));
  }
}

// Extracts `archive` into a fresh folder and checks that every file came back.
void expectUnpacksTo(const std::string& archive,
                     const std::vector<std::pair<std::string, Bytes>>& files) {
  TempDir out;
  const RunResult run = runVorn(out.path(), {archive});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.errors, "");
  std::string expected = "Extracting archive " + archive + " ...\n";
  for (const auto& [name, bytes] : files) {
    char size[16];
    std::snprintf(size, sizeof size, "%10zu ", bytes.size());
    expected += size + name + ": extracted\n";
    EXPECT_EQ(readFile(out / name), bytes) << name;
  }
  EXPECT_EQ(run.output, expected);
}

// --long packs the long-history variant; unpacking takes the variant from the header's first line
// and needs no option. The option is one only where no file of its name exists, and it packs: an
// archive that exists is left alone, and without an archive name the usage is printed.
TEST(Cli, LongVariantOption) {
  TempDir dir;
  const std::string usage = runVorn(dir.path(), {}).output;
  writeFile(dir / "a", "abcabcabc");
  writeFile(dir / "old.vorn", "not an archive");
  struct Case {
    std::vector<std::string> args;
    std::string output;  // "" for a packing run, checked below
    int exitCode;
  };
  const Case cases[] = {
      {{"--long"}, usage, 1},
      {{"--long", "old.vorn"}, "File old.vorn already exists\n", 1},
      {{"--long", "old.vorn", "a"}, "File old.vorn already exists\n", 1},
      {{"--long", "-z", "a"}, "Unknown option: -z\n" + usage, 1},
      {{"--long", "x.vorn", "a"}, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
    const RunResult r = runVorn(dir.path(), c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
    if (!c.output.empty()) {
      EXPECT_EQ(r.output, c.output);
    }
  }
  EXPECT_EQ(readFile(dir / "old.vorn"), bytesOf("not an archive"));
  const Bytes archive = readFile(dir / "x.vorn");
  ASSERT_GE(archive.size(), 7u);
  EXPECT_EQ(std::string(archive.begin(), archive.begin() + 7), "VORN2\r\n");
  expectUnpacksTo(dir / "x.vorn", {{"a", bytesOf("abcabcabc")}});
  // Compared where the file is, as a plain archive would be.
  RunResult r = runVorn(dir.path(), {"x.vorn"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.output.find("a: identical"), std::string::npos) << r.output;

  // Names from standard input, as for the plain format.
  r = runVornFromPipe(dir.path(), {"--long", "y.vorn"}, "a\n");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(readFile(dir / "y.vorn"), archive);

  // A file named --long is an archive as always.
  TempDir named;
  ASSERT_EQ(runVorn(dir.path(), {"p.vorn", "a"}).exitCode, 0);
  writeFile(named / "--long", readFile(dir / "p.vorn"));
  r = runVorn(named.path(), {"--long"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(readFile(named / "a"), bytesOf("abcabcabc"));
}

// The two variants' archives of one input differ only where they must: the header's first line,
// the header's checksum in the trailer and the trailer's own checksum, and the coded stream from
// the first bit where the two match models part. Over this text (the first 1000 bytes of a golden
// input) they never part: the first lookup where the 20-bit index of the plain table meets an
// entry that the 22-bit index tells apart comes only after byte 1100.
TEST(Cli, VariantsDifferOnlyWhereTheyMust) {
  const Bytes full = readFile(std::string(VORN_SOURCE_DIR) + "/tests/golden/text/in/orchard.txt");
  ASSERT_GE(full.size(), 1000u);
  TempDir dir;
  writeFile(dir / "t", Bytes(full.begin(), full.begin() + 1000));
  ASSERT_EQ(runVorn(dir.path(), {"p.vorn", "t"}).exitCode, 0);
  ASSERT_EQ(runVorn(dir.path(), {"--long", "l.vorn", "t"}).exitCode, 0);
  Bytes plain = readFile(dir / "p.vorn");
  const Bytes longer = readFile(dir / "l.vorn");
  ASSERT_EQ(longer.size(), plain.size() + 1);
  plain.insert(plain.begin() + 4, '2');
  // The trailer (27 + 4 bytes for one entry): zeros, the entry's CRC, the header's CRC, the
  // stream's length, the trailer's CRC, the magic.
  const std::size_t trailer = plain.size() - 31;
  std::vector<std::size_t> differ;
  for (std::size_t i = 0; i < plain.size(); ++i)
    if (plain[i] != longer[i]) differ.push_back(i);
  ASSERT_FALSE(differ.empty());
  for (std::size_t i : differ) {
    const std::size_t at = i - trailer;
    EXPECT_TRUE(i >= trailer && ((at >= 7 && at < 11) || (at >= 19 && at < 23)))
        << "offset " << i << " (trailer at " << trailer << ")";
  }
}

TEST(Cli, RoundTripOfVariedFiles) {
  Bytes all256(256);
  for (int i = 0; i < 256; ++i) all256[i] = static_cast<uint8_t>(i);
  Bytes binary = randomBytes(20000, 3);
  // Runs and a repeat inside the random bytes, so that every model has something to find.
  std::fill(binary.begin() + 5000, binary.begin() + 7000, 0);
  std::copy(binary.begin(), binary.begin() + 3000, binary.begin() + 12000);
  std::string text;
  for (int i = 0; i < 200; ++i)
    text += "line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog\n";
  const std::vector<std::pair<std::string, Bytes>> files = {
      {"empty", {}},           {"one", {0x00}},
      {"all256", all256},      {"text.txt", bytesOf(text)},
      {"binary.bin", binary},  {"name with spaces", bytesOf("x")},
      {"caf\xc3\xa9", all256},
  };
  TempDir dir;
  std::vector<std::string> args = {"x.vorn"};
  for (const auto& [name, bytes] : files) {
    writeFile(dir / name, bytes);
    args.push_back(name);
  }
  const RunResult run = runVorn(dir.path(), args);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.errors, "");
  expectUnpacksTo(dir / "x.vorn", files);
}

TEST(Cli, RoundTripOfTheCorpus) {
  const std::string corpus = corpusDir();
  if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(corpus))
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_FALSE(names.empty());

  // Packed where the files are (the corpus folder is only read), unpacked in a fresh folder.
  TempDir dir;
  const std::string archive = dir / "corpus.vorn";
  std::vector<std::string> args = {archive};
  args.insert(args.end(), names.begin(), names.end());
  const RunResult run = runVorn(corpus, args);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  std::vector<std::pair<std::string, Bytes>> files;
  for (const std::string& name : names) files.emplace_back(name, readFile(corpus + "/" + name));
  expectUnpacksTo(archive, files);
}

}  // namespace
}  // namespace vorn::test
