// Removal of an incomplete output when a signal or running out of memory ends the run.
#include "app/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app/progress.h"

namespace vorn {

namespace {

volatile std::sig_atomic_t cleanupArmed = 0;
int cleanupDir = AT_FDCWD;
const char* cleanupName = nullptr;
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

extern "C" void onFatalSignal(int sig) {
  eraseProgressForSignal();
  if (cleanupArmed) unlinkat(cleanupDir, cleanupName, 0);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

SignalBlock::SignalBlock() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kCleanupSignals) sigaddset(&set, sig);
  sigprocmask(SIG_BLOCK, &set, &old_);
}

SignalBlock::~SignalBlock() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

void installSignalHandlers() {
  // A file size limit makes the write fail (and the run report it) instead of killing the process
  // with the incomplete output left behind.
  std::signal(SIGXFSZ, SIG_IGN);
  for (int sig : kCleanupSignals) {
    struct sigaction old {};
    sigaction(sig, nullptr, &old);
    if (old.sa_handler == SIG_IGN) continue;  // e.g. SIGHUP under nohup: stay ignored
    struct sigaction sa {};
    sa.sa_handler = onFatalSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

// An unnamed file has nothing to remove: it goes with the process.
void arm(int dir, const std::string& name) {
  if (name.empty()) return;
  cleanupDir = dir;
  cleanupName = name.c_str();
  cleanupArmed = 1;
}

void disarm() { cleanupArmed = 0; }

// Like a signal, running out of memory ends the run at once: the incomplete output goes with it.
void outOfMemory() {
  eraseProgressForSignal();
  if (cleanupArmed) unlinkat(cleanupDir, cleanupName, 0);
  std::fputs("Out of memory\n", stdout);
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace vorn
