#include "test_util.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <sstream>
#include <thread>

#include "app/block_format.h"
#include "app/crc32.h"
#include "app/driver.h"
#include "app/header.h"
#include "app/little_endian.h"
#include "app/safe_path.h"
#include "app/signals.h"
#include "coder/block_coder.h"
#include "coder/byte_io.h"
#include "coder/encoder.h"

namespace vorn::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vorn-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  // Errors go to ec, since an exception leaving a destructor would end the whole test run.
  std::error_code ec;
  // Folders made unreadable by a test would stop the removal.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows symlinks, so without the second test the change of permissions would
    // reach a folder outside the tree. It happens before the iterator's next step, which is what
    // enters the folder.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as empty, so a test that must tell missing from empty also
// needs fileExists.
Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

void writeFile(const std::string& path, const std::string& text) {
  writeFile(path, Bytes(text.begin(), text.end()));
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  // symlink_status looks at the name itself, so a dangling symlink counts as existing.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

void execVorn(const std::vector<std::string>& args) {
  std::string program = VORN_BINARY;
  std::vector<std::string> copies(args);
  std::vector<char*> argv = {program.data()};
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  // execv returns only on failure. The child then leaves with 127 through _exit, because returning
  // would carry on with the test in a second process.
  execv(program.c_str(), argv.data());
  _exit(127);
}

Child::Child(const std::string& dir, const std::vector<std::string>& args, const Limits& limits,
             int in) {
  const std::string outPath = io_ / "stdout", errPath = io_ / "stderr";
  pid_ = fork();
  if (pid_ == 0) {
    // Dispositions and the mask come from whatever ran the tests; the program must see the
    // defaults (a shell running it in the background ignores SIGINT, for instance).
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ}) signal(sig, SIG_DFL);
    if (limits.ignoreHangup) signal(SIGHUP, SIG_IGN);
    if (limits.fileSize != RLIM_INFINITY) {
      const rlimit limit{limits.fileSize, limits.fileSize};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
    }
    if (limits.addressSpace != RLIM_INFINITY) {
      const rlimit limit{limits.addressSpace, limits.addressSpace};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(125);
    }
    if (chdir(dir.c_str()) != 0) _exit(126);
    if (in < 0) in = open("/dev/null", O_RDONLY);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (limits.unprivileged && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      _exit(123);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    int pipeFds[2];
    if (limits.outputToGonePipe) {
      if (pipe(pipeFds) != 0) _exit(124);
      close(pipeFds[0]);
      dup2(pipeFds[1], 1);
    }
    if (limits.namedFiles) {
      allowUnnamedFiles(false);
      std::vector<std::string> copies = {"vorn"};
      copies.insert(copies.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : copies) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::set_new_handler(outOfMemory);
      const int status = vorn::runVorn(static_cast<int>(copies.size()), argv.data());
      std::fflush(stdout);
      _exit(status);
    }
    execVorn(args);
  }
  if (in >= 0) close(in);
}

Child::~Child() {
  // Reached with a live child when a test leaves early on a failed assertion. Waiting after the
  // kill ensures the process is gone before the members are destroyed.
  if (running()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool Child::running() {
  // Once reaped, the child cannot be waited for again: waitpid would return -1, which the test
  // below would take for still running.
  if (done_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
  done_ = true;
  status_ = status;
  return false;
}

// A limit of zero waits for as long as the run takes. Otherwise a run past its deadline is
// recorded as a test failure and killed, and its exit code becomes 137, that is 128 + 9 for
// SIGKILL.
RunResult Child::finish(std::chrono::seconds limit) {
  if (limit.count() == 0 && !done_) {
    waitpid(pid_, &status_, 0);
    done_ = true;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (running()) {
    ADD_FAILURE() << "the run did not end within " << limit.count() << " s";
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    done_ = true;
  }
  RunResult r;
  // Death by a signal is reported as a shell does: SIGINT, number 2, gives 130. A program that
  // itself exits with 130 looks the same.
  r.exitCode = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  const Bytes out = readFile(io_ / "stdout"), err = readFile(io_ / "stderr");
  r.output.assign(out.begin(), out.end());
  r.errors.assign(err.begin(), err.end());
  return r;
}

RunResult runVorn(const std::string& dir, const std::vector<std::string>& args,
                  const std::string& input) {
  return runVornWithin(0, dir, args, input);
}

RunResult runVornFromPipe(const std::string& dir, const std::vector<std::string>& args,
                          const std::string& input, unsigned seconds) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  // The writer is a process of its own, so that a reader that stops early cannot block the test.
  const pid_t writer = fork();
  if (writer == 0) {
    // If the writer kept a read end, it would block on a full pipe after the reader had gone,
    // instead of getting SIGPIPE.
    close(fds[0]);
    signal(SIGPIPE, SIG_DFL);
    for (std::size_t at = 0; at < input.size();) {
      const ssize_t n = write(fds[1], input.data() + at, input.size() - at);
      if (n <= 0) _exit(1);
      at += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  // Must come before Child forks: a write end left open here or inherited by the reader would keep
  // it from seeing the end of the input.
  close(fds[1]);
  RunResult r = Child(dir, args, {}, fds[0]).finish(std::chrono::seconds(seconds));
  // Harmless if the writer has already finished, as its process number stays reserved until the
  // waitpid below.
  kill(writer, SIGKILL);  // if the reader left bytes unread
  waitpid(writer, nullptr, 0);
  return r;
}

RunResult runVornWithin(unsigned seconds, const std::string& dir,
                        const std::vector<std::string>& args, const std::string& input) {
  // Input comes from a real file, so unlike in runVornFromPipe it can be seeked. The folder
  // outlives the run because finish returns first.
  TempDir io;
  writeFile(io / "stdin", input);
  return Child(dir, args, {}, open((io / "stdin").c_str(), O_RDONLY))
      .finish(std::chrono::seconds(seconds));
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it gets at least one try even with a limit of
  // zero.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The links in /proc hold absolute, resolved paths, so `path` must be canonical to match. A
// process that has gone gives an empty listing, hence false.
bool hasOpen(pid_t pid, const std::string& path) {
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // A descriptor may be closed between the listing and this read; the error then leaves an empty
    // target instead of throwing.
    std::error_code linkError;
    if (std::filesystem::read_symlink(fd.path(), linkError) == path) return true;
  }
  return false;
}

bool hasPartial(const std::string& dir, const std::string& base) {
  // For the base "x.vorn" this finds names that start with "x.vorn.vorn-partial-".
  const std::string prefix = base + ".vorn-partial-";
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().filename().string().rfind(prefix, 0) == 0) return true;
  return false;
}

bool unnamedFilesWork(const std::string& dir) {
  // The file never gets a name, so closing it leaves nothing behind.
  const int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// An unnamed file does not reveal which name it will get, so any such file the process holds in
// `dir` counts, whatever `base` is.
bool isWriting(pid_t pid, const std::string& dir, const std::string& base) {
  if (hasPartial(dir, base)) return true;
  // An unnamed file shows in /proc as "<folder>/#<inode> (deleted)".
  std::error_code ec;
  const std::string prefix = std::filesystem::canonical(dir, ec).string() + "/#";
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkError;
    const std::string target = std::filesystem::read_symlink(fd.path(), linkError).string();
    if (target.rfind(prefix, 0) == 0 && target.find(" (deleted)") != std::string::npos) return true;
  }
  return false;
}

void makeSocket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, to leave room for the terminating null that strcpy writes. A failed assertion
  // only returns from this function; the calling test goes on.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  // The name made by bind stays in the folder after the close, with nobody listening on it.
  close(fd);
}

bool kernelHasOpenat2() {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  const long fd = syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
  // Any failure counts as no support, whether the kernel lacks the call or a sandbox forbids it.
  if (fd < 0) return false;
  close(static_cast<int>(fd));
  return true;
}

std::string maskTimes(const std::string& output) {
  // "in D+.DD sec" becomes "in T sec" and "in D+.DD s" becomes "in T s". A hand-written
  // scan: std::regex draws a false maybe-uninitialized warning from GCC 12 in the
  // sanitizer build.
  std::string masked;
  std::size_t i = 0;
  while (i < output.size()) {
    if (output.compare(i, 3, "in ") == 0) {
      std::size_t j = i + 3, digits = 0;
      while (j < output.size() && std::isdigit(static_cast<unsigned char>(output[j])))
        ++j, ++digits;
      if (digits > 0 && j + 5 <= output.size() && output[j] == '.' &&
          std::isdigit(static_cast<unsigned char>(output[j + 1])) &&
          std::isdigit(static_cast<unsigned char>(output[j + 2])) &&
          output.compare(j + 3, 2, " s") == 0) {
        masked += "in T";
        i = j + 3;
        continue;
      }
    }
    masked += output[i++];
  }
  return masked;
}

// Literal pieces and statistics lines alternate. Each placeholder also consumes its newline, so
// "a: {stats}{stats}" needs "a: " with figures, then a second line of figures, then the end of the
// output. Pairs already added to `figures` remain if a later part fails to match.
bool matchesWithStats(const std::string& output, const std::string& pattern,
                      std::vector<std::pair<int64_t, int64_t>>* figures) {
  static const std::string kStats = "{stats}";
  std::size_t at = 0, from = 0;
  for (;;) {
    const std::size_t hole = pattern.find(kStats, from);
    // After the last placeholder `hole` is npos, and substr cuts the huge count down to the rest
    // of the pattern.
    const std::string piece = pattern.substr(from, hole - from);
    if (output.compare(at, piece.size(), piece) != 0) return false;
    at += piece.size();
    if (hole == std::string::npos) return at == output.size();
    const std::size_t end = output.find('\n', at);
    if (end == std::string::npos) return false;
    const std::string line = output.substr(at, end - at);
    long long bytes = 0, inputBytes = 0;
    double bpc = 0, percent = 0, seconds = 0;
    int length = -1;
    // %n is not counted among the five conversions. Its length shows that " sec" was matched and
    // that nothing follows it; otherwise length stays -1 or falls short of the line.
    if (std::sscanf(line.c_str(), "%lld/%lld = %lf bpc (%lf%%) in %lf sec%n", &bytes, &inputBytes,
                    &bpc, &percent, &seconds, &length) != 5 ||
        length != static_cast<int>(line.size()))
      return false;
    if (figures) figures->emplace_back(bytes, inputBytes);
    at = end + 1;
    from = hole + kStats.size();
  }
}

Bytes randomBytes(std::size_t n, uint32_t seed) {
  Bytes b(n);
  // The same seed gives the same bytes on every run. Adding 1 lets seed 0 start from 1, as the
  // shifts and xors below could never leave a state of zero.
  uint32_t s = seed * 2654435761u + 1;
  for (auto& x : b) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    x = static_cast<uint8_t>(s >> 24);
  }
  return b;
}

Bytes packInMemory(const std::vector<Bytes>& files, Variant variant) {
  MemorySink sink;
  std::FILE* quiet = std::fopen("/dev/null", "w");
  {
    // One encoder codes all the files into a single stream. It must be destroyed before the sink
    // is read and `quiet` is closed, hence the inner block.
    Encoder encoder(COMPRESS, sink, quiet, variant);
    for (const Bytes& f : files) {
      for (uint8_t b : f) encoder.compress(b);
      encoder.printStatus();
    }
  }  // the destructor appends the final byte
  std::fclose(quiet);
  return sink.bytes();
}

std::vector<Bytes> unpackInMemory(const Bytes& stream, const std::vector<std::size_t>& sizes,
                                  bool* prematureEnd, Variant variant) {
  MemorySource source(stream);
  std::FILE* quiet = std::fopen("/dev/null", "w");
  std::vector<Bytes> files;
  {
    Encoder encoder(DECOMPRESS, source, quiet, variant);
    // The decoded bytes are divided by these sizes alone, so they must be given in packing order,
    // and `variant` must be the one used for packing.
    for (std::size_t size : sizes) {
      Bytes f(size);
      for (auto& b : f) b = static_cast<uint8_t>(encoder.decompress());
      files.push_back(std::move(f));
    }
    if (prematureEnd) *prematureEnd = encoder.prematureEnd();
  }
  std::fclose(quiet);
  return files;
}

// Names are handed to writeHeader as given, so tests can build archives with entries such as
// "../x". The packed stream follows directly after the header, its contents in the same order as
// the names.
Bytes archiveOf(const std::vector<std::pair<std::string, Bytes>>& entries) {
  std::vector<std::string> names;
  std::vector<int64_t> sizes;
  std::vector<Bytes> contents;
  for (const auto& [name, bytes] : entries) {
    names.push_back(name);
    sizes.push_back(static_cast<int64_t>(bytes.size()));
    contents.push_back(bytes);
  }
  MemorySink header;
  writeHeader(header, names, sizes);
  Bytes archive = header.bytes();
  const Bytes stream = packInMemory(contents);
  archive.insert(archive.end(), stream.begin(), stream.end());
  return archive;
}

Bytes blockArchiveOf(const std::vector<std::pair<std::string, Bytes>>& entries, uint32_t blockSize,
                     const std::string& types) {
  std::vector<std::string> names;
  std::vector<int64_t> sizes;
  std::vector<EntryInfo> info;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    names.push_back(entries[i].first);
    sizes.push_back(static_cast<int64_t>(entries[i].second.size()));
    EntryInfo e;
    e.type = i < types.size() ? types[i] : '-';
    e.mode = e.type == 'l' ? 0777 : e.type == 'd' ? 0755 : 0644;
    e.storage = entries[i].second.empty() ? Storage::kNone : Storage::kCoded;
    for (std::size_t j = 0; j < i && e.storage == Storage::kCoded; ++j)
      if (info[j].storage == Storage::kCoded && info[j].type == e.type &&
          entries[j].second == entries[i].second) {
        e.storage = Storage::kCopy;
        e.copyOf = j;
      }
    info.push_back(e);
  }
  Bytes archive = blockHeaderBytes(names, sizes, info, blockSize);
  BlockIndex index;
  index.headerCrc = get32(archive.data() + archive.size() - 4);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t original = info[i].storage == Storage::kCopy ? info[i].copyOf : i;
    index.entryCrcs.push_back(
        crc32(0, entries[original].second.data(), entries[original].second.size()));
  }
  MemorySink dummy;
  Encoder encoder(COMPRESS, dummy, nullptr, PackThreads{-1}, Variant::kLong);
  for (const PlannedBlock& b : planBlocks(sizes, info, blockSize)) {
    Bytes raw;
    for (const Piece& p : b.pieces) {
      const Bytes& e = entries[p.entry].second;
      raw.insert(raw.end(), e.begin() + static_cast<long>(p.offset),
                 e.begin() + static_cast<long>(p.offset + p.length));
    }
    Bytes data;
    {
      VectorSink sink(data);
      encodeBlock(encoder, raw.data(), raw.size(), sink);
    }
    const BlockFrame frame{kCodedBlock, static_cast<uint32_t>(raw.size()),
                           static_cast<uint32_t>(data.size()), crc32(0, raw.data(), raw.size())};
    uint8_t bytes[kFrameBytes + 4];
    encodeFrame(frame, bytes);
    archive.insert(archive.end(), bytes, bytes + kFrameBytes);
    archive.insert(archive.end(), data.begin(), data.end());
    put32(bytes, frame.crc);
    archive.insert(archive.end(), bytes, bytes + 4);
    index.blocks.push_back(frame);
  }
  const Bytes tail = encodeIndex(index);
  archive.insert(archive.end(), tail.begin(), tail.end());
  return archive;
}

std::string sharedDir() { return std::string(VORN_SOURCE_DIR) + "/../shared"; }
std::string corpusDir() { return sharedDir() + "/corpus"; }

}  // namespace vorn::test
