// Live progress of one archive entry on a terminal.
//
// While a large entry is packed, extracted or compared, the console line that already holds the
// entry's "name: " text shows after it a percentage of the entry, the speed and the time left,
// redrawn at most about ten times a second. The progress text is erased (backspaces, blanks,
// backspaces) before the entry's own text is printed, so the screen ends exactly as it would
// without it. It never crosses the end of a screen row, so backspaces always bring the cursor back
// to where the entry's text belongs.
//
// Only a terminal on standard output sees any of this. Otherwise nothing is written and the clock
// is never read: tick() is then one inline test of a flag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace vorn {

class Progress {
 public:
  static constexpr int64_t kMinBytes = int64_t{1} << 20;    // smaller entries show no progress
  static constexpr int64_t kCheckBytes = int64_t{1} << 14;  // bytes between looks at the clock
  static constexpr int64_t kRedrawMs = 100;                 // least time between two drawings

  // Where the progress is drawn: the stream, the terminal's width in columns, a millisecond clock.
  struct Terminal {
    std::FILE* out;
    int columns;
    int64_t (*clockMs)();
  };

  // For an entry of `entryBytes` bytes whose line so far holds `lineSoFar`: shows on standard
  // output when it is a terminal and the entry holds at least kMinBytes.
  Progress(int64_t entryBytes, std::string_view lineSoFar);
  // The same on a given terminal, whatever standard output is.
  Progress(int64_t entryBytes, std::string_view lineSoFar, const Terminal& terminal);
  ~Progress() { finish(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Called with the number of the entry's bytes done so far, before each byte.
  void tick(int64_t done) {
    if (enabled_ && (done & (kCheckBytes - 1)) == 0) look(done);
  }
  // Erases whatever is shown and shows nothing more. Called before the entry's own text.
  void finish();

  // Erases the progress shown by whichever Progress is drawing now, if any.
  static void eraseShown();

  // The text shown for `done` of `total` bytes after `elapsedMs`, in at most `room` columns:
  // "42%    1.85 MB/s  0:07 left", or only "42%" when that is too wide; "" when nothing fits.
  static std::string text(int64_t done, int64_t total, int64_t elapsedMs, std::size_t room);

 private:
  void start(int64_t entryBytes, std::string_view lineSoFar, const Terminal& terminal);
  void look(int64_t done);
  void erase();

  bool enabled_ = false;
  Terminal terminal_{};
  int64_t total_ = 0;
  std::size_t room_ = 0;  // columns free after the line's text on its screen row
  int64_t startMs_ = 0;
  int64_t lastDrawMs_ = 0;
  std::size_t shown_ = 0;  // columns of progress text on the screen now
};

// The stream for text printed during an entry by code that knows nothing of its progress (the
// coder's "Premature end of archive" and statistics line). On a terminal it erases the progress
// shown before passing the text on to standard output; otherwise it is standard output itself.
std::FILE* progressConsole();

}  // namespace vorn
