// Packing: the sizes of the files named, the archive written under a temporary name (or none)
// and named once complete, the names typed on standard input.
#include "app/pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/crc32.h"
#include "app/header.h"
#include "app/pages.h"
#include "app/progress.h"
#include "app/safe_path.h"
#include "app/signals.h"
#include "app/trailer.h"
#include "coder/byte_io.h"
#include "coder/encoder.h"

namespace vorn {

namespace {

constexpr int64_t kMaxFileBytes = int64_t{1} << 31;  // the header's size field is signed 32-bit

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

void warnChanged(const std::string& name) {
  std::printf("Warning: %s changed while packing, its archived copy is damaged\n", name.c_str());
}

// What tells a file that changed while it was read, even to the same size: its size and its
// modification and change times, as they stood before and after.
bool sameFileState(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::string baseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void putBytes(ByteSink& out, const std::vector<uint8_t>& bytes) {
  for (uint8_t b : bytes) out.put(b);
}

}  // namespace

// The archive is written under a temporary name beside its real one and takes the real name only
// once it is complete, so that a run killed at any moment never leaves a short archive that looks
// finished. Nothing that appears at the real name meanwhile is ever replaced.
int packArchive(const std::string& archiveName, const std::vector<std::string>& names,
                Variant variant) {
  std::vector<int64_t> sizes;
  sizes.reserve(names.size());
  bool skipped = false;
  for (const std::string& name : names) {
    sizes.push_back(takeSize(name));
    skipped |= sizes.back() < 0;
  }
  int64_t largest = -1;
  for (int64_t s : sizes) largest = s > largest ? s : largest;
  if (names.empty() || largest < 0) {
    std::printf("No files to compress, no archive created.\n");
    return 1;
  }

  const std::string base = baseName(archiveName);
  struct stat existing {};
  const int dir = base.empty() || ::lstat(archiveName.c_str(), &existing) == 0
                      ? -1
                      : openParentFolder(archiveName);
  std::string temp;
  int fd = -1;
  int linkFd = -1;  // the archive's second descriptor, while it is unnamed
  if (dir >= 0) {
    SignalBlock block;
    fd = createTempFile(dir, base, &temp, &linkFd);
    if (fd >= 0) arm(dir, temp);
  }
  if (fd < 0) {
    if (dir >= 0) ::close(dir);
    std::printf("Cannot create archive: %s\n", archiveName.c_str());
    return 1;
  }
  FileSink archive(fd);
  auto giveUp = [&] {
    archive.close();
    removeTemp(dir, temp);
    disarm();
    if (linkFd >= 0) ::close(linkFd);
    ::close(dir);
    return 1;
  };
  auto cannotWrite = [&](Encoder* encoder) {
    if (encoder) encoder->abandon();
    std::printf("Cannot write archive: %s\n", archiveName.c_str());
    return giveUp();
  };

  MemorySink headerBytes;
  writeHeader(headerBytes, names, sizes, variant);
  const std::vector<uint8_t> header = headerBytes.bytes();
  putBytes(archive, header);
  Trailer trailer;
  trailer.headerCrc = crc32(0, header.data(), header.size());

  choosePages(sizes);
  bool damaged = false;
  {
    startRunProgress(sizes);
    Encoder encoder(COMPRESS, archive, stdout, variant);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (sizes[i] < 0) continue;
      entryProgress(i);
      const std::string& name = names[i];
      std::printf("%s: ", name.c_str());
      // The checksums are of the bytes actually coded: those are what a reader gets back.
      Crc32 crc;
      const int in = openForPacking(name);
      if (in < 0) {
        // Zeros keep the stream in step with the recorded size; the console line stays open.
        warnChanged(name);
        damaged = true;
        for (int64_t k = 0; k < sizes[i]; ++k) {
          encoder.compress(0);
          crc.add(0);
        }
      } else {
        struct stat before {};
        const bool statted = ::fstat(in, &before) == 0;
        FileSource file(in);
        bool shrank = false;
        Progress progress(sizes[i]);
        for (int64_t k = 0; k < sizes[i]; ++k) {
          progress.tick(k);
          const int c = file.get();
          shrank |= c < 0;
          // A missing byte is coded as the end-of-file value's 255.
          encoder.compress(c & 255);
          crc.add(static_cast<uint8_t>(c & 255));
        }
        const bool grew = !shrank && file.get() >= 0;
        struct stat after {};
        const bool changed = shrank || grew || !statted || ::fstat(file.fd(), &after) != 0 ||
                             !sameFileState(before, after) || file.readError();
        progress.finish();
        encoder.printStatus();
        if (changed) {
          warnChanged(name);
          damaged = true;
        }
      }
      trailer.entryCrcs.push_back(crc.value());
      if (!archive.flush()) return cannotWrite(&encoder);
    }
    finishRunProgress();
  }  // the Encoder's destructor writes the stream's final byte and prints the totals line
  trailer.streamLength = archive.position() - header.size();
  putBytes(archive, encodeTrailer(trailer));
  if (!archive.sync() || !archive.close()) return cannotWrite(nullptr);
  const CommitStatus commit = commitNoReplace(dir, temp, base, linkFd);
  if (commit != CommitStatus::kDone) {
    if (commit == CommitStatus::kExists)
      std::printf("Cannot create archive: %s (it appeared meanwhile, left untouched)\n",
                  archiveName.c_str());
    else
      std::printf("Cannot write archive: %s\n", archiveName.c_str());
    return giveUp();
  }
  disarm();
  if (linkFd >= 0) ::close(linkFd);
  ::close(dir);
  return damaged || skipped ? 1 : 0;
}

// Names typed on standard input end at a line feed (a carriage return before it is dropped) or at
// the end of the input, so that a name may hold any other byte; the names that then hold a control
// byte are refused one by one when their sizes are taken. An empty line ends the list. A carriage
// return is an ending only with the line feed after it: one at the very end of the input stays in
// the name (and has it refused), or a file other than the one named would be packed.
std::vector<std::string> namesFromInput() {
  std::printf("Enter names of files to compress, followed by blank line or EOF.\n");
  std::fflush(stdout);
  FileSource in(STDIN_FILENO, /*owns=*/false);
  std::vector<std::string> names;
  for (;;) {
    std::string name;
    int c;
    while ((c = in.get()) >= 0 && c != '\n') name.push_back(static_cast<char>(c));
    if (c == '\n' && !name.empty() && name.back() == '\r') name.pop_back();
    if (name.empty()) break;
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace vorn
