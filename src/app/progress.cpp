#include "app/progress.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace vorn {

namespace {

constexpr char kEraseRow[] = "\033[K";    // the rest of the cursor's row
constexpr char kEraseBelow[] = "\033[J";  // the rest of the row and every row below
constexpr char kSave[] = "\0337";
constexpr char kRestore[] = "\0338";
constexpr char kDown[] = "\033D";  // one row down, scrolling at the bottom; the column stays
constexpr char kUp[] = "\033M";

// What the signal handler writes: 0 nothing, 1 kEraseRow, 2 kEraseBelow. Once it has written,
// `stopped` keeps everything from drawing again.
volatile std::sig_atomic_t signalErase = 0;
volatile std::sig_atomic_t stopped = 0;

// Blocks the signals whose handler clears the screen while the screen is not at rest.
class QuietSignals {
 public:
  QuietSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~QuietSignals() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

void appendClock(std::string& s, long seconds) {
  char text[32];
  if (seconds < 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld left", seconds / 60, seconds % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld left", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
  s += text;
}

// Rounded up, so that "0:00 left" never shows while bytes remain.
long secondsLeft(int64_t done, int64_t total, double bytesPerMs) {
  return static_cast<long>(std::ceil(static_cast<double>(total - done) / bytesPerMs / 1000.0));
}

std::string percentText(int64_t done, int64_t total) {
  char text[16];
  std::snprintf(text, sizeof text, "%3d%%", static_cast<int>(total > 0 ? done * 100 / total : 100));
  return text;
}

std::string rateText(double bytesPerMs) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f MB/s", bytesPerMs / 1000.0);
  return text;
}

// "12.3 of 45.6 MB": decimal megabytes (as in MB/s), or gigabytes from 10 GB on, with as many
// decimals as keep the total at three or four figures.
std::string amountText(int64_t done, int64_t total) {
  double scale = 1e6;
  const char* unit = "MB";
  if (total >= 10000000000) {
    scale = 1e9;
    unit = "GB";
  }
  const double t = static_cast<double>(total) / scale;
  const int decimals = t < 10 ? 2 : t < 100 ? 1 : 0;
  char text[64];
  std::snprintf(text, sizeof text, "%.*f of %.*f %s", decimals, static_cast<double>(done) / scale,
                decimals, t, unit);
  return text;
}

}  // namespace

// ---- Texts -------------------------------------------------------------------------------------

std::string ProgressScreen::entryText(int64_t done, int64_t total, double bytesPerMs,
                                      std::size_t room) {
  const std::string percent = percentText(done, total);
  if (bytesPerMs > 0) {
    std::string full = percent + "  " + rateText(bytesPerMs) + "  ";
    appendClock(full, secondsLeft(done, total, bytesPerMs));
    if (full.size() <= room) return full;
  }
  return percent.size() <= room ? percent : "";
}

std::string ProgressScreen::statusText(int64_t doneBytes, int64_t totalBytes, int64_t doneFiles,
                                       int64_t totalFiles, double bytesPerMs, std::size_t room) {
  const std::string percent =
      totalBytes > 0 ? percentText(doneBytes, totalBytes) : percentText(doneFiles, totalFiles);
  char files[64];
  std::snprintf(files, sizeof files, "%lld of %lld %s", static_cast<long long>(doneFiles),
                static_cast<long long>(totalFiles), totalFiles == 1 ? "file" : "files");
  std::string left;
  if (bytesPerMs > 0) appendClock(left, secondsLeft(doneBytes, totalBytes, bytesPerMs));
  const std::string rate = bytesPerMs > 0 ? rateText(bytesPerMs) : "";
  const std::string amount = amountText(doneBytes, totalBytes);
  // From the widest form to the narrowest; the parts not known yet are left out.
  const std::vector<std::vector<const std::string*>> forms = {
      {&percent, &amount, nullptr, &rate, &left},
      {&percent, nullptr, &left},
      {&percent, &left},
      {&percent},
  };
  const std::string filesText = files;
  for (const auto& form : forms) {
    std::string s;
    for (const std::string* part : form) {
      const std::string& p = part ? *part : filesText;
      if (p.empty()) continue;
      if (!s.empty()) s += "  ";
      s += p;
    }
    if (s.size() <= room) return s;
  }
  return "";
}

// ---- The screen --------------------------------------------------------------------------------

ProgressScreen::ProgressScreen(const Terminal& terminal) : terminal_(terminal) {
  columns_ = terminal_.columns();
}

long ProgressScreen::column() const {
  if (lineUnknown_ || columns_ < 2) return -1;
  // A line of printable ASCII takes one column a byte and wraps at the width. Any other byte
  // takes at most one column (a UTF-8 character has at least as many bytes as columns), so a line
  // short enough not to wrap ends no further right than its byte count.
  if (!lineAscii_) return lineBytes_ < columns_ ? static_cast<long>(lineBytes_) : -1;
  const long column = static_cast<long>(lineBytes_ % columns_);
  // A line that fills its last row exactly leaves the cursor waiting to wrap: no safe place.
  return lineBytes_ > 0 && column == 0 ? -1 : column;
}

void ProgressScreen::track(const char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const auto ch = static_cast<unsigned char>(data[i]);
    if (ch == '\n') {
      lineBytes_ = 0;
      lineAscii_ = true;
      lineUnknown_ = false;
    } else if (ch < 32 || ch == 127) {
      lineUnknown_ = true;
    } else {
      ++lineBytes_;
      lineAscii_ &= ch < 127;
    }
  }
}

bool ProgressScreen::fitsOnRow(const char* data, std::size_t size) const {
  const long at = column();
  if (at < 0) return false;
  for (std::size_t i = 0; i < size; ++i) {
    const auto ch = static_cast<unsigned char>(data[i]);
    if (ch < 32 || ch == 127) return false;
  }
  // Short of the last column: the cursor does not even come to wait for a wrap.
  return static_cast<std::size_t>(at) + size < static_cast<std::size_t>(columns_);
}

void ProgressScreen::appendDrawing(std::string& seq, const std::string& entry,
                                   const std::string& status) {
  if (column() < 0) return;  // nothing is shown either: text that made it so has cleared it
  const bool drawStatus = !status.empty();
  if (entry.empty() && !entryShown_ && !drawStatus && !statusShown_) return;
  if (drawStatus && !statusShown_) {
    seq += kDown;
    seq += kUp;
  }
  seq += kSave;
  if (!entry.empty() || entryShown_) {
    seq += entry;
    seq += kEraseRow;
  }
  if (drawStatus || statusShown_) {
    seq += kDown;
    seq += '\r';
    seq += status;
    seq += kEraseRow;
  }
  seq += kRestore;
  entryShown_ = !entry.empty();
  statusShown_ = drawStatus;
}

bool ProgressScreen::emit(const std::string& seq) {
  const bool ok = std::fwrite(seq.data(), 1, seq.size(), terminal_.out) == seq.size() &&
                  std::fflush(terminal_.out) == 0;
  if (servesSignals_) signalErase = statusShown_ ? 2 : entryShown_ ? 1 : 0;
  return ok;
}

const char* ProgressScreen::eraseSequence() const {
  return statusShown_ ? kEraseBelow : entryShown_ ? kEraseRow : "";
}

bool ProgressScreen::write(const char* data, std::size_t size) {
  QuietSignals quiet;
  std::string seq;
  if (statusShown_ && !fitsOnRow(data, size)) {
    seq += kEraseBelow;
    statusShown_ = entryShown_ = false;
  } else if (entryShown_ && size > 0) {
    seq += kEraseRow;
    entryShown_ = false;
  }
  // Text after the entry's line is the entry's own: its progress is over.
  if (size > 0) entryActive_ = false;
  seq.append(data, size);
  track(data, size);
  if (statusOn_ && !stopped && !statusShown_) appendDrawing(seq, "", status_);
  return emit(seq);
}

void ProgressScreen::startRun(const std::vector<int64_t>& sizes) {
  bytesBefore_.assign(1, 0);
  filesBefore_.assign(1, 0);
  for (int64_t size : sizes) {
    bytesBefore_.push_back(bytesBefore_.back() + (size > 0 ? size : 0));
    filesBefore_.push_back(filesBefore_.back() + (size >= 0 ? 1 : 0));
  }
  index_ = 0;
  running_ = true;
  statusOn_ = false;
  status_.clear();
  runRate_.reset();
  startMs_ = lastDrawMs_ = terminal_.clockMs();
}

void ProgressScreen::entry(std::size_t index) {
  if (!running_) return;
  index_ = index < bytesBefore_.size() ? index : bytesBefore_.size() - 1;
  entryActive_ = false;
  look(0);
}

void ProgressScreen::beginEntry(int64_t entryBytes) {
  entryBytes_ = entryBytes;
  entryRate_.reset();
  // Its progress goes after the entry's "name: " text, so only on a line that has some.
  entryActive_ = entryBytes >= kEntryMinBytes && lineBytes_ > 0;
}

void ProgressScreen::look(int64_t entryDone) {
  entryDone_ = entryDone;
  draw(bytesBefore_[index_] + entryDone, entryDone);
}

void ProgressScreen::lookRun(int64_t runDone) {
  draw(std::max(runDone, bytesBefore_[index_] + entryDone_), entryDone_);
}

void ProgressScreen::draw(int64_t runDone, int64_t entryDone) {
  if (!running_ || stopped) return;
  const int64_t now = terminal_.clockMs();
  if (now - startMs_ >= ProgressPace::kSettleMs) {
    runRate_.see(now, runDone);
    entryRate_.see(now, entryDone);
  }
  if (now - lastDrawMs_ < ProgressPace::kRedrawMs) return;
  lastDrawMs_ = now;
  columns_ = terminal_.columns();
  const long at = column();
  std::string entry;
  if (entryActive_ && at >= 0) {
    // One column is left free at the row's end, so drawing never makes the terminal wrap.
    const std::size_t room = static_cast<std::size_t>(columns_ > at + 1 ? columns_ - 1 - at : 0);
    entry = entryText(entryDone, entryBytes_, entryRate_.perMs(now, entryDone), room);
  }
  if (now - startMs_ >= ProgressPace::kStatusAfterMs) statusOn_ = true;
  if (statusOn_)
    status_ = statusText(runDone, bytesBefore_.back(), filesBefore_[index_], filesBefore_.back(),
                         runRate_.perMs(now, runDone), static_cast<std::size_t>(columns_ - 1));
  QuietSignals quiet;
  std::string seq;
  appendDrawing(seq, entry, status_);
  if (!seq.empty()) emit(seq);
}

void ProgressScreen::endEntry() {
  entryActive_ = false;
  if (!entryShown_) return;
  QuietSignals quiet;
  entryShown_ = false;
  emit(kEraseRow);
}

void ProgressScreen::finishRun() {
  running_ = statusOn_ = entryActive_ = false;
  if (!statusShown_ && !entryShown_) return;
  QuietSignals quiet;
  const std::string seq = eraseSequence();
  statusShown_ = entryShown_ = false;
  emit(seq);
}

// ---- Progress ----------------------------------------------------------------------------------

Progress::Progress(int64_t entryBytes) : Progress(entryBytes, runScreen()) {}

Progress::Progress(int64_t entryBytes, ProgressScreen* screen) : screen_(screen) {
  if (screen_) screen_->beginEntry(entryBytes);
}

void Progress::finish() {
  if (!screen_) return;
  screen_->endEntry();
  screen_ = nullptr;
}

// ---- The run on standard output ----------------------------------------------------------------

namespace {

ProgressScreen* programScreen = nullptr;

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

ssize_t writeThrough(void*, const char* data, std::size_t size) {
  return programScreen->write(data, size) ? static_cast<ssize_t>(size) : -1;
}

// A run that ends on a path that did not finish it leaves nothing drawn.
void finishAtExit() {
  if (programScreen) programScreen->finishRun();
}

}  // namespace

void startRunProgress(const std::vector<int64_t>& sizes) {
  if (!programScreen) {
    if (!::isatty(STDOUT_FILENO)) return;
    cookie_io_functions_t io{};
    io.write = writeThrough;
    std::FILE* through = fopencookie(nullptr, "w", io);
    if (!through) return;
    // Unbuffered, so that each piece of text reaches the screen when it is printed.
    std::setvbuf(through, nullptr, _IONBF, 0);
    std::fflush(stdout);
    // Kept for the whole process, and so never freed.
    programScreen = new ProgressScreen(ProgressScreen::Terminal{stdout, terminalColumns, steadyMs});
    programScreen->serveSignals();
    stdout = through;
    std::atexit(finishAtExit);
  }
  programScreen->startRun(sizes);
}

void runProgress(int64_t doneBytes) {
  if (runScreen() != nullptr) runScreen()->lookRun(doneBytes);
}

void entryProgress(std::size_t index) {
  if (programScreen) programScreen->entry(index);
}

void finishRunProgress() {
  if (programScreen) programScreen->finishRun();
}

void eraseProgressForSignal() {
  stopped = 1;
  const std::sig_atomic_t which = signalErase;
  signalErase = 0;
  if (which == 1) (void)!::write(STDOUT_FILENO, kEraseRow, sizeof kEraseRow - 1);
  if (which == 2) (void)!::write(STDOUT_FILENO, kEraseBelow, sizeof kEraseBelow - 1);
}

std::FILE* progressConsole() { return stdout; }

ProgressScreen* runScreen() { return programScreen; }

}  // namespace vorn
