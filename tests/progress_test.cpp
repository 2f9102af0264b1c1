// Progress on a terminal: the text and its pacing, drawn on a fake terminal with a fake clock; and
// the program itself under a pseudo-terminal, whose final screen must equal the plain output.
#include "app/progress.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_util.h"

namespace vorn::test {
namespace {

// What a terminal `columns` wide shows after `raw`: printable bytes, CR, LF (which also returns
// the carriage, as a terminal's output processing does), backspace and ESC [ K. Any other control
// byte fails the test. Trailing blanks of a row are dropped: on a screen they are not seen.
std::string screen(const std::string& raw, std::size_t columns) {
  std::vector<std::string> rows(1);
  std::size_t row = 0, col = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char ch = raw[i];
    if (ch == '\r') {
      col = 0;
    } else if (ch == '\n') {
      ++row;
      col = 0;
    } else if (ch == '\b') {
      if (col > 0) --col;
    } else if (ch == '\033' && raw.compare(i, 3, "\033[K") == 0) {
      if (rows[row].size() > col) rows[row].resize(col);
      i += 2;
    } else if (static_cast<unsigned char>(ch) < 32 || ch == 127) {
      ADD_FAILURE() << "unexpected control byte " << int(ch) << " at " << i;
    } else {
      if (col == columns) {
        ++row;
        col = 0;
      }
      if (rows.size() <= row) rows.resize(row + 1);
      std::string& r = rows[row];
      if (r.size() <= col) r.resize(col + 1, ' ');
      r[col++] = ch;
    }
    if (rows.size() <= row) rows.resize(row + 1);
  }
  std::string shown;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    rows[r].erase(rows[r].find_last_not_of(' ') + 1);
    shown += (r > 0 ? "\n" : "") + rows[r];
  }
  return shown;
}

// ---- The progress text --------------------------------------------------------------------------

TEST(ProgressText, FormsAndFallbacks) {
  struct Case {
    int64_t done, total, ms;
    std::size_t room;
    const char* text;
  } cases[] = {
      {0, 2000000, 0, 80, "  0%"},  // no speed before the first byte
      {500000, 2000000, 1000, 80, " 25%  0.50 MB/s  0:03 left"},
      {1000000, 2000000, 2001, 80, " 50%  0.50 MB/s  0:03 left"},  // time left rounded up
      {1999999, 2000000, 4000, 80, " 99%  0.50 MB/s  0:01 left"},  // never 0:00 before the end
      {2000000, 2000000, 4000, 80, "100%  0.50 MB/s  0:00 left"},
      {100000, 2000000000, 1000, 80, "  0%  0.10 MB/s  5:33:19 left"},
      {500000, 2000000, 1000, 26, " 25%  0.50 MB/s  0:03 left"},  // exactly fits
      {500000, 2000000, 1000, 25, " 25%"},                        // only the percentage fits
      {500000, 2000000, 1000, 3, ""},                             // nothing fits
  };
  for (const Case& c : cases)
    EXPECT_EQ(Progress::text(c.done, c.total, c.ms, c.room), c.text)
        << c.done << " of " << c.total << " in " << c.ms << " ms, room " << c.room;
}

// ---- Drawing on a fake terminal -----------------------------------------------------------------

int64_t fakeNow = 0;
int64_t fakeStepMs = 0;
int clockReads = 0;

int64_t fakeClock() {
  ++clockReads;
  fakeNow += fakeStepMs;
  return fakeNow;
}

// Runs one entry of `bytes` bytes through a Progress on a fake terminal `columns` wide, whose clock
// moves `stepMs` each time it is read, with `line` already on the console line; returns what was
// written to the terminal, the entry's text included.
struct Drawn {
  std::string raw;
  int clockReads;
};

Drawn drawEntry(int64_t bytes, const std::string& line, int columns, int64_t stepMs,
                int64_t finishAt = -1) {
  char* buffer = nullptr;
  std::size_t length = 0;
  std::FILE* out = open_memstream(&buffer, &length);
  std::fputs(line.c_str(), out);
  fakeNow = 1000000;
  fakeStepMs = stepMs;
  clockReads = 0;
  {
    Progress progress(bytes, line, Progress::Terminal{out, columns, fakeClock});
    for (int64_t k = 0; k < bytes; ++k) {
      if (k == finishAt) {
        progress.finish();
        std::fputs("message\n", out);  // a message in the middle of the entry, as "differ at"
      }
      progress.tick(k);
    }
    progress.finish();
    std::fputs("end\n", out);
  }
  std::fclose(out);
  Drawn d{std::string(buffer, length), clockReads};
  std::free(buffer);
  return d;
}

// Every drawing holds one percent sign, and nothing else that is written does.
int countDrawings(const std::string& raw) {
  return static_cast<int>(std::count(raw.begin(), raw.end(), '%'));
}

TEST(ProgressDrawing, SmallEntryDrawsNothingAndReadsNoClock) {
  const Drawn d = drawEntry(Progress::kMinBytes - 1, "name: ", 80, 1000);
  EXPECT_EQ(d.raw, "name: end\n");
  EXPECT_EQ(d.clockReads, 0);
}

TEST(ProgressDrawing, PacedByClockAndErasedWithoutTrace) {
  const int64_t bytes = 4 * Progress::kMinBytes;
  const int looks = static_cast<int>(bytes / Progress::kCheckBytes);
  // A fast machine: 1 ms between looks at the clock, so one look in kRedrawMs draws.
  const Drawn fast = drawEntry(bytes, "name: ", 80, 1);
  EXPECT_EQ(fast.clockReads, 1 + looks);  // the start, then once every kCheckBytes bytes
  EXPECT_EQ(countDrawings(fast.raw), looks / Progress::kRedrawMs);
  EXPECT_EQ(screen(fast.raw, 80), "name: end\n");
  // A slow one: every look is due for a drawing.
  const Drawn slow = drawEntry(bytes, "name: ", 80, 250);
  EXPECT_EQ(countDrawings(slow.raw), looks);
  EXPECT_NE(slow.raw.find(" 50%  "), std::string::npos);
  EXPECT_EQ(screen(slow.raw, 80), "name: end\n");
}

TEST(ProgressDrawing, MessageInTheMiddleEndsTheProgress) {
  const int64_t bytes = 2 * Progress::kMinBytes;
  const Drawn d = drawEntry(bytes, "      2097152 name: ", 80, 250, bytes / 2);
  EXPECT_EQ(screen(d.raw, 80), "      2097152 name: message\nend\n");
  const std::string after = d.raw.substr(d.raw.find("message"));
  EXPECT_EQ(countDrawings(after), 0) << "drawn after the entry's text";
}

TEST(ProgressDrawing, StaysWithinTheRow) {
  struct Case {
    std::string line;
    int columns;
    bool full;  // room for the whole text, not just the percentage
  } cases[] = {
      {std::string(40, 'a') + ": ", 80, true},      // room for all
      {std::string(60, 'a') + ": ", 80, false},     // room for the percentage
      {std::string(76, 'a') + ": ", 80, false},     // room left for nothing
      {std::string(128, 'a') + ": ", 80, true},     // wrapped: the last row holds 50 columns
      {std::string(158, 'a') + ": ", 80, false},    // fills its last row exactly
      {"\xc3\xa9t\xc3\xa9: ", 80, true},            // UTF-8: bytes bound the columns
      {std::string(40, '\xc3') + ": ", 40, false},  // too long to know where it ends
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.size());
    const Drawn d = drawEntry(Progress::kMinBytes, c.line, c.columns, 250);
    EXPECT_EQ(d.raw.find("MB/s") != std::string::npos, c.full);
    EXPECT_EQ(screen(d.raw, c.columns), screen(c.line + "end\n", c.columns));
    // Nothing is drawn into the row's last column, so the terminal never wraps.
    const std::size_t column = c.line.size() % c.columns;
    std::size_t widest = 0, at = 0;
    for (char ch : d.raw.substr(c.line.size(), d.raw.size() - c.line.size() - 4)) {  // no "end\n"
      at = ch == '\b' ? at - 1 : at + 1;
      widest = std::max(widest, at);
    }
    EXPECT_LT(column + widest, static_cast<std::size_t>(c.columns));
  }
}

// ---- The program under a pseudo-terminal -----------------------------------------------------

constexpr int kColumns = 100;

// Runs the built vorn in `dir` with `args`, its standard output (and input) a pseudo-terminal
// kColumns wide; returns everything it wrote there.
RunResult runOnTerminal(const std::string& dir, const std::vector<std::string>& args) {
  winsize ws{};
  ws.ws_col = kColumns;
  ws.ws_row = 40;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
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

const std::size_t kBig = Progress::kMinBytes + (64 << 10);

// The same run on a pseudo-terminal (in `onTerminal`) and through a pipe (in `plain`): the
// terminal saw progress, its final screen equals the plain output, and the plain output holds
// nothing but text lines.
void expectSameScreen(const TempDir& onTerminal, const TempDir& plain,
                      const std::vector<std::string>& args, int exitCode) {
  const RunResult tty = runOnTerminal(onTerminal.path(), args);
  const RunResult pipe = runVorn(plain.path(), args);
  EXPECT_EQ(tty.exitCode, exitCode);
  EXPECT_EQ(pipe.exitCode, exitCode);
  // Progress with its speed and time left was drawn.
  const std::size_t drawn = tty.output.find("%  ");
  ASSERT_NE(drawn, std::string::npos) << tty.output.substr(0, 400);
  EXPECT_NE(tty.output.find(" MB/s  ", drawn), std::string::npos) << tty.output.substr(0, 400);
  EXPECT_NE(tty.output.find(" left\b", drawn), std::string::npos) << tty.output.substr(0, 400);
  for (char ch : pipe.output)
    ASSERT_TRUE(ch == '\n' || (ch >= 32 && ch < 127)) << "control byte in " << pipe.output;
  EXPECT_EQ(maskTimes(screen(tty.output, kColumns)), maskTimes(screen(pipe.output, kColumns)));
}

// Two folders with the same files, one for the terminal's run and one for the plain run.
struct TwinFolders {
  TempDir onTerminal, plain;
  void write(const std::string& name, const Bytes& bytes) {
    writeFile(onTerminal / name, bytes);
    writeFile(plain / name, bytes);
  }
};

TEST(ProgressOnTerminal, Packing) {
  TwinFolders f;
  f.write("big", textBytes(kBig, 1));
  f.write("small", textBytes(1000, 2));
  // The missing file is skipped with its message, and so the run ends with exit status 1.
  expectSameScreen(f.onTerminal, f.plain, {"a.vorn", "big", "small", "missing"}, 1);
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
  expectSameScreen(f.onTerminal, f.plain, {"a.vorn"}, 0);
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
  expectSameScreen(f.onTerminal, f.plain, {"a.vorn"}, 1);
}

}  // namespace
}  // namespace vorn::test
