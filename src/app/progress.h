// Progress on a terminal: each large entry's own progress on its line, and the whole run's status
// line on the row below.
//
// While an entry of 1 MiB or more is packed, extracted or compared, the console line that holds
// its "name: " text shows after it a percentage of the entry and, once the rate means something,
// the speed and the time left. Once the run has gone on for about a second, the row below the
// current line shows the whole run: its bytes and entries done of the total, and again the speed
// and time left once they mean something. The per-file lines scroll above that row.
//
// Everything the program prints during a run reaches the terminal through one ProgressScreen,
// which tracks the text since the last line feed, and so knows where the cursor is. Between two
// of its writes the screen is at rest: the cursor stands at the end of the current line's text,
// the entry's progress (if shown) to its right, the status (if shown) on the row below. So:
// - drawing saves the cursor (ESC 7), writes the entry's progress and clears the rest of the row
//   (ESC [ K), moves one row down (ESC D) to the row's start (CR), writes the status, clears the
//   rest of that row, and restores the cursor (ESC 8). The first time, ESC D ESC M makes sure a
//   row below exists: at the screen's bottom ESC D scrolls, which must not happen between the
//   save and the restore;
// - text that stays on the cursor's row leaves the status where it is and clears only the entry's
//   progress (ESC [ K); text that ends the line, or could reach the row's end, is preceded by
//   ESC [ J, which clears the rest of the row and the status below, and is followed by the status
//   drawn anew below the new line;
// - the end of the run (finishRun), a signal and process exit clear what is shown (ESC [ J, or
//   ESC [ K when the entry's progress alone is shown).
// Nothing is drawn where the cursor's column is not known well enough: after a control byte, on a
// line that leaves the cursor waiting to wrap, or on a line with bytes beyond ASCII that may wrap.
// Nothing drawn reaches the row's last column, so drawing never makes the terminal wrap. The
// final screen therefore holds exactly the text of a run without progress.
//
// Only a terminal on standard output sees any of this: the run's screen exists only then, and
// otherwise standard output is left as it is, no clock is read and Progress::tick is one inline
// test of a pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vorn {

// When drawing happens and when a rate is trusted.
struct ProgressPace {
  static constexpr int64_t kRedrawMs = 100;        // least time between two drawings
  static constexpr int64_t kStatusAfterMs = 1000;  // the run's status shows from then on
  // The first half second of a run is start-up (the model tables' first touches, the coding
  // threads' start): a rate measured over it made the first time left many times too long. Rates
  // are measured from the first look after it, and trusted once they span kRateMs.
  static constexpr int64_t kSettleMs = 500;
  static constexpr int64_t kRateMs = 500;
};

// Bytes per millisecond from a baseline: the first sample it is given.
class Rate {
 public:
  void reset() { baseMs_ = -1; }
  void see(int64_t nowMs, int64_t bytes) {
    if (baseMs_ < 0) {
      baseMs_ = nowMs;
      baseBytes_ = bytes;
    }
  }
  // Negative until the baseline is kRateMs old and bytes have moved since.
  double perMs(int64_t nowMs, int64_t bytes) const {
    if (baseMs_ < 0 || nowMs - baseMs_ < ProgressPace::kRateMs || bytes <= baseBytes_) return -1;
    return static_cast<double>(bytes - baseBytes_) / static_cast<double>(nowMs - baseMs_);
  }

 private:
  int64_t baseMs_ = -1;
  int64_t baseBytes_ = 0;
};

class ProgressScreen {
 public:
  static constexpr int64_t kEntryMinBytes = int64_t{1}
                                            << 20;  // smaller entries show no own progress

  // Where it all goes: the stream, the terminal's width in columns now, a millisecond clock.
  struct Terminal {
    std::FILE* out;
    int (*columns)();
    int64_t (*clockMs)();
  };
  explicit ProgressScreen(const Terminal& terminal);
  ProgressScreen(const ProgressScreen&) = delete;
  ProgressScreen& operator=(const ProgressScreen&) = delete;

  // The program's own text, passed on with what is drawn kept out of its way (see above). False
  // when the terminal could not be written.
  bool write(const char* data, std::size_t size);

  // The run: its entries' sizes (a negative size is no entry); the clock starts now.
  void startRun(const std::vector<int64_t>& sizes);
  // Entry `index` begins: the entries before it are done.
  void entry(std::size_t index);
  // Clears what is shown, and nothing is drawn any more.
  void finishRun();

  // The current entry's own bytes: Progress calls these.
  void beginEntry(int64_t entryBytes);
  void look(int64_t entryDone);
  void endEntry();
  // The run's bytes done in all, where they are more than those before the current entry and its
  // own: blocks coded or decoded in parallel, ahead of the entries. The entry's own progress
  // stays as last seen.
  void lookRun(int64_t runDone);

  // The bytes that clear what is shown now ("" when nothing is).
  const char* eraseSequence() const;
  // Makes eraseSequence's choice visible to the signal handler after each write.
  void serveSignals() { servesSignals_ = true; }

  // An entry's progress, `done` of `total` bytes at `bytesPerMs` (negative: not known yet), in at
  // most `room` columns: " 42%  1.85 MB/s  0:07 left", or " 42%" alone; "" when nothing fits.
  static std::string entryText(int64_t done, int64_t total, double bytesPerMs, std::size_t room);
  // The run's status in at most `room` columns, the widest of
  // " 27%  12.3 of 45.6 MB  120 of 2495 files  1.85 MB/s  0:17 left",
  // " 27%  120 of 2495 files  0:17 left", " 27%  0:17 left", " 27%" that fits (without the rate
  // and time left while the rate is not known); "" when none does.
  static std::string statusText(int64_t doneBytes, int64_t totalBytes, int64_t doneFiles,
                                int64_t totalFiles, double bytesPerMs, std::size_t room);

 private:
  // The cursor's column after the current line's text (an upper bound on a line with bytes beyond
  // ASCII), or -1 when drawing is not safe.
  long column() const;
  void track(const char* data, std::size_t size);
  bool fitsOnRow(const char* data, std::size_t size) const;
  void draw(int64_t runDone, int64_t entryDone);
  // Appends the drawing of `entry` after the line and `status` below it to `seq`.
  void appendDrawing(std::string& seq, const std::string& entry, const std::string& status);
  bool emit(const std::string& seq);

  Terminal terminal_;
  int columns_ = 80;
  // The current line since its last line feed.
  int64_t lineBytes_ = 0;
  bool lineAscii_ = true;
  bool lineUnknown_ = false;  // a control byte: where the cursor is, is not known

  bool running_ = false;
  bool statusOn_ = false;
  int64_t startMs_ = 0;
  int64_t lastDrawMs_ = 0;
  std::vector<int64_t> bytesBefore_, filesBefore_;  // per entry index; the last is the total
  std::size_t index_ = 0;
  Rate runRate_, entryRate_;
  std::string status_;  // the status as last formed, drawn again below each new line

  bool entryActive_ = false;  // the entry's progress may be drawn after the line
  int64_t entryBytes_ = 0;
  int64_t entryDone_ = 0;  // as last looked at

  bool entryShown_ = false;
  bool statusShown_ = false;
  bool servesSignals_ = false;
};

// One entry's bytes: tick before each byte, with the number done so far.
class Progress {
 public:
  static constexpr int64_t kCheckBytes = int64_t{1} << 14;  // bytes between looks at the clock

  // On the run's screen, if there is one.
  explicit Progress(int64_t entryBytes);
  Progress(int64_t entryBytes, ProgressScreen* screen);
  ~Progress() { finish(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void tick(int64_t done) {
    if (screen_ && (done & (kCheckBytes - 1)) == 0) screen_->look(done);
  }
  // Erases the entry's own progress and shows it no more: called before the entry's own text.
  void finish();

 private:
  ProgressScreen* screen_ = nullptr;
};

// ---- The run on standard output, for the driver ---------------------------------------------
//
// Called in this order: startRunProgress before anything that keeps the standard output stream
// (the Encoder does) and at a line's start; entryProgress at each entry; finishRunProgress before
// the run's last lines (the totals, the verdicts after the entries). When standard output is a
// terminal, the first makes standard output a stream through the run's screen; otherwise none of
// them does anything.

void startRunProgress(const std::vector<int64_t>& sizes);
void entryProgress(std::size_t index);
// The run's bytes done in all, for a run whose entries are worked on ahead of their lines.
void runProgress(int64_t doneBytes);
void finishRunProgress();
// Async-signal-safe: clears what is shown with one write(2), and nothing is drawn afterwards.
// For a signal handler, or a path that ends the process at once.
void eraseProgressForSignal();

// The stream for text printed during a run by code that knows nothing of progress: standard
// output, which is the run's screen on a terminal once the run has started.
std::FILE* progressConsole();

// The run's screen, or null when there is none.
ProgressScreen* runScreen();

}  // namespace vorn
