// Helpers shared by the tests: temporary folders, whole-file I/O, running the built program.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "model/variant.h"

namespace vorn::test {

using Bytes = std::vector<uint8_t>;

// A fresh folder under the system's temporary folder, removed with everything in it on
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

Bytes readFile(const std::string& path);
void writeFile(const std::string& path, const Bytes& bytes);
void writeFile(const std::string& path, const std::string& text);
bool fileExists(const std::string& path);

struct RunResult {
  int exitCode = -1;   // the exit status, or 128 + signal number when killed by a signal
  std::string output;  // everything the program printed on standard output
  std::string errors;  // everything on standard error (the program should print nothing there)
};

// In a forked child: replaces the process by the built vorn with `args` (exit 127 if that fails).
[[noreturn]] void execVorn(const std::vector<std::string>& args);

// What a run of the built vorn is started under, beyond its folder and arguments.
struct Limits {
  rlim_t fileSize = RLIM_INFINITY;      // RLIMIT_FSIZE (SIGXFSZ left at its default, which kills)
  bool ignoreHangup = false;            // as under nohup
  bool outputToGonePipe = false;        // standard output a pipe whose reader has gone
  rlim_t addressSpace = RLIM_INFINITY;  // RLIMIT_AS
  // The program's own code run in the forked child, in place of the built binary, with its new
  // files given temporary names even where they could be unnamed: what a file system without
  // O_TMPFILE gets.
  bool namedFiles = false;
  // Run as the unprivileged user 65534 when the tests run as root, so that file permissions bind
  // (the folder it runs in must let that user in).
  bool unprivileged = false;
};

// The built vorn running in a forked child in folder `dir`, with standard input `in` (taken over
// and closed here; -1: empty) and standard output and error caught in files. A run still going
// when the Child is destroyed is killed.
class Child {
 public:
  Child(const std::string& dir, const std::vector<std::string>& args, const Limits& limits = {},
        int in = -1);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running();

  // Waits for the end of the run; one that takes longer than `limit` is killed and fails the test.
  // A limit of 0 waits as long as the run takes.
  RunResult finish(std::chrono::seconds limit = std::chrono::seconds(120));

 private:
  TempDir io_;
  pid_t pid_ = -1;
  bool done_ = false;
  int status_ = 0;
};

// Runs the built vorn in folder `dir` with `args`, feeding `input` on standard input.
RunResult runVorn(const std::string& dir, const std::vector<std::string>& args,
                  const std::string& input = "");

// Runs the built vorn like runVorn, but with standard input a pipe that a separate writer fills
// with `input`: a source that cannot be positioned, as in `cat archive | vorn /dev/stdin`. A run
// still going after `seconds` is killed and fails the test, so a run that blocks cannot hang it.
RunResult runVornFromPipe(const std::string& dir, const std::vector<std::string>& args,
                          const std::string& input, unsigned seconds = 120);

// runVorn with the same time limit.
RunResult runVornWithin(unsigned seconds, const std::string& dir,
                        const std::vector<std::string>& args, const std::string& input = "");

// Polls `condition` every millisecond for up to `limit`; true once it holds.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::seconds limit = std::chrono::seconds(60));

// True when process `pid` has `path` open.
bool hasOpen(pid_t pid, const std::string& path);

// True when `dir` holds the temporary file of `base`, the name it is written under until complete.
bool hasPartial(const std::string& dir, const std::string& base);

// Whether a file created in `dir` can be unnamed there (O_TMPFILE), as the program's new files are
// wherever the file system allows.
bool unnamedFilesWork(const std::string& dir);

// True when process `pid` is writing a new file in `dir` that is to be named `base`: one under its
// temporary name (hasPartial), or an unnamed one it has open there.
bool isWriting(pid_t pid, const std::string& dir, const std::string& base);

// Makes a listening-less UNIX socket at `path`: a name that exists but cannot be opened.
void makeSocket(const std::string& path);

// Whether this kernel resolves paths with openat2 (else the walk stands in for it).
bool kernelHasOpenat2();

// Replaces the seconds of every statistics line ("in 0.12 sec") with "in T sec", so that output
// can be compared exactly.
std::string maskTimes(const std::string& output);

// True when `output` equals `pattern`, in which each "{stats}" stands for one statistics line
// ("N/M = B bpc (P%) in S sec\n") of any figures. The (N, M) of those lines go to `figures`.
bool matchesWithStats(const std::string& output, const std::string& pattern,
                      std::vector<std::pair<int64_t, int64_t>>* figures = nullptr);

// Deterministic pseudo-random bytes (not the coder's random source).
Bytes randomBytes(std::size_t n, uint32_t seed);

// Packs `files` (name, contents) in memory through the Encoder, returning the coded stream
// (without a header); and decodes `sizes` bytes back from a stream, telling in `prematureEnd`
// (when given) whether the decoder met a premature end.
Bytes packInMemory(const std::vector<Bytes>& files, Variant variant = Variant::kPlain);
std::vector<Bytes> unpackInMemory(const Bytes& stream, const std::vector<std::size_t>& sizes,
                                  bool* prematureEnd = nullptr, Variant variant = Variant::kPlain);

// An archive of the given entries, made in memory: the header, then the coded stream of their
// bytes, no trailer. Names go into the header as they are, so that names the program would never
// write can be tried.
Bytes archiveOf(const std::vector<std::pair<std::string, Bytes>>& entries);

// A block archive of the given entries, made in memory as packing makes it (every entry coded,
// mode 0644, time 0; an entry with the bytes of an earlier one of its type a copy of it), index
// included. Names go into the header as they are; `types` gives each entry's type ('-', 'l' a
// link whose bytes are its target, 'd' a folder), '-' for those it does not reach.
Bytes blockArchiveOf(const std::vector<std::pair<std::string, Bytes>>& entries,
                     uint32_t blockSize = 1u << 24, const std::string& types = "");

// A model's predict changes nothing: two calls on fresh counts add the same evidence. `model` is
// expected to have something to say (some evidence is added).
template <class Model>
void expectPredictRepeatable(const Model& model) {
  int a0 = 0, a1 = 0, b0 = 0, b1 = 0;
  model.predict(a0, a1);
  model.predict(b0, b1);
  EXPECT_GT(a0 + a1, 0);
  EXPECT_EQ(a0, b0);
  EXPECT_EQ(a1, b1);
}

std::string sharedDir();  // ../shared beside the project
std::string corpusDir();

}  // namespace vorn::test
