#include "app/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>

namespace vorn {

namespace {

Progress* shownBy = nullptr;  // the Progress whose text is on the screen now

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int terminalColumns() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// The screen column just after `line` on a terminal `columns` wide, or -1 when it cannot be known
// well enough to draw there. A line of printable ASCII takes one column a byte and wraps at the
// width. Any other byte takes at most one column (a UTF-8 character has at least as many bytes as
// columns), so a line short enough not to wrap ends no further right than its byte count.
long columnAfter(std::string_view line, int columns) {
  bool ascii = true;
  for (unsigned char ch : line) ascii &= ch >= 32 && ch < 127;
  const auto length = static_cast<long>(line.size());
  if (!ascii) return length < columns ? length : -1;
  const long column = length % columns;
  // A line that fills its last row exactly leaves the cursor waiting to wrap: no safe place.
  return length > 0 && column == 0 ? -1 : column;
}

}  // namespace

Progress::Progress(int64_t entryBytes, std::string_view lineSoFar) {
  if (entryBytes < kMinBytes || !::isatty(STDOUT_FILENO)) return;
  start(entryBytes, lineSoFar, Terminal{stdout, terminalColumns(), steadyMs});
}

Progress::Progress(int64_t entryBytes, std::string_view lineSoFar, const Terminal& terminal) {
  if (entryBytes < kMinBytes) return;
  start(entryBytes, lineSoFar, terminal);
}

void Progress::start(int64_t entryBytes, std::string_view lineSoFar, const Terminal& terminal) {
  const long column = columnAfter(lineSoFar, terminal.columns);
  // One column is left free at the row's end, so drawing never makes the terminal wrap.
  if (column < 0 || column + 1 >= terminal.columns) return;
  terminal_ = terminal;
  total_ = entryBytes;
  room_ = static_cast<std::size_t>(terminal.columns - 1 - column);
  startMs_ = lastDrawMs_ = terminal.clockMs();
  enabled_ = true;
}

std::string Progress::text(int64_t done, int64_t total, int64_t elapsedMs, std::size_t room) {
  char percent[16];
  std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(done * 100 / total));
  std::string full = percent;
  if (done > 0 && elapsedMs > 0) {
    const double speed = static_cast<double>(done) / (static_cast<double>(elapsedMs) * 1000.0);
    // Rounded up, so that "0:00 left" never shows while bytes remain.
    const auto left = static_cast<long>(
        std::ceil(static_cast<double>(total - done) * static_cast<double>(elapsedMs) /
                  static_cast<double>(done) / 1000.0));
    char rest[64];
    if (left < 3600)
      std::snprintf(rest, sizeof rest, "  %.2f MB/s  %ld:%02ld left", speed, left / 60, left % 60);
    else
      std::snprintf(rest, sizeof rest, "  %.2f MB/s  %ld:%02ld:%02ld left", speed, left / 3600,
                    left / 60 % 60, left % 60);
    full += rest;
  }
  if (full.size() <= room) return full;
  if (std::string_view(percent).size() <= room) return percent;
  return "";
}

void Progress::look(int64_t done) {
  const int64_t now = terminal_.clockMs();
  if (now - lastDrawMs_ < kRedrawMs) return;
  lastDrawMs_ = now;
  const std::string shown = text(done, total_, now - startMs_, room_);
  // Back to the end of the line's own text, the new text over the old, blanks over what is left.
  std::string s;
  s.append(shown_, '\b');
  s += shown;
  if (shown.size() < shown_) {
    s.append(shown_ - shown.size(), ' ');
    s.append(shown_ - shown.size(), '\b');
  }
  shown_ = shown.size();
  std::fputs(s.c_str(), terminal_.out);
  std::fflush(terminal_.out);
  shownBy = shown_ > 0 ? this : nullptr;
}

void Progress::erase() {
  if (shown_ == 0) return;
  std::string s;
  s.append(shown_, '\b');
  s.append(shown_, ' ');
  s.append(shown_, '\b');
  shown_ = 0;
  std::fputs(s.c_str(), terminal_.out);
  std::fflush(terminal_.out);
}

void Progress::finish() {
  erase();
  enabled_ = false;
  if (shownBy == this) shownBy = nullptr;
}

void Progress::eraseShown() {
  if (shownBy) shownBy->erase();
}

namespace {

ssize_t writeThrough(void*, const char* data, std::size_t size) {
  Progress::eraseShown();
  return static_cast<ssize_t>(std::fwrite(data, 1, size, stdout));
}

}  // namespace

std::FILE* progressConsole() {
  static std::FILE* const console = [] {
    if (!::isatty(STDOUT_FILENO)) return stdout;
    cookie_io_functions_t io{};
    io.write = writeThrough;
    std::FILE* f = fopencookie(nullptr, "w", io);
    if (!f) return stdout;
    // Unbuffered, so its text reaches standard output's buffer in the order it was printed.
    std::setvbuf(f, nullptr, _IONBF, 0);
    return f;
  }();
  return console;
}

}  // namespace vorn
