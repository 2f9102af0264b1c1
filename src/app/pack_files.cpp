// What both ways of packing share: taking the files' sizes, and the archive under its temporary
// name until it is complete.
#include "app/pack_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/header.h"
#include "app/safe_path.h"
#include "app/signals.h"

namespace vorn {

namespace {

constexpr int64_t kMaxFileBytes = int64_t{1} << 31;  // the header's size field is signed 32-bit

std::string baseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int openForPacking(const std::string& name) {
  return ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

int64_t takeSize(const std::string& name, struct stat* taken, bool folderHint) {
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
    // The hint only where -r would walk the name: a link to a folder it would keep as a link.
    struct stat own {};
    if (folderHint && S_ISDIR(st.st_mode) && ::lstat(name.c_str(), &own) == 0 &&
        S_ISDIR(own.st_mode))
      std::printf("Not a regular file, skipping: %s (a folder: -r packs folders whole)\n",
                  name.c_str());
    else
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
  if (taken != nullptr) *taken = st;
  return size;
}

void printPacked(const PackedCounts& counts, int64_t entryBytes, const std::string& archiveName,
                 uint64_t archiveBytes, int64_t ms) {
  auto count = [](std::size_t n, const char* kind) {
    return std::to_string(n) + " " + kind + (n == 1 ? "" : "s");
  };
  // The files are counted, none included, unless the archive holds only links and folders.
  std::vector<std::string> parts;
  if (counts.files > 0 || counts.links + counts.folders == 0)
    parts.push_back(count(counts.files, "file"));
  if (counts.links > 0) parts.push_back(count(counts.links, "link"));
  if (counts.folders > 0) parts.push_back(count(counts.folders, "folder"));
  std::string what;
  for (std::size_t k = 0; k < parts.size(); ++k)
    what += (k == 0 ? "" : k + 1 == parts.size() ? " and " : ", ") + parts[k];
  std::printf("Packed %s (%" PRId64 " bytes) into %s: %" PRIu64 " bytes in %.2f s\n", what.c_str(),
              entryBytes, archiveName.c_str(), archiveBytes, static_cast<double>(ms) * 0.001);
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void warnChanged(const std::string& name) {
  std::printf("Warning: %s changed while packing, its archived copy is damaged\n", name.c_str());
}

bool sameFileState(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

NewArchive::~NewArchive() {
  if (sink_) giveUp();
}

bool NewArchive::create(const std::string& archiveName) {
  name_ = archiveName;
  base_ = baseName(archiveName);
  struct stat existing {};
  dir_ = base_.empty() || ::lstat(archiveName.c_str(), &existing) == 0
             ? -1
             : openParentFolder(archiveName);
  int fd = -1;
  if (dir_ >= 0) {
    SignalBlock block;
    fd = createTempFile(dir_, base_, &temp_, &linkFd_);
    if (fd >= 0) arm(dir_, temp_);
  }
  if (fd < 0) {
    if (dir_ >= 0) ::close(dir_);
    dir_ = -1;
    std::printf("Cannot create archive: %s\n", archiveName.c_str());
    return false;
  }
  sink_ = std::make_unique<FileSink>(fd);
  return true;
}

int NewArchive::giveUp() {
  if (!sink_) return 1;
  sink_->close();
  sink_.reset();
  removeTemp(dir_, temp_);
  disarm();
  if (linkFd_ >= 0) ::close(linkFd_);
  ::close(dir_);
  linkFd_ = dir_ = -1;
  return 1;
}

void NewArchive::printCannotWrite(int error) const {
  if (error != 0)
    std::printf("Cannot write archive: %s: %s\n", name_.c_str(), std::strerror(error));
  else
    std::printf("Cannot write archive: %s\n", name_.c_str());
}

int NewArchive::cannotWrite() {
  printCannotWrite(sink_ ? sink_->error() : 0);
  return giveUp();
}

bool NewArchive::commit() {
  if (!sink_->sync() || !sink_->close()) {
    cannotWrite();
    return false;
  }
  const CommitStatus commit = commitNoReplace(dir_, temp_, base_, linkFd_);
  if (commit != CommitStatus::kDone) {
    if (commit == CommitStatus::kExists)
      std::printf("Cannot create archive: %s (it appeared meanwhile, left untouched)\n",
                  name_.c_str());
    else
      printCannotWrite(errno);  // of the link or rename that failed
    giveUp();
    return false;
  }
  sink_.reset();
  disarm();
  if (linkFd_ >= 0) ::close(linkFd_);
  ::close(dir_);
  linkFd_ = dir_ = -1;
  return true;
}

}  // namespace vorn
