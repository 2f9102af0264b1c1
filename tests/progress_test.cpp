// Progress on a terminal: the texts, their pacing and their place, drawn on a fake terminal with a
// fake clock; and the program itself under a pseudo-terminal, whose final screen must equal the
// plain output.
#include "app/progress.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "test_util.h"

namespace vorn::test {
namespace {

// What a terminal `columns` wide and `height` rows high shows after `raw`, scrollback included:
// printable bytes (a UTF-8 continuation byte takes no column of its own), CR, LF (which also
// returns the carriage, as a terminal's output processing does), backspace, ESC [ K, ESC [ J,
// ESC 7 and ESC 8 (save and restore the cursor's place on the screen), ESC D and ESC M (one row
// down, scrolling at the bottom; one row up). Any other control byte fails the test, and so does
// drawing, between a save and its restore, into a row's last column, a scroll, or a restore
// without a save. Trailing blanks of a row are dropped, and so are blank rows below the cursor:
// on a screen they are not seen.
std::string screen(const std::string& raw, std::size_t columns, std::size_t height = 24) {
  std::vector<std::vector<std::string>> rows(1);  // cells; a cell holds one character's bytes
  std::size_t row = 0, col = 0, top = 0;          // top: the screen's first row
  bool wrapPending = false;
  bool saved = false;
  std::size_t savedRow = 0, savedCol = 0;
  auto cell = [&](std::size_t r, std::size_t c) -> std::string& {
    if (rows.size() <= r) rows.resize(r + 1);
    if (rows[r].size() <= c) rows[r].resize(c + 1, " ");
    return rows[r][c];
  };
  auto down = [&] {
    if (row == top + height - 1) {
      if (saved) ADD_FAILURE() << "scrolled while the cursor was saved";
      ++top;
    }
    ++row;
    if (rows.size() <= row) rows.resize(row + 1);
  };
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto ch = static_cast<unsigned char>(raw[i]);
    if (ch == '\r') {
      col = 0;
      wrapPending = false;
    } else if (ch == '\n') {
      down();
      col = 0;
      wrapPending = false;
    } else if (ch == '\b') {
      wrapPending = false;
      if (col > 0) --col;
    } else if (ch == '\033') {
      const std::string rest = raw.substr(i + 1, 2);
      if (rest == "[K" || rest == "[J") {
        if (rows[row].size() > col) rows[row].resize(col);
        if (rest == "[J" && rows.size() > row + 1) rows.resize(row + 1);
        i += 2;
      } else if (rest[0] == '7') {
        if (saved) ADD_FAILURE() << "saved twice at " << i;
        saved = true;
        savedRow = row - top;
        savedCol = col;
        ++i;
      } else if (rest[0] == '8') {
        if (!saved) ADD_FAILURE() << "restored without a save at " << i;
        saved = false;
        row = top + savedRow;
        col = savedCol;
        ++i;
      } else if (rest[0] == 'D') {
        down();
        ++i;
      } else if (rest[0] == 'M') {
        if (row == top) ADD_FAILURE() << "moved up from the top row";
        else --row;
        ++i;
      } else {
        ADD_FAILURE() << "unexpected escape sequence at " << i;
      }
      wrapPending = false;
    } else if (ch >= 0x80 && ch < 0xC0 && col > 0 && !wrapPending) {
      cell(row, col - 1) += static_cast<char>(ch);  // continues the character before it
    } else if (ch >= 0x80 && ch < 0xC0 && wrapPending) {
      cell(row, col) += static_cast<char>(ch);
    } else if (ch < 32 || ch == 127) {
      ADD_FAILURE() << "unexpected control byte " << int(ch) << " at " << i;
    } else {
      if (wrapPending) {
        down();
        col = 0;
        wrapPending = false;
      }
      if (saved && col == columns - 1) ADD_FAILURE() << "drawn into the last column at " << i;
      cell(row, col) = std::string(1, static_cast<char>(ch));
      if (col == columns - 1) wrapPending = true;
      else ++col;
    }
    if (rows.size() <= row) rows.resize(row + 1);
  }
  std::vector<std::string> lines;
  for (const auto& r : rows) {
    std::string line;
    for (const std::string& c : r) line += c;
    line.erase(line.find_last_not_of(' ') + 1);
    lines.push_back(line);
  }
  while (lines.size() > row + 1 && lines.back().empty()) lines.pop_back();
  std::string shown;
  for (std::size_t r = 0; r < lines.size(); ++r) shown += (r > 0 ? "\n" : "") + lines[r];
  return shown;
}

int count(const std::string& s, const std::string& what) {
  int n = 0;
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// ---- The texts ----------------------------------------------------------------------------------

TEST(ProgressText, EntryFormsAndFallbacks) {
  struct Case {
    int64_t done, total;
    double bytesPerMs;
    std::size_t room;
    const char* text;
  } cases[] = {
      {0, 2000000, -1, 80, "  0%"},  // no rate yet: the percentage alone
      {500000, 2000000, 500, 80, " 25%  0.50 MB/s  0:03 left"},
      {1000000, 2000000, 499, 80, " 50%  0.50 MB/s  0:03 left"},  // time left rounded up
      {1999999, 2000000, 500, 80, " 99%  0.50 MB/s  0:01 left"},  // never 0:00 before the end
      {2000000, 2000000, 500, 80, "100%  0.50 MB/s  0:00 left"},
      {100000, 2000000000, 100, 80, "  0%  0.10 MB/s  5:33:19 left"},
      {500000, 2000000, 500, 26, " 25%  0.50 MB/s  0:03 left"},  // exactly fits
      {500000, 2000000, 500, 25, " 25%"},                        // only the percentage fits
      {500000, 2000000, 500, 3, ""},                             // nothing fits
  };
  for (const Case& c : cases)
    EXPECT_EQ(ProgressScreen::entryText(c.done, c.total, c.bytesPerMs, c.room), c.text)
        << c.done << " of " << c.total << " at " << c.bytesPerMs << ", room " << c.room;
}

TEST(ProgressText, StatusFormsAndFallbacks) {
  struct Case {
    int64_t doneBytes, totalBytes, doneFiles, totalFiles;
    double bytesPerMs;
    std::size_t room;
    const char* text;
  } cases[] = {
      {12345678, 45678901, 120, 2495, 1850, 99,
       " 27%  12.3 of 45.7 MB  120 of 2495 files  1.85 MB/s  0:19 left"},
      {12345678, 45678901, 120, 2495, -1, 99, " 27%  12.3 of 45.7 MB  120 of 2495 files"},
      {12345678, 45678901, 120, 2495, 1850, 60, " 27%  120 of 2495 files  0:19 left"},
      {12345678, 45678901, 120, 2495, -1, 30, " 27%  120 of 2495 files"},
      {12345678, 45678901, 120, 2495, 1850, 20, " 27%  0:19 left"},
      {12345678, 45678901, 120, 2495, 1850, 10, " 27%"},
      {12345678, 45678901, 120, 2495, 1850, 3, ""},
      {1500000, 5000000, 0, 1, 1000, 99, " 30%  1.50 of 5.00 MB  0 of 1 file  1.00 MB/s  0:04 left"},
      {150000000, 2500000000, 7, 9, -1, 99, "  6%  150 of 2500 MB  7 of 9 files"},
      {12500000000, 25000000000, 1, 2, -1, 99, " 50%  12.5 of 25.0 GB  1 of 2 files"},
      {0, 0, 300, 900, -1, 99, " 33%  0.00 of 0.00 MB  300 of 900 files"},  // empty files only
  };
  for (const Case& c : cases)
    EXPECT_EQ(ProgressScreen::statusText(c.doneBytes, c.totalBytes, c.doneFiles, c.totalFiles,
                                         c.bytesPerMs, c.room),
              c.text)
        << c.doneBytes << " of " << c.totalBytes << ", room " << c.room;
}

// ---- Drawing on a fake terminal -----------------------------------------------------------------

// The fake terminal's width and clock. The clock tells the time at which the run has coded
// `fakeBytes` bytes: a start-up during which the first kStartBytes take kStartMs, then msPerKiB.
int fakeColumns = 80;
int64_t fakeBytes = 0;
int64_t fakeExtraMs = 0;  // time spent between entries
int clockReads = 0;
struct Pace {
  int64_t startBytes = 0, startMs = 0;
  double msPerKiB = 1;
} pace;

int64_t fakeTime() {
  const int64_t after = std::max<int64_t>(0, fakeBytes - pace.startBytes);
  const int64_t before = std::min(fakeBytes, pace.startBytes);
  return 1000000 + fakeExtraMs + (pace.startBytes ? before * pace.startMs / pace.startBytes : 0) +
         static_cast<int64_t>(static_cast<double>(after) * pace.msPerKiB / 1024);
}

int64_t fakeClock() {
  ++clockReads;
  return fakeTime();
}

int fakeWidth() { return fakeColumns; }

struct Entry {
  std::string line;  // printed before the entry's bytes
  int64_t bytes;
  std::string result = "done\n";  // printed after them
};

struct Drawn {
  std::string raw;    // everything the terminal received
  std::string plain;  // the program's own text alone
  std::vector<std::size_t> midEntry;  // the length of raw after each entry's bytes
};

// Runs entries through a ProgressScreen on the fake terminal as the driver does: the run is
// started, each entry announced, its line printed, its bytes ticked, its result printed; then the
// run is finished and a last line printed. With `stopAt` >= 0 the run stops after that many bytes
// of the run, as a signal would stop it, and the terminal gets the signal handler's erasure.
Drawn drawRun(const std::vector<Entry>& entries, int columns, int64_t stopAt = -1) {
  char* buffer = nullptr;
  std::size_t length = 0;
  std::FILE* out = open_memstream(&buffer, &length);
  fakeColumns = columns;
  fakeBytes = fakeExtraMs = 0;
  clockReads = 0;
  Drawn d;
  {
    ProgressScreen screen(ProgressScreen::Terminal{out, fakeWidth, fakeClock});
    auto print = [&](const std::string& text) {
      EXPECT_TRUE(screen.write(text.data(), text.size()));
      d.plain += text;
    };
    std::vector<int64_t> sizes;
    for (const Entry& e : entries) sizes.push_back(e.bytes);
    screen.startRun(sizes);
    int64_t before = 0;
    bool stopped = false;
    for (std::size_t i = 0; i < entries.size() && !stopped; ++i) {
      screen.entry(i);
      print(entries[i].line);
      Progress progress(entries[i].bytes, &screen);
      for (int64_t k = 0; k < entries[i].bytes; ++k) {
        fakeBytes = before + k;
        if (fakeBytes == stopAt) {
          stopped = true;
          break;
        }
        progress.tick(k);
      }
      if (stopped) {
        std::fputs(screen.eraseSequence(), out);
        break;
      }
      std::fflush(out);
      d.midEntry.push_back(length);
      progress.finish();
      print(entries[i].result);
      before += entries[i].bytes;
      fakeExtraMs += 2;
    }
    if (!stopped) {
      screen.finishRun();
      print("totals\n");
    }
  }
  std::fclose(out);
  d.raw.assign(buffer, length);
  std::free(buffer);
  return d;
}

std::vector<Entry> manyEntries(int n, int64_t bytes, const std::string& prefix = "file") {
  std::vector<Entry> entries;
  for (int i = 0; i < n; ++i) entries.push_back({prefix + std::to_string(i) + ": ", bytes});
  return entries;
}

// The status shown, as drawn on the row below: each drawing starts with ESC D CR.
std::vector<std::string> statusesDrawn(const std::string& raw) {
  std::vector<std::string> shown;
  for (std::size_t at = raw.find("\033D\r"); at != std::string::npos;
       at = raw.find("\033D\r", at + 1)) {
    const std::size_t end = raw.find('\033', at + 3);
    if (end > at + 3) shown.push_back(raw.substr(at + 3, end - at - 3));
  }
  return shown;
}

// Entries that all have the same line.
std::vector<Entry> sameEntries(int n, int64_t bytes, const std::string& line) {
  return std::vector<Entry>(static_cast<std::size_t>(n), Entry{line, bytes});
}

TEST(ProgressDrawing, WhereTheStatusShowsAndThatItLeavesNoTrace) {
  pace = Pace{};
  const std::string wide(130, 'w');
  const std::string utf8 = "\xc3\xa9t\xc3\xa9-";  // "été-": 6 bytes, 4 columns
  enum Shown { kNever, kBelowEntryLines, kOnlyBetweenLines };
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    int columns;
    std::size_t height;
    Shown status;
  } cases[] = {
      {"a run under a second shows no status", manyEntries(100, 8000), 80, 24, kNever},
      {"a long run of small files", manyEntries(400, 8000), 80, 24, kBelowEntryLines},
      {"scrolling at the bottom of a short screen", manyEntries(400, 8000), 80, 2,
       kBelowEntryLines},
      {"names that wrap on a narrow terminal", manyEntries(400, 8000, wide), 40, 24,
       kBelowEntryLines},
      {"a line filling its last row exactly: nowhere safe to draw",
       sameEntries(400, 8000, std::string(78, 'x') + ": "), 40, 24, kOnlyBetweenLines},
      {"names beyond ASCII", manyEntries(400, 8000, utf8), 80, 24, kBelowEntryLines},
      {"names beyond ASCII that may wrap", sameEntries(400, 8000, utf8 + wide + ": "), 80, 24,
       kOnlyBetweenLines},
      {"a terminal too narrow for any form", manyEntries(400, 8000), 4, 24, kNever},
      {"one big entry, with its own progress", {{"big: ", 4 << 20}}, 80, 24, kBelowEntryLines},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Drawn d = drawRun(c.entries, c.columns);
    EXPECT_EQ(!statusesDrawn(d.raw).empty(), c.status != kNever) << d.raw.substr(0, 2000);
    // While entries are coded (every tenth looked at): the status on the row below the entry's
    // line, or not at all.
    int belowEntryLines = 0;
    for (std::size_t i = 0; i < d.midEntry.size(); i += 10) {
      const std::string shown = screen(d.raw.substr(0, d.midEntry[i]), c.columns, c.height);
      const std::size_t lastRow = shown.rfind('\n');
      if (lastRow == std::string::npos || shown.find(" file", lastRow) == std::string::npos)
        continue;
      ++belowEntryLines;
      const std::size_t entryRow = shown.rfind('\n', lastRow - 1) + 1;  // npos + 1: the first
      EXPECT_NE(shown.substr(entryRow, lastRow - entryRow).find(':'), std::string::npos)
          << shown.substr(entryRow);
    }
    EXPECT_EQ(belowEntryLines > 0, c.status == kBelowEntryLines);
    EXPECT_EQ(screen(d.raw, c.columns, c.height), screen(d.plain, c.columns, c.height));
  }
}

TEST(ProgressDrawing, StatusCountsTheRunAndGivesTimeLeftOnlyOnceTheRateMeansSomething) {
  // A start-up as measured when packing: the first 16 KiB take 150 ms, then 1 MiB a second.
  pace = Pace{16 << 10, 150, 1};
  const std::vector<Entry> entries = manyEntries(600, 8192);
  const Drawn d = drawRun(entries, 100);
  const std::vector<std::string> shown = statusesDrawn(d.raw);
  ASSERT_FALSE(shown.empty());
  const int64_t total = 600 * 8192;
  for (const std::string& s : shown) {
    SCOPED_TRACE(s);
    long long done = 0, files = 0, totalFiles = 0;
    double mb = 0, totalMb = 0;
    ASSERT_EQ(std::sscanf(s.c_str(), "%*d%% %lf of %lf MB %lld of %lld files", &mb, &totalMb,
                          &files, &totalFiles),
              4);
    EXPECT_EQ(totalFiles, 600);
    EXPECT_DOUBLE_EQ(totalMb, 4.92);
    done = static_cast<long long>(mb * 1e6);
    EXPECT_LE(files * 8192, done + 8192 * 2);
  }
  // Whenever the time left shows, it is close to the truth (10 ms for each entry of 8 KiB): never
  // the many times too long that the start-up suggests.
  int withTime = 0;
  for (const std::string& s : shown) {
    int minutes = 0, seconds = 0;
    const std::size_t rate = s.find(" MB/s  ");
    if (rate == std::string::npos) continue;
    ++withTime;
    ASSERT_EQ(std::sscanf(s.c_str() + rate + 7, "%d:%d left", &minutes, &seconds), 2) << s;
    double mb = 0;
    std::sscanf(s.c_str(), "%*d%% %lf", &mb);
    const double trueLeft = (static_cast<double>(total) - mb * 1e6) / 8192 * 0.010;
    EXPECT_LE(minutes * 60 + seconds, trueLeft * 1.2 + 1.5) << s;
    EXPECT_GE(minutes * 60 + seconds, trueLeft * 0.8 - 1.5) << s;
  }
  EXPECT_GT(withTime, 10);
}

TEST(ProgressDrawing, EntryTimeLeftWaitsForTheStartUp) {
  // Measured per-file progress before this pacing: first estimate 0:48 left, true 2.2 s.
  pace = Pace{16 << 10, 150, 0.5};
  const Drawn d = drawRun({{"big: ", 5 << 20}}, 100);
  const std::size_t first = d.raw.find(" left");
  ASSERT_NE(first, std::string::npos);
  // Before, the percentage alone, from the first tenth of a second on.
  EXPECT_NE(d.raw.find("\0337  0%\033[K\0338"), std::string::npos);
  EXPECT_LT(d.raw.find("\0337  0%\033[K\0338"), first);
  const std::size_t start = d.raw.rfind("%  ", first);
  int minutes = 0, seconds = 0;
  double mbps = 0;
  ASSERT_EQ(std::sscanf(d.raw.c_str() + start, "%%  %lf MB/s  %d:%d", &mbps, &minutes, &seconds),
            3);
  EXPECT_NEAR(mbps, 2.09, 0.1);
  EXPECT_LE(minutes * 60 + seconds, 3);
}

TEST(ProgressDrawing, PacedByTheClockAndNoClockWithoutAScreen) {
  pace = Pace{};
  pace.msPerKiB = 1.0 / 16;  // a look at the clock every kCheckBytes is 1 ms apart
  const Drawn fast = drawRun({{"name: ", 4 << 20}}, 80);
  EXPECT_EQ(count(fast.raw, "\0337"), 2);  // at 100 and 200 ms of a run of 256 ms
  EXPECT_EQ(count(fast.raw, "%"), 2);
  pace.msPerKiB = 250.0 / 16;  // every look is due for a drawing
  const Drawn slow = drawRun({{"name: ", 4 << 20}}, 80);
  EXPECT_EQ(count(slow.raw, "\0337"), 256);
  EXPECT_EQ(screen(slow.raw, 80), "name: done\ntotals\n");

  clockReads = 0;
  Progress none(4 << 20, nullptr);
  for (int64_t k = 0; k < (4 << 20); ++k) none.tick(k);
  EXPECT_EQ(clockReads, 0);
}

TEST(ProgressDrawing, MessageInTheMiddleEndsTheEntryProgress) {
  pace = Pace{};
  pace.msPerKiB = 250.0 / 16;
  Entry e{"      2097152 name: ", 2 << 20, "differ at offset 5\n"};
  const Drawn d = drawRun({e, {"next: ", 10}}, 80);
  EXPECT_EQ(screen(d.raw, 80), screen(d.plain, 80));
  const std::string after = d.raw.substr(d.raw.find("differ"));
  // Drawings of the status alone save the cursor and go straight to the row below.
  EXPECT_EQ(count(after, "\0337"), count(after, "\0337\033D")) << "entry progress after its text";
  EXPECT_GT(count(d.raw.substr(0, d.raw.find("differ")), "\0337 "), 0);
}

TEST(ProgressDrawing, ErasedByTheSignalSequence) {
  pace = Pace{};
  pace.msPerKiB = 2;
  struct Case {
    const char* what;
    int64_t stopAt;
    bool status;
  } cases[] = {
      {"entry progress alone", 300 << 10, false},
      {"entry progress and status", 3 << 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Drawn d = drawRun({{"big: ", 4 << 20}}, 80, c.stopAt);
    EXPECT_EQ(!statusesDrawn(d.raw).empty(), c.status);
    EXPECT_NE(d.raw.find("%"), std::string::npos);
    EXPECT_EQ(screen(d.raw, 80), "big:");  // the entry's line as the plain run leaves it
  }
}

// ---- The program under a pseudo-terminal -----------------------------------------------------

constexpr int kColumns = 100;

// Runs the built vorn in `dir` with `args`, its standard output (and input) a pseudo-terminal
// kColumns wide; returns everything it wrote there. `watch`, if given, sees the output so far
// after each read, with the child's pid. `fileSize` limits the files it writes.
RunResult runOnTerminal(const std::string& dir, const std::vector<std::string>& args,
                        const std::function<void(pid_t, const std::string&)>& watch = {},
                        rlim_t fileSize = RLIM_INFINITY) {
  winsize ws{};
  ws.ws_col = kColumns;
  ws.ws_row = 40;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
    const rlimit limit{fileSize, fileSize};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
    if (chdir(dir.c_str()) != 0) _exit(126);
    execVorn(args);
  }
  RunResult r;
  if (pid < 0) {
    ADD_FAILURE() << "forkpty failed: " << errno;
    return r;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n > 0) {
      r.output.append(buffer, static_cast<std::size_t>(n));
      if (watch) watch(pid, r.output);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the child has closed its side
    }
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// Text-like bytes (lines of words), so that the model has something to learn.
Bytes textBytes(std::size_t n, uint32_t seed) {
  static const char* const words[] = {"archive", "stream", "model", "counter", "the",  "of",
                                      "byte",    "bit",    "file",  "header",  "0x1f", "42"};
  const Bytes pick = randomBytes(n, seed);
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i) {
    s += words[pick[i % n] % 12];
    s += pick[(i + 1) % n] % 9 == 0 ? '\n' : ' ';
  }
  s.resize(n);
  return Bytes(s.begin(), s.end());
}

const std::size_t kBig = ProgressScreen::kEntryMinBytes + (64 << 10);

// The same run on a pseudo-terminal (in `onTerminal`) and through a pipe (in `plain`): the
// terminal saw `drawn` (the entry's progress, or the run's status), its final screen equals the
// plain output, and the plain output holds nothing but text lines.
void expectSameScreen(const TempDir& onTerminal, const TempDir& plain,
                      const std::vector<std::string>& args, int exitCode, const char* drawn) {
  const RunResult tty = runOnTerminal(onTerminal.path(), args);
  const RunResult pipe = runVorn(plain.path(), args);
  EXPECT_EQ(tty.exitCode, exitCode);
  EXPECT_EQ(pipe.exitCode, exitCode);
  EXPECT_NE(tty.output.find(drawn), std::string::npos) << tty.output.substr(0, 400);
  for (char ch : pipe.output)
    ASSERT_TRUE(ch == '\n' || (ch >= 32 && ch < 127)) << "control byte in " << pipe.output;
  EXPECT_EQ(maskTimes(screen(tty.output, kColumns, 40)),
            maskTimes(screen(pipe.output, kColumns, 40)));
}

// Two folders with the same files, one for the terminal's run and one for the plain run.
struct TwinFolders {
  TempDir onTerminal, plain;
  void write(const std::string& name, const Bytes& bytes) {
    writeFile(onTerminal / name, bytes);
    writeFile(plain / name, bytes);
  }
};

// An entry's own progress: drawn after the saved cursor.
const char kEntryDrawn[] = "\0337 ";
// The run's status: drawn on the row below.
const char kStatusDrawn[] = " files";

TEST(ProgressOnTerminal, Packing) {
  TwinFolders f;
  f.write("big", textBytes(kBig, 1));
  f.write("small", textBytes(1000, 2));
  // The missing file is skipped with its message, and so the run ends with exit status 1.
  expectSameScreen(f.onTerminal, f.plain, {"a.vorn", "big", "small", "missing"}, 1, kEntryDrawn);
  EXPECT_EQ(readFile(f.onTerminal / "a.vorn"), readFile(f.plain / "a.vorn"));
}

TEST(ProgressOnTerminal, ExtractingAndComparing) {
  TempDir source;
  const Bytes first = textBytes(kBig, 3), second = textBytes(kBig, 4);
  writeFile(source / "first", first);
  writeFile(source / "second", second);
  ASSERT_EQ(runVorn(source.path(), {"a.vorn", "first", "second"}).exitCode, 0);
  const Bytes archive = readFile(source / "a.vorn");

  TwinFolders f;
  f.write("a.vorn", archive);
  Bytes changed = first;
  changed[kBig - 1000] ^= 1;  // found after progress has been drawn; decoding goes on after it
  f.write("first", changed);
  expectSameScreen(f.onTerminal, f.plain, {"a.vorn"}, 0, kEntryDrawn);
  EXPECT_EQ(readFile(f.onTerminal / "second"), second);
}

TEST(ProgressOnTerminal, PrematureEndInTheMiddleOfAnEntry) {
  TempDir source;
  writeFile(source / "big", textBytes(2 * kBig, 5));
  ASSERT_EQ(runVorn(source.path(), {"a.vorn", "big"}).exitCode, 0);
  Bytes archive = readFile(source / "a.vorn");
  archive.resize(archive.size() * 3 / 4);

  TwinFolders f;
  f.write("a.vorn", archive);
  expectSameScreen(f.onTerminal, f.plain, {"a.vorn"}, 1, kEntryDrawn);
}

// Enough small files for a run of well over a second (some 4 MB: two seconds here).
constexpr int kSmallFiles = 500;
std::vector<std::string> smallFiles(TwinFolders& f) {
  std::vector<std::string> args = {"a.vorn"};
  for (int i = 0; i < kSmallFiles; ++i) {
    const std::string name = "file" + std::to_string(i);
    f.write(name, textBytes(8000, 100 + i));
    args.push_back(name);
  }
  return args;
}

TEST(ProgressOnTerminal, RunStatusOfManySmallFiles) {
  TwinFolders f;
  const std::vector<std::string> args = smallFiles(f);
  expectSameScreen(f.onTerminal, f.plain, args, 0, kStatusDrawn);
  EXPECT_EQ(readFile(f.onTerminal / "a.vorn"), readFile(f.plain / "a.vorn"));
  // Comparing the same files with the archive.
  expectSameScreen(f.onTerminal, f.plain, {"a.vorn"}, 0, kStatusDrawn);
}

TEST(ProgressOnTerminal, ErasedOnSignals) {
  TwinFolders f;
  std::vector<std::string> args = smallFiles(f);
  const RunResult plain = runVorn(f.plain.path(), args);
  ASSERT_EQ(plain.exitCode, 0);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    bool sent = false;
    const RunResult tty = runOnTerminal(f.onTerminal.path(), args,
                                        [&](pid_t pid, const std::string& output) {
                                          if (!sent && output.find(kStatusDrawn) != std::string::npos) {
                                            kill(pid, sig);
                                            sent = true;
                                          }
                                        });
    ASSERT_TRUE(sent) << "no status drawn";
    EXPECT_EQ(tty.exitCode, 128 + sig);
    EXPECT_FALSE(fileExists(f.onTerminal / "a.vorn"));
    // What the screen shows is what the plain run had printed up to then: no status, no progress.
    const std::string shown = maskTimes(screen(tty.output, kColumns, 40));
    EXPECT_EQ(shown, maskTimes(plain.output).substr(0, shown.size()));
    EXPECT_EQ(shown.find('%', shown.rfind('\n') + 1), std::string::npos) << shown;
  }
}

// A run that ends on a path of its own, here an archive that cannot be written past a size
// limit, leaves nothing drawn either.
TEST(ProgressOnTerminal, ErasedWhenTheRunEndsEarly) {
  TwinFolders f;
  const std::vector<std::string> args = smallFiles(f);
  ASSERT_EQ(runVorn(f.plain.path(), args).exitCode, 0);
  const rlim_t limit = readFile(f.plain / "a.vorn").size() * 9 / 10;  // reached late in the run
  std::filesystem::remove(f.plain / "a.vorn");
  const RunResult tty = runOnTerminal(f.onTerminal.path(), args, {}, limit);
  const RunResult plain = Child(f.plain.path(), args, {.fileSize = limit}).finish();
  EXPECT_EQ(tty.exitCode, 1);
  EXPECT_EQ(plain.exitCode, 1);
  EXPECT_NE(plain.output.find("Cannot write archive: a.vorn: " + std::string(std::strerror(EFBIG)) +
                              "\n"),
            std::string::npos);
  EXPECT_NE(tty.output.find(kStatusDrawn), std::string::npos);
  EXPECT_EQ(maskTimes(screen(tty.output, kColumns, 40)),
            maskTimes(screen(plain.output, kColumns, 40)));
}

}  // namespace
}  // namespace vorn::test
