// Removal of an incomplete output when a signal or running out of memory ends the run.
//
// While an archive or an extracted file is being written, its folder and name are armed here; the
// handler removes it (unlinkat is async-signal-safe) and re-raises the signal with its default
// action, so the shell sees the usual 128 + signal status. Creation and arming happen with the
// signals blocked, so the handler never removes a file that this run did not create. SIGPIPE
// (standard output was a pipe whose reader has gone) ends the run as it always would, but no
// longer leaves a truncated archive behind.
#pragma once

#include <signal.h>

#include <string>

namespace vorn {

// Installs the handlers of SIGINT, SIGTERM, SIGHUP and SIGPIPE (leaving ignored ones ignored) and
// ignores SIGXFSZ.
void installSignalHandlers();

// Blocks the handled signals while it lives: creation and arming happen under it.
class SignalBlock {
 public:
  SignalBlock();
  ~SignalBlock();
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

 private:
  sigset_t old_;
};

// The file `name` in folder `dir`, being written, is removed if a signal ends the run; `name`
// must outlive the arming. An empty name (an unnamed file) arms nothing.
void arm(int dir, const std::string& name);
void disarm();

// Prints "Out of memory" and ends the process with exit code 1, removing the armed file first.
// Installed as the new-handler.
[[noreturn]] void outOfMemory();

}  // namespace vorn
