#include "app/driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/header.h"
#include "app/progress.h"
#include "app/safe_path.h"
#include "coder/byte_io.h"
#include "coder/encoder.h"
#include "model/allocate.h"

namespace vorn {

namespace {

constexpr int64_t kMaxFileBytes = int64_t{1} << 31;  // the header's size field is signed 32-bit

const char kUsage[] =
    "VORN file compressor/archiver 1.0: packs files into one archive with a context-mixing\n"
    "model that learns across files. Extraction never overwrites: files that exist are\n"
    "compared byte for byte instead. There is no warranty of any kind.\n"
    "\n"
    "To compress:         VORN archive filenames...  (archive will be created)\n"
    "  or (MSDOS):        dir/b | VORN archive  (reads file names from input)\n"
    "To extract/compare:  VORN archive  (does not clobber existing files)\n"
    "To view contents:    more < archive\n";

// ---- Removal of an incomplete output on SIGINT, SIGTERM, SIGHUP or SIGPIPE -------------------
//
// While an archive or an extracted file is being written, its folder and name are armed here; the
// handler removes it (unlinkat is async-signal-safe) and re-raises the signal with its default
// action, so the shell sees the usual 128 + signal status. Creation and arming happen with the
// signals blocked, so the handler never removes a file that this run did not create. SIGPIPE
// (standard output was a pipe whose reader has gone) ends the run as it always would, but no
// longer leaves a truncated archive behind.

volatile std::sig_atomic_t cleanupArmed = 0;
int cleanupDir = AT_FDCWD;
const char* cleanupName = nullptr;
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

extern "C" void onFatalSignal(int sig) {
  if (cleanupArmed) unlinkat(cleanupDir, cleanupName, 0);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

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

class SignalBlock {
 public:
  SignalBlock() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kCleanupSignals) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalBlock() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

void arm(int dir, const std::string& name) {
  cleanupDir = dir;
  cleanupName = name.c_str();
  cleanupArmed = 1;
}

void disarm() { cleanupArmed = 0; }

}  // namespace

// Like a signal, running out of memory ends the run at once: the incomplete output goes with it.
void outOfMemory() {
  if (cleanupArmed) unlinkat(cleanupDir, cleanupName, 0);
  std::fputs("Out of memory\n", stdout);
  std::fflush(stdout);
  std::_Exit(1);
}

namespace {

// ---- Compress mode ---------------------------------------------------------------------------

bool hasControlByte(const std::string& name) {
  for (unsigned char ch : name)
    if (ch < 32) return true;
  return false;
}

// The name with every byte below 32 shown as \ooo, so that a message cannot drive the terminal.
std::string escapeControlBytes(const std::string& name) {
  std::string shown;
  for (unsigned char ch : name) {
    if (ch < 32) {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03o", ch);
      shown += esc;
    } else {
      shown += static_cast<char>(ch);
    }
  }
  return shown;
}

// Opens a file for packing without blocking on a FIFO or taking over a terminal.
int openForPacking(const std::string& name) {
  return ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// The size to record for `name`, or -1 after printing why it is skipped.
int64_t takeSize(const std::string& name) {
  if (hasControlByte(name)) {
    std::printf("Bad file name, skipping: %s\n", escapeControlBytes(name).c_str());
    return -1;
  }
  // The type is checked before opening: opening a device or a FIFO can block or act on it.
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) {
    std::printf("File not found, skipping: %s\n", name.c_str());
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    std::printf("Not a regular file, skipping: %s\n", name.c_str());
    return -1;
  }
  const int fd = openForPacking(name);
  if (fd < 0) {
    std::printf("File not found, skipping: %s\n", name.c_str());
    return -1;
  }
  // Checked again on the open file, in case the name was replaced after the stat.
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const off_t size = regular ? ::lseek(fd, 0, SEEK_END) : -1;
  ::close(fd);
  if (!regular) {
    std::printf("Not a regular file, skipping: %s\n", name.c_str());
    return -1;
  }
  if (size < 0) {
    std::printf("File not found, skipping: %s\n", name.c_str());
    return -1;
  }
  if (size >= kMaxFileBytes) {
    std::printf("File too large, skipping: %s\n", name.c_str());
    return -1;
  }
  return size;
}

// Huge pages for the model tables pay from some tens of input bytes on (measured: worse for one
// byte, better for a hundred); below that, the few pages a run touches cost less as ordinary
// pages than zeroing a 2 MiB page for each.
void choosePages(const std::vector<int64_t>& sizes) {
  int64_t total = 0;
  for (int64_t s : sizes) total += s > 0 ? s : 0;
  preferHugePages(total >= 64);
}

void warnChanged(const std::string& name) {
  std::printf("Warning: %s changed while packing, its archived copy is damaged\n", name.c_str());
}

int packArchive(const std::string& archiveName, const std::vector<std::string>& names) {
  std::vector<int64_t> sizes;
  sizes.reserve(names.size());
  for (const std::string& name : names) sizes.push_back(takeSize(name));
  int64_t largest = -1;
  for (int64_t s : sizes) largest = s > largest ? s : largest;
  if (names.empty() || largest < 0) {
    std::printf("No files to compress, no archive created.\n");
    return 1;
  }

  int fd;
  {
    SignalBlock block;
    // Exclusive creation: never empties or follows anything already at the archive's name.
    fd = ::open(archiveName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) arm(AT_FDCWD, archiveName);
  }
  if (fd < 0) {
    std::printf("Cannot create archive: %s\n", archiveName.c_str());
    return 1;
  }
  FileSink archive(fd);
  auto cannotWrite = [&](Encoder* encoder) {
    if (encoder) encoder->abandon();
    std::printf("Cannot write archive: %s\n", archiveName.c_str());
    archive.close();
    ::unlink(archiveName.c_str());
    disarm();
    return 1;
  };

  writeHeader(archive, names, sizes);
  choosePages(sizes);
  bool damaged = false;
  {
    Encoder encoder(COMPRESS, archive);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (sizes[i] < 0) continue;
      const std::string& name = names[i];
      std::printf("%s: ", name.c_str());
      const int in = openForPacking(name);
      if (in < 0) {
        // Zeros keep the stream in step with the recorded size; the console line stays open.
        warnChanged(name);
        damaged = true;
        for (int64_t k = 0; k < sizes[i]; ++k) encoder.compress(0);
      } else {
        FileSource file(in);
        bool shrank = false;
        Progress progress(sizes[i], name + ": ");
        for (int64_t k = 0; k < sizes[i]; ++k) {
          progress.tick(k);
          const int c = file.get();
          shrank |= c < 0;
          encoder.compress(c & 255);  // a missing byte is coded as the end-of-file value's 255
        }
        const bool grew = !shrank && file.get() >= 0;
        progress.finish();
        encoder.printStatus();
        if (shrank || grew) {
          warnChanged(name);
          damaged = true;
        }
      }
      if (!archive.flush()) return cannotWrite(&encoder);
    }
  }  // the Encoder's destructor writes the stream's final byte and prints the totals line
  if (!archive.close()) return cannotWrite(nullptr);
  disarm();
  return damaged ? 1 : 0;
}

std::vector<std::string> namesFromInput() {
  std::printf("Enter names of files to compress, followed by blank line or EOF.\n");
  std::fflush(stdout);
  FileSource in(STDIN_FILENO, /*owns=*/false);
  std::vector<std::string> names;
  for (;;) {
    std::string name = readLine(in);
    if (name.empty()) break;
    names.push_back(std::move(name));
  }
  return names;
}

// ---- Extract/compare mode --------------------------------------------------------------------

int unpackArchive(const std::string& archiveName, int archiveFd) {
  std::printf("Extracting archive %s ...\n", archiveName.c_str());
  FileSource archive(archiveFd);
  std::vector<std::string> names;
  std::vector<int64_t> sizes;
  if (!readHeader(archive, archiveName, names, sizes)) return 1;

  choosePages(sizes);
  // Its "Premature end of archive" can come in the middle of an entry: erase the progress first.
  Encoder encoder(DECOMPRESS, archive, progressConsole());
  bool writeFailed = false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const int64_t size = sizes[i];
    std::printf("%10" PRId64 " %s: ", size, name.c_str());
    // Non-blocking, so that a FIFO at the name opens at once (and compares as an empty file)
    // instead of waiting for a writer.
    const int existing = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (existing >= 0) {
      // Compare. Decoding runs to the end of the entry whatever is found, so the stream stays in
      // step with the header.
      FileSource file(existing);
      bool differ = false;
      Progress progress(size, std::string(11, ' ') + name + ": ");  // the size field: 11 columns
      for (int64_t offset = 0; offset < size; ++offset) {
        progress.tick(offset);
        const int a = encoder.decompress();
        if (encoder.prematureEnd()) return 1;
        const int g = file.get();
        if (!differ && g != a) {
          progress.finish();
          std::printf("differ at offset %" PRId64 ", archive=%d file=%d\n", offset, a, g);
          differ = true;
        }
      }
      progress.finish();
      if (!differ) std::printf("identical\n");
      continue;
    }

    CreatedFile created;
    {
      SignalBlock block;
      created = createBeneath(name);
      if (created.fd >= 0) arm(created.dirFd(), created.base);
    }
    if (created.status == CreateStatus::kUnsafe) std::printf("unsafe path, skipping...\n");
    if (created.status == CreateStatus::kCannot) std::printf("cannot create, skipping...\n");
    if (created.fd < 0) {
      for (int64_t k = 0; k < size; ++k) {
        encoder.decompress();
        if (encoder.prematureEnd()) return 1;
      }
      continue;
    }
    FileSink out(created.fd);
    Progress progress(size, std::string(11, ' ') + name + ": ");
    for (int64_t k = 0; k < size; ++k) {
      progress.tick(k);
      const int c = encoder.decompress();
      if (encoder.prematureEnd()) {
        // The run ends inside this byte: the whole bytes decoded before it stay, it does not.
        out.close();
        disarm();
        return 1;
      }
      out.put(static_cast<uint8_t>(c));
    }
    progress.finish();
    if (out.close()) {
      std::printf("extracted\n");
    } else {
      unlinkat(created.dirFd(), created.base.c_str(), 0);
      std::printf("cannot write, removed\n");
      writeFailed = true;
    }
    disarm();
  }
  return writeFailed ? 1 : 0;
}

}  // namespace

int runVorn(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stdout);
    return 1;
  }
  installSignalHandlers();
  const std::string archiveName = argv[1];
  const int fd = ::open(archiveName.c_str(), O_RDONLY | O_CLOEXEC);
  int status;
  if (fd >= 0 && argc > 2) {
    ::close(fd);
    std::printf("File %s already exists\n", archiveName.c_str());
    status = 1;
  } else if (fd >= 0) {
    status = unpackArchive(archiveName, fd);
  } else {
    std::vector<std::string> names =
        argc > 2 ? std::vector<std::string>(argv + 2, argv + argc) : namesFromInput();
    status = packArchive(archiveName, names);
  }
  std::fflush(stdout);
  return status;
}

}  // namespace vorn
