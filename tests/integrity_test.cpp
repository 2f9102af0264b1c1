// What a run reports about the archive it reads and the files it leaves, end to end through the
// built binary: archives cut short (inside the trailer, or without one), single bytes changed in
// the stream, the header and the integrity trailer, the trailer's layout, exit statuses, help,
// names typed on standard input, absolute names, confinement of comparing, runs killed with
// SIGKILL, and a file overwritten while it is packed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/header.h"
#include "coder/byte_io.h"
#include "test_util.h"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Files = std::vector<std::pair<std::string, Bytes>>;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string textOf(const Bytes& b) { return std::string(b.begin(), b.end()); }

// ---- An independent CRC-32 (IEEE, reflected, as gzip and zip), bit by bit ----------------------

uint32_t crc32Of(const uint8_t* p, std::size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}
uint32_t crc32Of(const Bytes& b) { return crc32Of(b.data(), b.size()); }

uint64_t littleEndian(const Bytes& b, std::size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}
void putLittleEndian(Bytes& b, std::size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i)
    b[at + static_cast<std::size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

constexpr std::size_t trailerSize(std::size_t n) { return 27 + 4 * n; }
const std::string kMagic = "VORN-CRC";

bool endsInMagic(const Bytes& archive) {
  return archive.size() >= kMagic.size() &&
         std::equal(kMagic.begin(), kMagic.end(), archive.end() - kMagic.size());
}

// The header's length: through the byte 0 that ends it (names and size fields hold no byte 0).
std::size_t headerLength(const Bytes& archive) {
  const auto zero = std::find(archive.begin(), archive.end(), 0);
  return zero == archive.end() ? 0 : static_cast<std::size_t>(zero - archive.begin()) + 1;
}

// Recomputes the trailer's own checksum after a test changed a field, so that it is consistent.
void resealTrailer(Bytes& archive, std::size_t n) {
  const std::size_t t = archive.size() - trailerSize(n);
  putLittleEndian(archive, t + 15 + 4 * n, crc32Of(archive.data() + t + 3, 12 + 4 * n), 4);
}

// The trailer of `archive` is the one packing `files` must write, field by field.
void expectTrailerOf(const Bytes& archive, const Files& files) {
  const std::size_t n = files.size(), h = headerLength(archive);
  ASSERT_GT(h, 0u);
  ASSERT_GE(archive.size(), h + 1 + trailerSize(n));
  const std::size_t t = archive.size() - trailerSize(n);
  EXPECT_EQ(Bytes(archive.begin() + t, archive.begin() + t + 3), Bytes(3, 0));
  for (std::size_t i = 0; i < n; ++i)
    EXPECT_EQ(littleEndian(archive, t + 3 + 4 * i, 4), crc32Of(files[i].second)) << files[i].first;
  EXPECT_EQ(littleEndian(archive, t + 3 + 4 * n, 4), crc32Of(archive.data(), h)) << "header CRC";
  EXPECT_EQ(littleEndian(archive, t + 7 + 4 * n, 8), t - h) << "stream length";
  EXPECT_EQ(littleEndian(archive, t + 15 + 4 * n, 4), crc32Of(archive.data() + t + 3, 12 + 4 * n))
      << "trailer CRC";
  EXPECT_TRUE(endsInMagic(archive));
}

std::string entryLine(const std::string& name, std::size_t size, const std::string& result) {
  char field[16];
  std::snprintf(field, sizeof field, "%10zu ", size);
  return field + name + ": " + result + "\n";
}

std::string allExtracted(const Files& files) {
  std::string lines;
  for (const auto& [name, bytes] : files) lines += entryLine(name, bytes.size(), "extracted");
  return lines;
}

// Files under `dir` whose names mark an incomplete output.
std::vector<std::string> partialFilesIn(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->path().filename().string().find(".vorn-partial-") != std::string::npos)
      found.push_back(it->path().string());
  return found;
}

// The results printed for each entry, in order: "%10ld NAME: RESULT" lines. An entry may have
// more than one (a late verdict repeats its name).
std::map<std::string, std::vector<std::string>> resultsOf(const std::string& output) {
  std::map<std::string, std::vector<std::string>> results;
  for (std::size_t start = 0; start < output.size();) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    start = end + 1;
    if (line.size() < 12 || line[10] != ' ' || !std::isdigit(static_cast<unsigned char>(line[9])))
      continue;
    const std::size_t colon = line.find(": ", 11);
    if (colon == std::string::npos) continue;
    results[line.substr(11, colon - 11)].push_back(line.substr(colon + 2));
  }
  return results;
}

std::string lastResult(const std::map<std::string, std::vector<std::string>>& results,
                       const std::string& name) {
  const auto it = results.find(name);
  return it == results.end() ? "" : it->second.back();
}

std::size_t count(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
    ++n;
  return n;
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The output without its closing count of the entries not restored, if it has one (the
// count has tests of its own, Integrity.EntriesNotRestoredAreCounted).
std::string beforeTheCount(const std::string& output) {
  const std::size_t last = output.rfind('\n', output.size() >= 2 ? output.size() - 2 : 0);
  const std::string tail = output.substr(last == std::string::npos ? 0 : last + 1);
  if (tail.find(" not restored, the first: ") == std::string::npos) return output;
  return output.substr(0, last == std::string::npos ? 0 : last + 1);
}

// ---- The archive most cases damage -----------------------------------------------------------

// Prose-like text: words drawn from a small vocabulary, in sentences.
Bytes prose(std::size_t size, uint32_t seed) {
  static const char* const kWords[] = {
      "the",    "archive", "keeps",  "every", "file",    "whole",   "and",    "a",
      "reader", "checks",  "what",   "it",    "decodes", "against", "sums",   "written",
      "beside", "stream",  "of",     "bits",  "model",   "learns",  "from",   "context",
      "before", "after",   "backup", "night", "tape",    "disk",    "copies", "restore"};
  const Bytes pick = randomBytes(size, seed);
  std::string text;
  bool capital = true;
  for (std::size_t i = 0; text.size() < size; ++i) {
    std::string word = kWords[pick[i % pick.size()] % 32];
    if (capital) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    text += word;
    capital = pick[(i * 7 + 3) % pick.size()] % 11 == 0;
    text += capital ? ". " : (pick[(i * 5 + 1) % pick.size()] % 13 == 0 ? ",\n" : " ");
  }
  text.resize(size);
  return bytesOf(text);
}

// CSV-like lines: an increasing id, a date, a name from a few, an amount.
Bytes csv(std::size_t size, uint32_t seed) {
  static const char* const kNames[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot"};
  const Bytes pick = randomBytes(4 * size, seed);
  std::string text = "id,date,name,amount\n";
  for (std::size_t i = 0; text.size() < size; ++i) {
    char line[96];
    std::snprintf(line, sizeof line, "%zu,2026-%02d-%02d,%s,%d.%02d\n", 1000 + i,
                  1 + pick[4 * i] % 12, 1 + pick[4 * i + 1] % 28, kNames[pick[4 * i + 2] % 6],
                  pick[4 * i + 3] * 7 % 1000, pick[4 * i] % 100);
    text += line;
  }
  text.resize(size);
  return bytesOf(text);
}

struct PackedSet {
  Files files;
  Bytes archive;           // as packed: header, stream, trailer
  Bytes plain;             // the same without its trailer, as other writers of the format make
  std::size_t header = 0;  // header length
  std::size_t stream = 0;  // coded stream length
  std::vector<std::size_t> ends;  // stream bytes the encoder had written when each entry was done
};

// Packed once per test program by the built binary.
const PackedSet& packedSet() {
  static const PackedSet set = [] {
    PackedSet s;
    s.files = {{"prose.txt", prose(20000, 1)},
               {"data.csv", csv(30000, 2)},
               {"note", bytesOf("tiny note: 7f3a-19c2-b04e\n")},
               {"t", bytesOf("ok")},
               {"empty", {}}};
    TempDir dir;
    std::vector<std::string> args = {"x.vorn"};
    for (const auto& [name, bytes] : s.files) {
      writeFile(dir / name, bytes);
      args.push_back(name);
    }
    const RunResult run = runVorn(dir.path(), args);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // The console output of packing is as it always was: one statistics line per file, and the
    // totals line's length is the archive's up to the stream's final byte (the trailer excluded).
    std::vector<std::pair<int64_t, int64_t>> figures;
    EXPECT_TRUE(matchesWithStats(run.output,
                                 "prose.txt: {stats}data.csv: {stats}note: {stats}t: {stats}"
                                 "empty: 0 bytes\n{stats}",
                                 &figures))
        << run.output;
    s.archive = readFile(dir / "x.vorn");
    EXPECT_TRUE(endsInMagic(s.archive)) << "the archive ends in no trailer";
    s.header = headerLength(s.archive);
    const std::size_t n = s.files.size();
    if (figures.size() != 5 || !endsInMagic(s.archive) ||
        s.archive.size() < s.header + trailerSize(n))
      return s;
    s.plain.assign(s.archive.begin(),
                   s.archive.end() - static_cast<std::ptrdiff_t>(trailerSize(n)));
    s.stream = s.plain.size() - s.header;
    EXPECT_EQ(figures.back().first, static_cast<int64_t>(s.plain.size()));
    std::size_t at = 0;
    for (std::size_t i = 0, f = 0; i < n; ++i) {
      if (!s.files[i].second.empty()) at += static_cast<std::size_t>(figures[f++].first);
      s.ends.push_back(at);
    }
    EXPECT_EQ(at + 1, s.stream);  // the final byte
    return s;
  }();
  return set;
}

// Fails the test unless the set packed as expected.
#define REQUIRE_SET(s)              \
  const PackedSet& s = packedSet(); \
  ASSERT_EQ(s.ends.size(), s.files.size()) << "packing the set failed"

// Runs extraction of `archive` in a fresh folder, and comparison in a folder holding the originals.
struct TwoRuns {
  RunResult extract, compare;
  std::map<std::string, std::vector<std::string>> extracted, compared;
};
TwoRuns extractAndCompare(
    const Bytes& archive, const Files& files,
    const std::function<void(const std::string& dir, const RunResult&)>& checkExtracted) {
  TwoRuns runs;
  {
    TempDir out;
    writeFile(out / "t.vorn", archive);
    runs.extract = runVornWithin(120, out.path(), {"t.vorn"});
    runs.extracted = resultsOf(runs.extract.output);
    checkExtracted(out.path(), runs.extract);
    EXPECT_EQ(partialFilesIn(out.path()), std::vector<std::string>{});
  }
  TempDir dir;
  for (const auto& [name, bytes] : files) writeFile(dir / name, bytes);
  writeFile(dir / "t.vorn", archive);
  runs.compare = runVornWithin(120, dir.path(), {"t.vorn"});
  runs.compared = resultsOf(runs.compare.output);
  for (const auto& [name, bytes] : files) EXPECT_EQ(readFile(dir / name), bytes);
  return runs;
}

// The entry being decoded when "Premature end of archive" was printed, or "" if it was not.
std::string entryAtPrematureEnd(const std::string& output) {
  const std::size_t at = output.find("Premature end of archive\n");
  if (at == std::string::npos) return "";
  const auto results = resultsOf(output.substr(0, at) + "\n");
  std::string last;
  std::size_t lastAt = 0;
  for (const auto& [name, lines] : results) {
    const std::size_t line = output.rfind(" " + name + ": ", at);
    if (line != std::string::npos && line >= lastAt) last = name, lastAt = line;
  }
  return last;
}

// ---- Truncation ---------------------------------------------------------------------------------

const std::set<std::string> kTruncatedExtract = {"damaged (archive truncated), not extracted",
                                                 "damaged (archive truncated), removed",
                                                 "Premature end of archive"};
const std::set<std::string> kTruncatedCompare = {
    "damaged (archive truncated), comparison not valid", "Premature end of archive"};

// The cuts of the archive without its trailer: the stream length kept. The decoder has read an
// entry's stream up to ends[i] + 4 bytes when its last bit is decoded, so an entry is sure to be
// whole when that many bytes are kept; when fewer than ends[i] are kept, the end was met before
// its last decision and the entry must be reported damaged. Between the two it may go either way,
// but what is extracted is exact.
std::vector<std::pair<std::string, std::size_t>> cutsOf(const PackedSet& s) {
  const std::size_t L = s.stream, e1 = s.ends[0], e2 = s.ends[1];
  std::vector<std::pair<std::string, std::size_t>> cuts = {
      {"after data.csv, just enough", e2 + 4}, {"after data.csv, 1 short", e2 + 3},
      {"at the end of data.csv", e2},          {"1 before the end of data.csv", e2 - 1},
      {"middle of data.csv", (e1 + e2) / 2},   {"after prose.txt, just enough", e1 + 4},
      {"at the end of prose.txt", e1},         {"1 before the end of prose.txt", e1 - 1},
      {"middle of prose.txt", e1 / 2},         {"only 2 stream bytes", 2},
      {"header only, no stream", 0},
  };
  // Every cut of up to 24 bytes at the end, through the tiny entries into data.csv.
  for (std::size_t k = 1; k <= 24; ++k) cuts.emplace_back(std::to_string(k) + " bytes", L - k);
  return cuts;
}

// A cut can leave a stream that is itself the complete coding of other contents: its decoder
// meets the end exactly as a complete stream's does, and no reader can tell it was cut (the coder
// makes that common for cuts of a few bytes at the end). Likewise a cut that leaves such a stream
// followed by one or two zero bytes looks exactly like an archive of ours cut inside its trailer.
// The in-memory coder tells those apart: they decode to bytes that code back to the very same
// stream. What the archive decodes to is returned then.
enum class Cut { kDetectable, kCompleteStream, kCompleteStreamAndZeros };
Cut classifyCut(const PackedSet& s, std::size_t keep, std::vector<Bytes>* decoded) {
  std::vector<std::size_t> sizes;
  for (const auto& f : s.files) sizes.push_back(f.second.size());
  for (std::size_t zeros = 0; zeros < 3 && zeros <= keep; ++zeros) {
    const Bytes stream(s.plain.begin() + s.header, s.plain.begin() + s.header + keep - zeros);
    if (zeros > 0 && s.plain[s.header + keep - zeros] != 0) break;
    *decoded = unpackInMemory(stream, sizes);
    if (packInMemory(*decoded) == stream)
      return zeros == 0 ? Cut::kCompleteStream : Cut::kCompleteStreamAndZeros;
  }
  return Cut::kDetectable;
}

TEST(Integrity, TruncatedArchiveExtracts) {
  REQUIRE_SET(s);
  int detectable = 0;
  for (const auto& [label, keep] : cutsOf(s)) {
    SCOPED_TRACE(label + ": " + std::to_string(keep) + " of " + std::to_string(s.stream) +
                 " stream bytes kept");
    TempDir out;
    writeFile(out / "t.vorn", Bytes(s.plain.begin(), s.plain.begin() + s.header + keep));
    const RunResult r = runVornWithin(120, out.path(), {"t.vorn"});
    EXPECT_EQ(r.output.rfind("Extracting archive t.vorn ...\n", 0), 0u);
    EXPECT_EQ(partialFilesIn(out.path()), std::vector<std::string>{});
    EXPECT_EQ(r.errors, "");
    std::vector<Bytes> decoded;
    const Cut cut = classifyCut(s, keep, &decoded);
    if (cut == Cut::kCompleteStream) {
      // Read as the archive it is: nothing tells it from a complete one.
      EXPECT_EQ(r.exitCode, 0) << r.output;
      for (std::size_t i = 0; i < s.files.size(); ++i)
        EXPECT_EQ(readFile(out / s.files[i].first), decoded[i]) << s.files[i].first;
      continue;
    }
    if (cut == Cut::kCompleteStreamAndZeros) {
      // Just like an archive of ours cut to one or two bytes of its trailer: the entries decoded
      // after the end was met may be wrong either way, so they are not left behind.
      EXPECT_EQ(r.exitCode, 1) << r.output;
      EXPECT_TRUE(endsWith(beforeTheCount(r.output), "\nArchive t.vorn is truncated\n")) << r.output;
      for (std::size_t i = 0; i < s.files.size(); ++i) {
        const std::string& name = s.files[i].first;
        if (lastResult(resultsOf(r.output), name) == "extracted") {
          EXPECT_EQ(readFile(out / name), s.files[i].second) << name;
        } else {
          EXPECT_FALSE(fileExists(out / name)) << name;
        }
      }
      continue;
    }
    ++detectable;
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(endsWith(beforeTheCount(r.output), "\nArchive t.vorn is truncated\n")) << r.output;
    EXPECT_EQ(count(r.output, "Archive t.vorn is truncated"), 1u) << r.output;
    const auto results = resultsOf(r.output);
    for (std::size_t i = 0; i < s.files.size(); ++i) {
      const auto& [name, bytes] = s.files[i];
      const std::string last = lastResult(results, name);
      SCOPED_TRACE(name + ": " + last);
      if (last == "extracted") {
        EXPECT_TRUE(fileExists(out / name));
        EXPECT_EQ(readFile(out / name), bytes);
      } else {
        EXPECT_FALSE(fileExists(out / name));
        // Not reached at all, after a premature end; or reported damaged.
        EXPECT_TRUE(last.empty() || kTruncatedExtract.count(last)) << r.output;
      }
      if (!bytes.empty() && s.ends[i] + 4 <= keep) {
        EXPECT_EQ(results.count(name) ? results.at(name) : std::vector<std::string>{},
                  std::vector<std::string>{"extracted"});
      }
      if (!bytes.empty() && s.ends[i] > keep) {
        EXPECT_NE(last, "extracted") << r.output;
      }
    }
  }
  // A floor on what the table exercises: the cuts well inside entries all run out early.
  EXPECT_GE(detectable, 10);
}

TEST(Integrity, TruncatedArchiveCompares) {
  REQUIRE_SET(s);
  for (const auto& [label, keep] : cutsOf(s)) {
    SCOPED_TRACE(label + ": " + std::to_string(keep) + " of " + std::to_string(s.stream) +
                 " stream bytes kept");
    std::vector<Bytes> decoded;
    if (classifyCut(s, keep, &decoded) != Cut::kDetectable) continue;  // seen when extracting
    TempDir dir;
    for (const auto& [name, bytes] : s.files) writeFile(dir / name, bytes);
    writeFile(dir / "t.vorn", Bytes(s.plain.begin(), s.plain.begin() + s.header + keep));
    const RunResult r = runVornWithin(120, dir.path(), {"t.vorn"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(endsWith(beforeTheCount(r.output), "\nArchive t.vorn is truncated\n")) << r.output;
    const auto results = resultsOf(r.output);
    for (std::size_t i = 0; i < s.files.size(); ++i) {
      const auto& [name, bytes] = s.files[i];
      const std::string last = lastResult(results, name);
      SCOPED_TRACE(name + ": " + last);
      // A difference found before "Premature end of archive" is printed stands beside it.
      const bool differBeforeEnd =
          last.rfind("differ at offset ", 0) == 0 && entryAtPrematureEnd(r.output) == name;
      EXPECT_TRUE(last.empty() || last == "identical" || kTruncatedCompare.count(last) ||
                  differBeforeEnd)
          << r.output;
      if (!bytes.empty() && s.ends[i] + 4 <= keep) {
        EXPECT_EQ(last, "identical");
      }
      if (!bytes.empty() && s.ends[i] > keep) {
        EXPECT_NE(last, "identical") << r.output;
      }
      EXPECT_EQ(readFile(dir / name), bytes);  // compared files are never written
    }
    EXPECT_EQ(partialFilesIn(dir.path()), std::vector<std::string>{});
  }
}

// A cut that changes no decoded bit, so that only the count of reads past the end shows it: the
// last entries end in a long run of zero bytes, coded as 0 decisions, and a decoder that reads a
// zero in place of a missing byte has a smaller window, so it decodes those 0s all the same. Cut
// by one or two bytes, the stream is read past its end four or five times (not yet the sixth,
// "Premature end of archive"). Every entry decoded after the first of those reads must still be
// reported, even though its bytes came out right: nothing could vouch for them.
TEST(Integrity, CutSeenOnlyAtTheEnd) {
  Bytes zeros(8192, 0);
  const Bytes head = prose(3000, 5);
  std::copy(head.begin(), head.end(), zeros.begin());
  const Files files = {{"text", prose(4000, 6)}, {"zeros", zeros}, {"one", Bytes(1, 0)}};
  const Bytes plain = archiveOf(files);
  const std::size_t header = headerLength(plain);
  for (const std::size_t cut : {std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE("cut by " + std::to_string(cut));
    const Bytes archive(plain.begin(), plain.end() - static_cast<std::ptrdiff_t>(cut));
    bool premature = true;
    ASSERT_EQ(unpackInMemory(Bytes(archive.begin() + header, archive.end()),
                             {4000, zeros.size(), 1}, &premature),
              (std::vector<Bytes>{files[0].second, files[1].second, files[2].second}));
    ASSERT_FALSE(premature);
    const TwoRuns runs =
        extractAndCompare(archive, files, [&](const std::string& out, const RunResult& r) {
          EXPECT_EQ(r.exitCode, 1);
          EXPECT_EQ(r.output.find("Premature"), std::string::npos) << r.output;
          EXPECT_TRUE(endsWith(beforeTheCount(r.output), "\nArchive t.vorn is truncated\n")) << r.output;
          const auto results = resultsOf(r.output);
          EXPECT_EQ(lastResult(results, "text"), "extracted");
          EXPECT_EQ(readFile(out + "/text"), files[0].second);
          for (const char* name : {"zeros", "one"}) {
            EXPECT_EQ(kTruncatedExtract.count(lastResult(results, name)), 1u) << name << "\n"
                                                                              << r.output;
            EXPECT_FALSE(fileExists(out + "/" + name)) << name;
          }
        });
    EXPECT_EQ(runs.compare.exitCode, 1);
    EXPECT_EQ(lastResult(runs.compared, "text"), "identical");
    for (const char* name : {"zeros", "one"}) {
      EXPECT_EQ(lastResult(runs.compared, name),
                "damaged (archive truncated), comparison not valid")
          << name << "\n"
          << runs.compare.output;
    }
  }
}

// The archive as packed, cut inside its trailer but after its three zero bytes: the coded stream
// is whole, so every entry is restored (or compared) exactly, and the run still reports the
// archive as truncated. (A cut into the zero bytes looks like a stream cut to the complete coding
// of other bytes, and is handled as a truncated stream: the cases of TruncatedArchiveExtracts.)
TEST(Integrity, TruncatedTrailer) {
  REQUIRE_SET(s);
  const std::size_t trailer = trailerSize(s.files.size());
  for (const std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{8}, std::size_t{9},
                                trailer - 4, trailer - 3}) {
    SCOPED_TRACE("cut by " + std::to_string(cut) + " bytes");
    const Bytes archive(s.archive.begin(), s.archive.end() - static_cast<std::ptrdiff_t>(cut));
    const TwoRuns runs =
        extractAndCompare(archive, s.files, [&](const std::string& out, const RunResult& r) {
          EXPECT_EQ(r.exitCode, 1);
          EXPECT_EQ(r.output.rfind("Extracting archive t.vorn ...\n" + allExtracted(s.files), 0),
                    0u)
              << r.output;
          EXPECT_EQ(count(r.output, "\nArchive t.vorn is truncated"), 1u) << r.output;
          for (const auto& [name, bytes] : s.files)
            EXPECT_EQ(readFile(out + "/" + name), bytes) << name;
        });
    EXPECT_EQ(runs.compare.exitCode, 1);
    EXPECT_EQ(count(runs.compare.output, "\nArchive t.vorn is truncated"), 1u)
        << runs.compare.output;
    for (const auto& [name, bytes] : s.files)
      EXPECT_EQ(lastResult(runs.compared, name), "identical");
  }
}

// ---- The trailer, and the damage it shows -------------------------------------------------------

TEST(Integrity, TrailerLayout) {
  EXPECT_EQ(crc32Of(bytesOf("123456789")), 0xCBF43926u);  // the checksum of the test itself
  REQUIRE_SET(s);
  expectTrailerOf(s.archive, s.files);
  // The header and the stream are what any writer of the format makes: the in-memory coder gives
  // the same bytes.
  EXPECT_EQ(s.plain, archiveOf(s.files));

  // A file that is empty, alone: the stream is the final byte only.
  TempDir dir;
  writeFile(dir / "e", "");
  ASSERT_EQ(runVorn(dir.path(), {"x.vorn", "e"}).exitCode, 0);
  expectTrailerOf(readFile(dir / "x.vorn"), {{"e", {}}});
}

const std::string kChecksumDamaged = "damaged in archive (checksum mismatch), not extracted";
std::string compareWarning(const std::string& name) {
  return "Warning: " + name + ": archive copy is damaged (checksum mismatch)\n";
}

TEST(Integrity, FlippedStreamByte) {
  REQUIRE_SET(s);
  ASSERT_GE(s.ends[2], s.ends[1] + 12) << "the note codes to too few bytes for a flip inside it";
  // Stream positions, each well inside one entry's coded bytes (the entry that reads it). Wrong
  // bits decoded from there on may also make the stream run out early: "Premature end of archive"
  // is then the damaged entry's report, and later entries are not reached.
  const std::pair<std::size_t, std::size_t> flips[] = {
      {0, 0}, {s.ends[0] / 2, 0}, {(s.ends[0] + s.ends[1]) / 2, 1}, {s.ends[1] + 6, 2}};
  for (const auto& [at, hit] : flips) {
    SCOPED_TRACE("stream byte " + std::to_string(at) + " changed, in " + s.files[hit].first);
    Bytes archive = s.archive;
    archive[s.header + at] ^= 0x10;
    const TwoRuns runs =
        extractAndCompare(archive, s.files, [&](const std::string& out, const RunResult& r) {
          EXPECT_EQ(r.exitCode, 1);
          const auto results = resultsOf(r.output);
          for (std::size_t i = 0; i < s.files.size(); ++i) {
            const auto& [name, bytes] = s.files[i];
            const std::string last = lastResult(results, name);
            SCOPED_TRACE(name + ": " + last);
            if (last == "extracted") {
              EXPECT_EQ(readFile(out + "/" + name), bytes);
            } else {
              EXPECT_TRUE(last == kChecksumDamaged || last == "Premature end of archive" ||
                          (last.empty() && i > hit))
                  << r.output;
              EXPECT_FALSE(fileExists(out + "/" + name));
            }
            if (i < hit) {
              EXPECT_EQ(last, "extracted");
            }
            if (i == hit) {
              EXPECT_TRUE(last == kChecksumDamaged || last == "Premature end of archive")
                  << r.output;
            }
          }
        });
    // Comparing: the entries before are identical and not warned about; the hit one is.
    EXPECT_EQ(runs.compare.exitCode, 1);
    for (std::size_t i = 0; i < hit; ++i) {
      EXPECT_EQ(lastResult(runs.compared, s.files[i].first), "identical");
      EXPECT_EQ(count(runs.compare.output, compareWarning(s.files[i].first)), 0u);
    }
    EXPECT_NE(lastResult(runs.compared, s.files[hit].first), "identical");
    if (entryAtPrematureEnd(runs.compare.output) != s.files[hit].first) {
      EXPECT_EQ(count(runs.compare.output, compareWarning(s.files[hit].first)), 1u)
          << runs.compare.output;
    }
  }
}

TEST(Integrity, FlippedHeaderByte) {
  REQUIRE_SET(s);
  const std::string headerText(s.archive.begin(), s.archive.begin() + s.header);
  const std::string warning = "Warning: header of t.vorn is damaged (checksum mismatch)\n";

  // A name byte: "note" reads as "nota"; every entry decodes as packed, under that name.
  {
    Bytes archive = s.archive;
    const std::size_t at = headerText.find(" note\r\n");
    ASSERT_NE(at, std::string::npos);
    archive[at + 4] ^= 'e' ^ 'a';
    Files renamed = s.files;
    renamed[2].first = "nota";
    TempDir out;
    writeFile(out / "t.vorn", archive);
    const RunResult r = runVornWithin(120, out.path(), {"t.vorn"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output, "Extracting archive t.vorn ...\n" + warning + allExtracted(renamed));
    for (const auto& [name, bytes] : renamed) EXPECT_EQ(readFile(out / name), bytes) << name;
  }
  // A size digit: data.csv's 30000 reads as 20000, so it and the entries after it decode wrong
  // bytes; the empty entry's checksum still holds.
  {
    Bytes archive = s.archive;
    const std::size_t at = headerText.find("30000 data.csv\r\n");
    ASSERT_NE(at, std::string::npos);
    archive[at] ^= '3' ^ '2';
    TempDir out;
    writeFile(out / "t.vorn", archive);
    const RunResult r = runVornWithin(120, out.path(), {"t.vorn"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output, "Extracting archive t.vorn ...\n" + warning +
                            entryLine("prose.txt", 20000, "extracted") +
                            entryLine("data.csv", 20000, kChecksumDamaged) +
                            entryLine("note", s.files[2].second.size(), kChecksumDamaged) +
                            entryLine("t", 2, kChecksumDamaged) +
                            entryLine("empty", 0, "extracted") +
                            "3 of 5 entries not restored, the first: data.csv\n");
    EXPECT_EQ(readFile(out / "prose.txt"), s.files[0].second);
    for (const char* gone : {"data.csv", "note", "t"}) EXPECT_FALSE(fileExists(out / gone)) << gone;
    EXPECT_TRUE(fileExists(out / "empty"));
    EXPECT_EQ(partialFilesIn(out.path()), std::vector<std::string>{});
  }
}

TEST(Integrity, DamagedTrailer) {
  REQUIRE_SET(s);
  const std::size_t n = s.files.size(), t = s.archive.size() - trailerSize(n);
  const std::string warning =
      "Warning: integrity trailer of t.vorn is damaged, its checksums are used all the same\n";
  const std::string magicWarning =
      "Warning: integrity trailer of t.vorn is damaged (its magic), "
      "its checksums are used all the same\n";
  const std::string appended =
      "Archive t.vorn has 1 bytes after the end of its coded stream: "
      "damaged, or something was appended\n";
  struct Case {
    std::string label;
    std::function<void(Bytes&)> damage;
    std::string notice;  // printed after the first line; the entries are then all extracted
    std::string last;    // printed after the entries
  };
  std::vector<Case> cases = {
      {"a zero byte", [&](Bytes& a) { a[t + 1] = 7; }, warning, ""},
      {"an entry checksum", [&](Bytes& a) { a[t + 3] ^= 1; }, warning, ""},
      {"the header checksum", [&](Bytes& a) { a[t + 3 + 4 * n] ^= 0x80; }, warning, ""},
      {"the stream length", [&](Bytes& a) { a[t + 7 + 4 * n] ^= 1; }, warning, ""},
      // Consistent in itself, the trailer is used: its length is what disagrees.
      {"the stream length, trailer resealed",
       [&](Bytes& a) {
         a[t + 7 + 4 * n] ^= 1;
         resealTrailer(a, n);
       },
       "Warning: coded stream of t.vorn is damaged (" + std::to_string(s.stream) +
           " bytes, its trailer says " + std::to_string(s.stream ^ 1) + ")\n",
       ""},
      {"the trailer's own checksum", [&](Bytes& a) { a[t + 15 + 4 * n] ^= 1; }, warning, ""},
      // Outside the trailer's own checksum, but not outside the reader's view.
      {"a byte past the magic", [&](Bytes& a) { a.push_back('\n'); }, "", appended},
  };
  for (std::size_t k = 0; k < kMagic.size(); ++k)
    cases.push_back({"magic byte " + std::to_string(k),
                     [&, k](Bytes& a) { a[t + 19 + 4 * n + k] ^= 0x20; }, magicWarning, ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Bytes archive = s.archive;
    c.damage(archive);
    TempDir out;
    writeFile(out / "t.vorn", archive);
    const RunResult r = runVornWithin(120, out.path(), {"t.vorn"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output,
              "Extracting archive t.vorn ...\n" + c.notice + allExtracted(s.files) + c.last);
    for (const auto& [name, bytes] : s.files) EXPECT_EQ(readFile(out / name), bytes) << name;
  }

  // A consistent trailer whose checksum of "note" is wrong: the entry is damaged as far as the
  // reader can tell, though its bytes decode as packed.
  Bytes archive = s.archive;
  archive[t + 3 + 4 * 2] ^= 0x01;
  resealTrailer(archive, n);
  const TwoRuns runs =
      extractAndCompare(archive, s.files, [&](const std::string& out, const RunResult& r) {
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.output,
                  "Extracting archive t.vorn ...\n" + entryLine("prose.txt", 20000, "extracted") +
                      entryLine("data.csv", 30000, "extracted") +
                      entryLine("note", s.files[2].second.size(), kChecksumDamaged) +
                      entryLine("t", 2, "extracted") + entryLine("empty", 0, "extracted") +
                      "1 of 5 entries not restored, the first: note\n");
        EXPECT_FALSE(fileExists(out + "/note"));
        EXPECT_EQ(readFile(out + "/t"), bytesOf("ok"));
      });
  EXPECT_EQ(runs.compare.exitCode, 1);
  std::string expected = "Extracting archive t.vorn ...\n";
  for (const auto& [name, bytes] : s.files) {
    expected += entryLine(name, bytes.size(), "identical");
    if (name == "note") expected += compareWarning("note");
  }
  EXPECT_EQ(runs.compare.output, expected + "1 of 5 entries not restored, the first: note\n");
}

// ---- Bytes slipped in or out, entry counts changed, bytes left over
// ------------------------------

Bytes erased(Bytes b, std::size_t at) {
  b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
  return b;
}
Bytes inserted(Bytes b, std::size_t at, uint8_t byte) {
  b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), byte);
  return b;
}

struct DamageCase {
  std::string label;
  Bytes archive;
  Files named;                     // the entries as the damaged header names them, bytes as packed
  std::set<std::string> kept;      // names that must come out extracted (right, as every one must)
  std::vector<std::string> lines;  // archive-level lines that must be printed, each once
};

// Whatever the damage, every entry left under a name holds the bytes packed for it, and no
// temporary file stays; the run says what it found and ends with 1.
void expectDamageHandled(const DamageCase& c) {
  SCOPED_TRACE(c.label);
  TempDir out;
  writeFile(out / "t.vorn", c.archive);
  const RunResult r = runVornWithin(120, out.path(), {"t.vorn"});
  EXPECT_EQ(r.exitCode, 1) << r.output;
  for (const std::string& line : c.lines) EXPECT_EQ(count(r.output, line + "\n"), 1u) << r.output;
  const auto results = resultsOf(r.output);
  for (const auto& [name, bytes] : c.named) {
    const std::string last = lastResult(results, name);
    if (c.kept.count(name)) {
      EXPECT_EQ(last, "extracted") << name << "\n" << r.output;
    }
    if (last == "extracted") {
      EXPECT_EQ(readFile(out / name), bytes) << name;
    } else {
      EXPECT_FALSE(fileExists(out / name)) << name << ": " << last;
    }
  }
  EXPECT_EQ(partialFilesIn(out.path()), std::vector<std::string>{});
}

// A trailer whose own checksum holds is used wherever the archive's length or the header's count
// put it: every entry is checked against it, and one byte slipped into or out of the header or the
// stream never leaves a wrong file. (Before, such a trailer was thrown away as damaged and the
// entries after the slip were extracted wrong.)
TEST(Integrity, SlippedBytesAndMisplacedTrailer) {
  REQUIRE_SET(s);
  const std::size_t n = s.files.size(), t = s.archive.size() - trailerSize(n);
  const std::string headerText(s.archive.begin(), s.archive.begin() + s.header);
  const std::size_t note = headerText.find(" note\r\n");
  ASSERT_NE(note, std::string::npos);
  const std::string headerWarning = "Warning: header of t.vorn is damaged (checksum mismatch)";
  auto lengthWarning = [&](std::size_t length) {
    return "Warning: coded stream of t.vorn is damaged (" + std::to_string(length) +
           " bytes, its trailer says " + std::to_string(s.stream) + ")";
  };
  const std::string notVerified =
      "Warning: integrity trailer of t.vorn is damaged, its checksums are used all the same";
  Files renamed = s.files;
  renamed[0].first = "rose.txt";  // the first size field one blank short: the name starts later
  Files inserted3 = s.files;
  inserted3[2].first = "noXte";
  std::set<std::string> all;
  for (const auto& [name, bytes] : s.files) all.insert(name);
  const std::set<std::string> renamedAll = {"rose.txt", "data.csv", "note", "t", "empty"};
  const std::set<std::string> noteRenamed = {"prose.txt", "data.csv", "noXte", "t", "empty"};
  const std::size_t inCsv = s.header + (s.ends[0] + s.ends[1]) / 2;

  std::vector<DamageCase> cases = {
      {"a header byte deleted", erased(s.archive, 6), renamed, renamedAll, {headerWarning}},
      {"a header byte inserted",
       inserted(s.archive, note + 3, 'X'),
       inserted3,
       noteRenamed,
       {headerWarning}},
      {"a stream byte deleted in data.csv",
       erased(s.archive, inCsv),
       s.files,
       {"prose.txt"},
       {lengthWarning(s.stream - 1)}},
      {"a stream byte inserted in data.csv",
       inserted(s.archive, inCsv, 0x5A),
       s.files,
       {"prose.txt"},
       {lengthWarning(s.stream + 1)}},
      {"a stream byte inserted at its start",
       inserted(s.archive, s.header, 0x5A),
       s.files,
       {},
       {lengthWarning(s.stream + 1)}},
      {"the final stream byte deleted",
       erased(s.archive, t - 1),
       s.files,
       {"prose.txt", "data.csv"},
       {lengthWarning(s.stream - 1)}},
      // The trailer itself slipped: it no longer holds by its own CRC, but its checksums, counted
      // from its start or back from its end, still vouch for every entry.
      {"a trailer byte deleted", erased(s.archive, t + 5), s.files, all, {notVerified}},
      {"a trailer byte inserted", inserted(s.archive, t + 5, 0), s.files, all, {notVerified}},
      // A copy of the trailer appended ends the archive in a trailer that holds: the real one
      // is then part of the stream, as far as the copy tells, and the entries are checked by it.
      {"the trailer appended again",
       [&] {
         Bytes b = s.archive;
         b.insert(b.end(), s.archive.begin() + t, s.archive.end());
         return b;
       }(),
       s.files,
       all,
       {lengthWarning(s.stream + trailerSize(n))}},
  };
  for (const std::size_t extra : {std::size_t{1}, std::size_t{100}}) {
    Bytes b = s.archive;
    const Bytes more = randomBytes(extra, 4);
    b.insert(b.end(), more.begin(), more.end());
    cases.push_back({std::to_string(extra) + " bytes appended",
                     b,
                     s.files,
                     all,
                     {"Archive t.vorn has " + std::to_string(extra) +
                      " bytes after the end of its coded stream: damaged, or something was "
                      "appended"}});
  }
  // Without a trailer, the entries decoded from the last three bytes the decoder read wait until
  // those are known: zeros leave them as the end of the file would; other bytes may have changed
  // their last bits, and they are not left.
  {
    const std::string plainLine =
        " bytes after the end of its coded stream: damaged, or "
        "something was appended";
    Bytes junk = s.plain;
    const Bytes more = randomBytes(100, 4);
    junk.insert(junk.end(), more.begin(), more.end());
    cases.push_back({"100 bytes appended to an archive without a trailer",
                     junk,
                     s.files,
                     {"prose.txt", "data.csv"},
                     {"Archive t.vorn has 100" + plainLine}});
    Bytes zerosFirst = s.plain;
    for (const char ch : std::string("\0\0\0junk", 7))
      zerosFirst.push_back(static_cast<uint8_t>(ch));
    // Zeros and four bytes after the stream are what a trailer cut after its first checksum
    // leaves, and those bytes contradict prose.txt's: no entry with bytes is left on any doubt.
    cases.push_back({"zeros and bytes appended to an archive without a trailer",
                     zerosFirst,
                     s.files,
                     {"empty"},
                     {"Archive t.vorn has 7" + plainLine}});
  }
  // The final byte changed: the last entry fails its checksum, or, where the new byte decodes its
  // last bits the same (FinalStreamByteChanged), the stream's end shows it.
  for (const uint8_t flip : {0x01, 0x80}) {
    Bytes b = s.archive;
    b[t - 1] ^= flip;
    cases.push_back({"the final stream byte changed by " + std::to_string(flip),
                     b,
                     s.files,
                     {"prose.txt", "data.csv", "note"},
                     {}});
  }
  for (const DamageCase& c : cases) expectDamageHandled(c);
}

// Two faults at once: a byte of the stream changed, inserted or deleted inside data.csv, and the
// trailer cut, damaged in a field, or the header's count changed. The trailer's checksums, however
// much of it is left and whether or not it holds, still stand for the entries: none decoded wrong
// is left under its name, and an entry a checksum vouches for is kept.
TEST(Integrity, TwoFaultsLeaveNoWrongFile) {
  REQUIRE_SET(s);
  const std::size_t n = s.files.size();
  const std::size_t inProse = s.header + s.ends[0] / 2;
  const std::size_t inCsv = s.header + (s.ends[0] + s.ends[1]) / 2;
  struct Edit {
    const char* label;
    std::function<Bytes(Bytes)> apply;
  };
  // Damage early in the stream decodes the rest of its entry from wrong bits, and it can end
  // before the archive does: an entry decoded wrong, and whole as far as the stream's length tells.
  const Edit streamEdits[] = {
      {"a prose byte changed", [&](Bytes b) { b[inProse] ^= 0x10; return b; }},
      {"a prose byte deleted", [&](Bytes b) { return erased(b, inProse); }},
      {"a csv byte changed", [&](Bytes b) { b[inCsv] ^= 0x10; return b; }},
      {"a csv byte inserted", [&](Bytes b) { return inserted(b, inCsv, 0x5A); }},
  };
  // Applied after the stream edit, so positions counted from the end stay the trailer's.
  auto back = [](const Bytes& b, std::size_t from) { return b.size() - from; };
  auto flipBack = [&](std::size_t from, uint8_t bit) {
    return [back, from, bit](Bytes b) { b[back(b, from)] ^= bit; return b; };
  };
  auto cut = [](std::size_t bytes) {
    return [bytes](Bytes b) { return Bytes(b.begin(), b.end() - static_cast<std::ptrdiff_t>(bytes)); };
  };
  const std::size_t size = trailerSize(n);
  const Edit secondFaults[] = {
      {"cut by 1", cut(1)},
      {"cut by 8, the magic gone", cut(8)},
      {"cut into its own checksum", cut(10)},
      {"cut into the stream length", cut(18)},
      {"cut into the entry checksums", cut(size - 7)},
      {"cut to its zeros", cut(size - 3)},
      {"a zero damaged", flipBack(size - 1, 0x04)},
      {"the csv checksum damaged", flipBack(size - 3 - 4 - 2, 0x20)},
      {"the note checksum damaged", flipBack(size - 3 - 8 - 1, 0x01)},
      {"the header checksum damaged", flipBack(24 - 1, 0x80)},
      {"the stream length damaged", flipBack(20, 0x01)},
      {"its own checksum damaged", flipBack(12 - 2, 0x08)},
  };
  std::vector<DamageCase> cases;
  for (const Edit& first : streamEdits)
    for (const Edit& second : secondFaults)
      cases.push_back({std::string(first.label) + ", " + second.label,
                       second.apply(first.apply(s.archive)), s.files, {}, {}});
  // The header's count changed: the note's line end written over joins it and the next line.
  const std::string headerText(s.archive.begin(), s.archive.begin() + s.header);
  const std::size_t noteEnd = headerText.find(" note\r\n") + 5;
  Files joined = s.files;
  joined.erase(joined.begin() + 3);
  joined[2].first = "notexx         2 t";
  for (const Edit& first : streamEdits) {
    Bytes b = first.apply(s.archive);
    b[noteEnd] = 'x';
    b[noteEnd + 1] = 'x';
    cases.push_back({std::string(first.label) + ", a line end in the header changed", b, joined,
                     {}, {}});
  }
  // Damage in data.csv leaves prose.txt decoded right, and where a checksum of it is at hand it
  // is kept.
  for (DamageCase& c : cases)
    if (c.label.find("a csv") == 0 && c.label.find("cut into the entry") == std::string::npos &&
        c.label.find("cut to its zeros") == std::string::npos)
      c.kept = {"prose.txt"};
  for (const DamageCase& c : cases) expectDamageHandled(c);

  // Extracting one entry (-x) and testing (-t) reach the same verdicts: prose.txt, decoded wrong
  // after a prose byte changed, is neither left nor said to be ok, whether the trailer is cut or
  // damaged in a field that is not prose.txt's.
  for (const Edit& second : {secondFaults[0], secondFaults[8], secondFaults[11]}) {
    SCOPED_TRACE(std::string("a prose byte changed, ") + second.label);
    const Bytes archive = second.apply(streamEdits[0].apply(s.archive));
    TempDir out;
    writeFile(out / "t.vorn", archive);
    const RunResult one = runVornWithin(120, out.path(), {"-x", "t.vorn", "prose.txt"});
    EXPECT_EQ(one.exitCode, 1) << one.output;
    if (fileExists(out / "prose.txt")) {
      EXPECT_EQ(readFile(out / "prose.txt"), s.files[0].second);
    }
    const RunResult tested = runVornWithin(120, out.path(), {"-t", "t.vorn"});
    EXPECT_EQ(tested.exitCode, 1) << tested.output;
    EXPECT_NE(lastResult(resultsOf(tested.output), "prose.txt"), "ok") << tested.output;
  }
}

// The final stream byte changed to another that decodes the last bits the same: every entry passes
// its checksum, and only the state the stream ends in shows that the archive is not as written,
// with a trailer as without one.
TEST(Integrity, FinalStreamByteChanged) {
  const Files files = {{"text", prose(2000, 21)}, {"tail", bytesOf("the end\n")}};
  const Bytes plain = archiveOf(files);
  const std::size_t header = headerLength(plain);
  std::vector<std::size_t> sizes;
  for (const auto& f : files) sizes.push_back(f.second.size());
  const std::vector<Bytes> expected = {files[0].second, files[1].second};
  Bytes changed;
  for (const int delta : {-1, 1, -2, 2, -3, 3}) {
    Bytes b = plain;
    b.back() = static_cast<uint8_t>(b.back() + delta);
    if (unpackInMemory(Bytes(b.begin() + static_cast<std::ptrdiff_t>(header), b.end()), sizes) ==
        expected) {
      changed = b;
      break;
    }
  }
  ASSERT_FALSE(changed.empty()) << "no nearby final byte decodes the same";
  Bytes trailer;
  for (const auto& f : files) {
    const std::size_t at = trailer.size();
    trailer.resize(at + 4);
    putLittleEndian(trailer, at, crc32Of(f.second), 4);
  }
  Bytes withTrailer = changed;
  const std::size_t t = withTrailer.size();
  withTrailer.resize(t + trailerSize(files.size()), 0);
  std::copy(trailer.begin(), trailer.end(),
            withTrailer.begin() + static_cast<std::ptrdiff_t>(t + 3));
  putLittleEndian(withTrailer, t + 3 + 4 * files.size(), crc32Of(plain.data(), header), 4);
  putLittleEndian(withTrailer, t + 7 + 4 * files.size(), plain.size() - header, 8);
  std::copy(kMagic.begin(), kMagic.end(), withTrailer.end() - 8);
  resealTrailer(withTrailer, files.size());

  const struct {
    const char* label;
    Bytes archive;
    std::string last;
  } cases[] = {
      {"with a trailer", withTrailer,
       "Archive t.vorn is damaged: its coded stream does not end as written\n"},
      // Without one, a stream that does not end as complete ones do reads as cut: the last entry,
      // decoded after the end was met, is not left.
      {"without a trailer", changed, "Archive t.vorn is truncated\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir out;
    writeFile(out / "t.vorn", c.archive);
    const RunResult r = runVornWithin(120, out.path(), {"t.vorn"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(endsWith(beforeTheCount(r.output), c.last)) << r.output;
    EXPECT_EQ(readFile(out / "text"), files[0].second);
    EXPECT_EQ(partialFilesIn(out.path()), std::vector<std::string>{});
  }
}

// A control byte written into a name ends its line there, and the rest of the name reads as an
// entry of its own, whose size field may hold digits: the header lists one entry more than the
// trailer, and the entries after the split decode from the wrong place. The trailer is still found
// (by the count the archive's length implies), and only what its checksums vouch for is kept.
TEST(Integrity, EntryCountChanged) {
  TempDir src;
  const std::string longName = "report 2026 0000000777 final.txt";
  const Files files = {
      {"first.txt", prose(3000, 11)}, {longName, prose(4000, 12)}, {"last.txt", csv(5000, 13)}};
  std::vector<std::string> args = {"x.vorn"};
  for (const auto& [name, bytes] : files) {
    writeFile(src / name, bytes);
    args.push_back(name);
  }
  ASSERT_EQ(runVorn(src.path(), args).exitCode, 0);
  const Bytes archive = readFile(src / "x.vorn");
  const std::string text(archive.begin(), archive.end());
  const std::size_t at = text.find(longName);
  ASSERT_NE(at, std::string::npos);
  const std::string headerWarning = "Warning: header of t.vorn is damaged (checksum mismatch)";

  struct Split {
    std::string label;
    std::size_t offset;  // in the long name
    Files named;
    std::set<std::string> kept;
  };
  const Split splits[] = {
      // "report" keeps the long entry's size and bytes; "0777 final.txt" then takes 2026 bytes
      // of last.txt's place, and last.txt has no checksum left in the trailer.
      {"split before digits",
       6,
       {files[0], {"report", files[1].second}, {"0777 final.txt", {}}, files[2]},
       {"first.txt", "report"}},
      // "rep" likewise; "rt 2026 0000000777 final.txt" reads as size 0 ("rt 2026 000" has no
      // leading digits), so last.txt decodes right but is checked against no checksum of its own.
      {"split without digits",
       3,
       {files[0], {"rep", files[1].second}, {"0000777 final.txt", {}}, files[2]},
       {"first.txt", "rep"}},
  };
  for (const Split& split : splits) {
    Bytes damaged = archive;
    damaged[at + split.offset] = 0x01;
    expectDamageHandled({split.label, damaged, split.named, split.kept, {headerWarning}});
  }
}

// ---- Archives without a trailer, and archives that cannot be positioned -------------------------

TEST(Integrity, ArchiveWithoutTrailerUnpacks) {
  REQUIRE_SET(s);
  const TwoRuns runs =
      extractAndCompare(s.plain, s.files, [&](const std::string& out, const RunResult& r) {
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.output, "Extracting archive t.vorn ...\n" + allExtracted(s.files));
        for (const auto& [name, bytes] : s.files)
          EXPECT_EQ(readFile(out + "/" + name), bytes) << name;
      });
  EXPECT_EQ(runs.compare.exitCode, 0);
  std::string identical = "Extracting archive t.vorn ...\n";
  for (const auto& [name, bytes] : s.files) identical += entryLine(name, bytes.size(), "identical");
  EXPECT_EQ(runs.compare.output, identical);
}

TEST(Integrity, ArchiveReadThroughAPipe) {
  if (!fs::exists("/dev/stdin")) GTEST_SKIP() << "no /dev/stdin";
  REQUIRE_SET(s);
  // The trailer cannot be looked for: the archive reads as one without, its trailer's first three
  // zeros being the reads past the end that a complete stream makes.
  {
    TempDir out;
    const RunResult r = runVornFromPipe(out.path(), {"/dev/stdin"}, textOf(s.archive));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, "Extracting archive /dev/stdin ...\n" + allExtracted(s.files));
    for (const auto& [name, bytes] : s.files) EXPECT_EQ(readFile(out / name), bytes) << name;
  }
  // Cut inside data.csv, it is seen as truncated.
  {
    TempDir out;
    const Bytes cut(s.plain.begin(), s.plain.begin() + s.header + (s.ends[0] + s.ends[1]) / 2);
    const RunResult r = runVornFromPipe(out.path(), {"/dev/stdin"}, textOf(cut));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(endsWith(beforeTheCount(r.output), "\nArchive /dev/stdin is truncated\n")) << r.output;
    EXPECT_EQ(readFile(out / "prose.txt"), s.files[0].second);
    EXPECT_EQ(partialFilesIn(out.path()), std::vector<std::string>{});
  }
}

// ---- Exit statuses and help ---------------------------------------------------------------------

TEST(Integrity, PackingThatSkipsExitsOne) {
  struct Case {
    std::string label;
    std::function<void(const std::string& dir)> make;  // makes the name "skipped"
    std::string message;
  };
  const Case cases[] = {
      {"missing", [](const std::string&) {}, "File not found, skipping: skipped\n"},
      {"a folder", [](const std::string& d) { fs::create_directory(d + "/skipped"); },
       "Not a regular file, skipping: skipped (a folder: -r packs folders whole)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    writeFile(dir / "a", "abc");
    c.make(dir.path());
    const RunResult r = runVornWithin(120, dir.path(), {"x.vorn", "skipped", "a"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(matchesWithStats(r.output, c.message + "a: {stats}{stats}")) << r.output;
    // The archive is made all the same, of what could be read; its trailer counts only that.
    const Bytes archive = readFile(dir / "x.vorn");
    expectTrailerOf(archive, {{"a", bytesOf("abc")}});
    TempDir out;
    const RunResult unpacked = runVornWithin(120, out.path(), {dir / "x.vorn"});
    EXPECT_EQ(unpacked.exitCode, 0) << unpacked.output;
    EXPECT_EQ(readFile(out / "a"), bytesOf("abc"));
  }
}

TEST(Integrity, UnpackingExitStatus) {
  TempDir src;
  fs::create_directory(src / "nofolder");
  writeFile(src / "nofolder/f", "in a folder");
  writeFile(src / "a", "abc");
  ASSERT_EQ(runVorn(src.path(), {"x.vorn", "a", "nofolder/f"}).exitCode, 0);
  const std::string archive = src / "x.vorn";

  // An entry that cannot be created (its folder is missing): the others are still restored.
  TempDir out;
  RunResult r = runVornWithin(120, out.path(), {archive});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output, "Extracting archive " + archive + " ...\n" + entryLine("a", 3, "extracted") +
                          entryLine("nofolder/f", 11, "cannot create, skipping...") +
                          "1 entry was not created because its folder does not exist: vorn -p " +
                          archive + " creates the folders\n");
  EXPECT_EQ(readFile(out / "a"), bytesOf("abc"));

  // Differences found by comparing are results, not failures.
  TempDir cmp;
  writeFile(cmp / "a", "abd");
  fs::create_directory(cmp / "nofolder");
  writeFile(cmp / "nofolder/f", "in a folder");
  r = runVornWithin(120, cmp.path(), {archive});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "Extracting archive " + archive + " ...\n" +
                          entryLine("a", 3, "differ at offset 2, archive=99 file=100") +
                          entryLine("nofolder/f", 11, "identical"));
}

TEST(Integrity, HelpIsNoArchiveName) {
  TempDir dir;
  const std::string usage = runVorn(dir.path(), {}).output;
  ASSERT_EQ(usage.rfind("VORN file compressor/archiver", 0), 0u) << usage;
  writeFile(dir / "a", "abc");
  struct Case {
    std::vector<std::string> args;
    std::string output;
    int exitCode;
  };
  // --help adds the options and the manual page to the usage text, which alone stays as it was.
  const std::string help = runVorn(dir.path(), {"--help"}).output;
  ASSERT_EQ(help.rfind(usage, 0), 0u) << help;
  for (const char* named : {"-t archive", "-l archive", "-p archive", "--long archive",
                            "-T N, -TN, --threads=N", "--block-size=SIZE", "-V, --version",
                            "-- ends", "vorn(1)"})
    EXPECT_NE(help.find(named, usage.size()), std::string::npos) << named;
  const Case cases[] = {
      {{"-h"}, help, 0},
      {{"--help"}, help, 0},
      {{"-?"}, help, 0},
      {{"--help", "a"}, help, 0},
      {{"--version"}, "vorn 1.0\n" + usage, 0},
      {{"-V"}, "vorn 1.0\n" + usage, 0},
      {{"-z"}, "Unknown option: -z\n" + usage, 1},
      {{"-z", "a"}, "Unknown option: -z\n" + usage, 1},
      {{"-Tx", "a"}, "Option -T needs a number of threads from 0 (every core) to 1024: x\n" + usage,
       1},
      {{"--block-size=1k", "a"}, "Option --block-size needs a size from 64K to 1G: 1k\n" + usage,
       1},
      // "--" ends the options: what follows is the archive, even named like an option.
      {{"--", "a"}, "Extracting archive a ...\nArchive file a not in VORN format\n", 1},
      {{"--", "-x"},
       "Enter names of files to compress, followed by blank line or EOF.\n"
       "No files to compress, no archive created.\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    const RunResult r = runVornWithin(30, dir.path(), c.args);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.output, c.output);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"a"});  // no archive made
  }

  // A file of such a name is an archive as always.
  TempDir out;
  ASSERT_EQ(runVorn(dir.path(), {"x.vorn", "a"}).exitCode, 0);
  fs::copy_file(dir / "x.vorn", out / "-h");
  RunResult r = runVornWithin(60, out.path(), {"-h"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "Extracting archive -h ...\n" + entryLine("a", 3, "extracted"));
  EXPECT_EQ(readFile(out / "a"), bytesOf("abc"));
  writeFile(out / "-x", "not an archive");
  r = runVornWithin(60, out.path(), {"-x"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output, "Extracting archive -x ...\nArchive file -x not in VORN format\n");
}

// ---- Names on standard input end at a line feed -------------------------------------------------

TEST(Integrity, NamesOnStandardInput) {
  const std::string prompt = "Enter names of files to compress, followed by blank line or EOF.\n";
  struct Case {
    std::string input;
    std::string refused;  // the messages before the packed files' lines
    std::vector<std::string> packed;
    int exitCode;
  };
  const Case cases[] = {
      // Before, the tab ended the name ("a" packed in its place) and the rest ended the list.
      {"a\tb\nc\n", "Bad file name, skipping: a\\011b\n", {"c"}, 1},
      {"a\r\nc\r\n", "", {"a", "c"}, 0},
      {"a\n\nc\n", "", {"a"}, 0},  // an empty line ends the list
      {"a\r\n\r\nc\n", "", {"a"}, 0},
      {"x\ry\nc", "Bad file name, skipping: x\\015y\n", {"c"}, 1},  // a lone CR
      {"a\r\r\nc\n", "Bad file name, skipping: a\\015\n", {"c"}, 1},
      {"\tc\nb\n", "Bad file name, skipping: \\011c\n", {"b"}, 1},
      // A carriage return ends a name only with its line feed, at the very end of the input too:
      // before, "c" was packed in place of the "c\r" named.
      {"a\nc\r", "Bad file name, skipping: c\\015\n", {"a"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    TempDir dir;
    for (const char* name : {"a", "b", "c", "a\tb", "x\ry"})
      writeFile(dir / name, std::string("file ") + name);
    const RunResult r = runVornWithin(60, dir.path(), {"x.vorn"}, c.input);
    EXPECT_EQ(r.exitCode, c.exitCode);
    std::string pattern = prompt + c.refused;
    for (const std::string& name : c.packed) pattern += name + ": {stats}";
    EXPECT_TRUE(matchesWithStats(r.output, pattern + "{stats}")) << r.output;
    MemorySource in(readFile(dir / "x.vorn"));
    std::vector<std::string> names;
    std::vector<int64_t> sizes;
    std::FILE* quiet = std::fopen("/dev/null", "w");
    EXPECT_TRUE(readHeader(in, "x.vorn", names, sizes, quiet));
    std::fclose(quiet);
    EXPECT_EQ(names, c.packed);
  }
}

// ---- Absolute names, and confinement when comparing ---------------------------------------------

const std::string kStripNote =
    "Note: leading '/' removed from names, entries are restored beneath the current folder\n";

TEST(Integrity, AbsoluteNamesRestoreBeneath) {
  TempDir src, out;
  const std::string abs = fs::canonical(src.path()).string();
  writeFile(src / "rel.txt", "relative");
  writeFile(src / "y.txt", "absolute y");
  writeFile(src / "z.txt", "absolute z");
  const std::string archive = src / "x.vorn";
  ASSERT_EQ(runVorn(src.path(), {"x.vorn", "rel.txt", abs + "/y.txt", abs + "/z.txt"}).exitCode, 0);

  // Extraction creates no folders: the one the names lead to is made beneath out first.
  fs::create_directories(out.path() + abs);
  const std::string lines = entryLine("rel.txt", 8, "extracted") + kStripNote +
                            entryLine(abs + "/y.txt", 10, "extracted") +
                            entryLine(abs + "/z.txt", 10, "extracted");
  RunResult r = runVornWithin(60, out.path(), {archive});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "Extracting archive " + archive + " ...\n" + lines);
  EXPECT_EQ(readFile(out.path() + abs + "/y.txt"), bytesOf("absolute y"));
  EXPECT_EQ(readFile(out.path() + abs + "/z.txt"), bytesOf("absolute z"));
  // Again: now compared with what was restored beneath, not with the files at the absolute names.
  writeFile(out.path() + abs + "/z.txt", "absolute Z");
  r = runVornWithin(60, out.path(), {archive});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "Extracting archive " + archive + " ...\n" +
                          entryLine("rel.txt", 8, "identical") + kStripNote +
                          entryLine(abs + "/y.txt", 10, "identical") +
                          entryLine(abs + "/z.txt", 10, "differ at offset 9, archive=122 file=90"));

  // A ".." component is refused whatever came before it.
  TempDir dir;
  writeFile(dir / "t.vorn", archiveOf({{"../x", bytesOf("hello")},
                                       {"/../y", bytesOf("hello")},
                                       {"//sub/../z", bytesOf("hello")},
                                       {"ok", bytesOf("hello")}}));
  r = runVornWithin(60, dir.path(), {"t.vorn"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output, "Extracting archive t.vorn ...\n" +
                          entryLine("../x", 5, "unsafe path, skipping...") + kStripNote +
                          entryLine("/../y", 5, "unsafe path, skipping...") +
                          entryLine("//sub/../z", 5, "unsafe path, skipping...") +
                          entryLine("ok", 5, "extracted"));
  EXPECT_FALSE(fileExists(dir.path() + "/../x"));
  EXPECT_FALSE(fileExists(dir.path() + "/../y"));
}

TEST(Integrity, CompareStaysBeneathAndReadsRegularFilesOnly) {
  TempDir root;
  const std::string work = root / "work", outside = root / "outside";
  fs::create_directory(work);
  fs::create_directory(outside);
  writeFile(outside + "/secret", "hello");
  fs::create_symlink("../outside", work + "/link");            // a parent leading out
  fs::create_symlink("../outside/secret", work + "/flink");    // a last component leading out
  fs::create_symlink(outside + "/secret", work + "/abslink");  // the same, absolute
  ASSERT_EQ(mkfifo((work + "/fifo").c_str(), 0600), 0);
  fs::create_directory(work + "/folder");
  // A device, where this process may make one (as root); it reads as endless zeros.
  const bool device = mknod((work + "/zero").c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;
  Files entries = {{"link/secret", bytesOf("hello")},
                   {"flink", bytesOf("hello")},
                   {"abslink", bytesOf("hello")},
                   {"fifo", bytesOf("abc")},
                   {"folder", bytesOf("def")}};
  if (device) entries.push_back({"zero", Bytes(3, 0)});
  entries.push_back({"after", bytesOf("ghi")});
  writeFile(work + "/t.vorn", archiveOf(entries));

  const RunResult r = runVornWithin(60, work, {"t.vorn"});
  EXPECT_EQ(r.exitCode, 1);
  std::string expected = "Extracting archive t.vorn ...\n" +
                         entryLine("link/secret", 5, "unsafe path, skipping...") +
                         entryLine("flink", 5, "unsafe path, skipping...") +
                         entryLine("abslink", 5, "unsafe path, skipping...") +
                         entryLine("fifo", 3, "not a regular file, skipping...") +
                         entryLine("folder", 3, "not a regular file, skipping...");
  if (device) expected += entryLine("zero", 3, "not a regular file, skipping...");
  expected += entryLine("after", 3, "extracted");
  EXPECT_EQ(r.output, expected);
  EXPECT_EQ(readFile(work + "/after"), bytesOf("ghi"));
  EXPECT_EQ(readFile(outside + "/secret"), bytesOf("hello"));
  EXPECT_TRUE(fs::is_symlink(work + "/flink"));
  EXPECT_TRUE(fs::is_fifo(work + "/fifo"));
}

// ---- SIGKILL leaves no short file under a real name ---------------------------------------------

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A few MB that the model needs seconds for: text with random stretches.
Bytes bigInput() {
  Bytes big = prose(3 << 20, 9);
  const Bytes noise = randomBytes(1 << 20, 10);
  for (std::size_t i = 0; i < noise.size(); i += 4096)
    std::copy(noise.begin() + i, noise.begin() + i + 2048, big.begin() + 3 * i);
  return big;
}

// Starts `args` in `dir`, waits until it writes its new file `base` there (unnamed, or under its
// temporary name), lets the run go on for `delay`, kills it with SIGKILL, and returns what is left
// in the folder. With `namedFiles`, new files are given temporary names even where they could be
// unnamed.
std::vector<std::string> killedRun(const std::string& dir, const std::vector<std::string>& args,
                                   const std::string& base, std::chrono::milliseconds delay,
                                   bool namedFiles) {
  Child child(dir, args, {.namedFiles = namedFiles});
  const bool started = waitUntil([&] { return isWriting(child.pid(), dir, base); });
  EXPECT_EQ(hasPartial(dir, base), namedFiles) << "a temporary name where none was expected, "
                                                  "or none where one was";
  std::this_thread::sleep_for(delay);
  const bool running = child.running();
  if (running) kill(child.pid(), SIGKILL);
  child.finish();
  EXPECT_TRUE(started) << "the run wrote no new file";
  EXPECT_TRUE(running) << "the run had ended before it could be killed";
  return namesIn(dir);
}

// At most one leftover, named as temporary for `base`, beside the `kept` names.
void expectOnlyTemporary(std::vector<std::string> left, const std::vector<std::string>& kept,
                         const std::string& base) {
  for (const std::string& k : kept) {
    const auto it = std::find(left.begin(), left.end(), k);
    EXPECT_NE(it, left.end()) << k;
    if (it != left.end()) left.erase(it);
  }
  EXPECT_LE(left.size(), 1u);
  for (const std::string& name : left)
    EXPECT_EQ(name.rfind(base + ".vorn-partial-", 0), 0u) << name;
}

// Where the file system lets new files be unnamed until complete, a killed run leaves nothing at
// all; elsewhere (forced here) at most its temporary file, named as one.
TEST(Integrity, SigkillLeavesNoShortFile) {
  const Bytes big = bigInput();
  TempDir dir;
  writeFile(dir / "big", big);
  std::vector<bool> modes = {true};
  if (unnamedFilesWork(dir.path())) modes.insert(modes.begin(), false);
  for (const bool named : modes) {
    const std::string how = named ? "temporary names" : "unnamed files";
    for (const auto delay : {0ms, 50ms, 400ms}) {
      SCOPED_TRACE("packing with " + how + ", killed " + std::to_string(delay.count()) + " ms in");
      const auto left = killedRun(dir.path(), {"x.vorn", "big"}, "x.vorn", delay, named);
      EXPECT_FALSE(fileExists(dir / "x.vorn"));
      if (named)
        expectOnlyTemporary(left, {"big"}, "x.vorn");
      else
        EXPECT_EQ(left, std::vector<std::string>{"big"});
      for (const std::string& name : left)
        if (name != "big") fs::remove(dir / name);
    }
  }

  ASSERT_EQ(runVorn(dir.path(), {"x.vorn", "big"}).exitCode, 0);
  const std::string archive = dir / "x.vorn";
  for (const bool named : modes) {
    const std::string how = named ? "temporary names" : "unnamed files";
    for (const auto delay : {0ms, 50ms, 400ms}) {
      SCOPED_TRACE("extracting with " + how + ", killed " + std::to_string(delay.count()) +
                   " ms in");
      TempDir out;
      const auto left = killedRun(out.path(), {archive}, "big", delay, named);
      EXPECT_FALSE(fileExists(out / "big"));
      if (named)
        expectOnlyTemporary(left, {}, "big");
      else
        EXPECT_EQ(left, std::vector<std::string>{});
    }
  }
}

// ---- A file overwritten with the same size while it is packed -----------------------------------

TEST(Integrity, SameSizeOverwriteWhilePacking) {
  TempDir dir;
  const std::string big = fs::canonical(dir.path()).string() + "/big";
  writeFile(big, bigInput());
  // Its times set well in the past, so that the write below changes them at any clock granularity.
  const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, big.c_str(), past, 0), 0);
  Child child(dir.path(), {"x.vorn", "big"});
  // The temporary archive exists once every size is taken; then the file is opened to be packed.
  const bool packing = waitUntil(
      [&] { return isWriting(child.pid(), dir.path(), "x.vorn") && hasOpen(child.pid(), big); });
  kill(child.pid(), SIGSTOP);
  const bool stoppedInside = packing && hasOpen(child.pid(), big);
  if (stoppedInside) {
    const int fd = open(big.c_str(), O_WRONLY);
    EXPECT_EQ(pwrite(fd, "#", 1, 0), 1);
    close(fd);
  }
  kill(child.pid(), SIGCONT);
  const RunResult r = child.finish(0s);  // as long as the packing takes
  ASSERT_TRUE(stoppedInside) << "the file was done before the run could be stopped";
  EXPECT_EQ(r.exitCode, 1);  // exited with 1, not killed by a signal
  EXPECT_TRUE(matchesWithStats(
      r.output,
      "big: {stats}Warning: big changed while packing, its archived copy is damaged\n{stats}"))
      << r.output;
}

}  // namespace
}  // namespace vorn::test
