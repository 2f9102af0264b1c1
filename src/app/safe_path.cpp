#include "app/safe_path.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <vector>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace vorn {

CreatedFile& CreatedFile::operator=(CreatedFile&& other) noexcept {
  if (this != &other) {
    if (dir >= 0) ::close(dir);
    if (linkFd >= 0) ::close(linkFd);
    status = other.status;
    error = other.error;
    linkOnTheWay = std::move(other.linkOnTheWay);
    fd = other.fd;
    dir = other.dir;
    linkFd = other.linkFd;
    base = std::move(other.base);
    tempBase = std::move(other.tempBase);
    other.fd = -1;
    other.dir = -1;
    other.linkFd = -1;
  }
  return *this;
}

CreatedFile::~CreatedFile() {
  if (dir >= 0) ::close(dir);
  if (linkFd >= 0) ::close(linkFd);
}

namespace {

std::vector<std::string> splitPath(const std::string& name) {
  std::vector<std::string> parts;
  std::string part;
  for (char ch : name) {
    if (ch == '/') {
      parts.push_back(part);
      part.clear();
    } else {
      part += ch;
    }
  }
  parts.push_back(part);
  return parts;
}

enum class NameKind { kRelative, kUnsafe, kTooLong, kNoFile };

// Whether an archive's name may name a file beneath the current folder at all: an absolute one or
// one with a ".." component never does; one the system cannot take (PATH_MAX bytes or more, the
// terminating zero included, or a component of more than NAME_MAX) is too long; an empty one, or
// one ending in '/', names no file.
NameKind classifyName(const std::string& name, const std::vector<std::string>& parts) {
  if (name.empty()) return NameKind::kNoFile;
  if (name[0] == '/') return NameKind::kUnsafe;
  for (const std::string& part : parts)
    if (part == "..") return NameKind::kUnsafe;
  if (name.size() >= PATH_MAX) return NameKind::kTooLong;
  for (const std::string& part : parts)
    if (part.size() > NAME_MAX) return NameKind::kTooLong;
  return parts.back().empty() ? NameKind::kNoFile : NameKind::kRelative;
}

// The errno value the system gives for creating a file of a name classifyName refuses.
int refusal(NameKind kind, const std::string& name) {
  return kind == NameKind::kTooLong ? ENAMETOOLONG : name.empty() ? ENOENT : EISDIR;
}

// openat2 confined beneath the current folder; -1 with errno set on failure. EAGAIN (a rename or
// mount elsewhere raced with resolving a ".." inside a symlink) is worth a few more tries.
int openat2Beneath(const std::string& path, uint64_t flags) {
  open_how how{};
  how.flags = flags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = -1;
  for (int attempt = 0; attempt < 8; ++attempt) {
    fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) break;
  }
  return static_cast<int>(fd);
}

// The kernel has no openat2 (or a filter refuses it): the walk takes over.
bool openat2Missing(int error) { return error == ENOSYS || error == EPERM || error == E2BIG; }

// Opens the folder `path` (relative) beneath the current folder. Returns the descriptor, or -1
// with errno set, and *unsafe set when the path would leave the current folder.
int openFolderBeneath(const std::string& path, const std::vector<std::string>& parts,
                      Resolution resolution, bool* unsafe) {
  *unsafe = false;
  if (resolution == Resolution::kKernel) {
    const int fd = openat2Beneath(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno == EXDEV) {
      *unsafe = true;
      return -1;
    }
    if (!openat2Missing(errno)) return -1;
  }

  // Walk the folders one at a time, following no symlink at all.
  int dir = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
    if (parts[i].empty() || parts[i] == ".") continue;
    const int next = ::openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int error = errno;
    if (next < 0) {
      struct stat st {};
      if ((error == ENOTDIR || error == ELOOP) &&
          ::fstatat(dir, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        *unsafe = true;
    }
    ::close(dir);
    dir = next;
    errno = error;
  }
  return dir;
}

std::string folderOf(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string::npos ? "." : name.substr(0, slash + 1);
}

// The folders of `parts` (all but the last) do not all exist, as resolving them beneath the
// current folder found: the symbolic link, if any, that the missing one lies beyond, as the name
// up to it. Found by a walk that follows none; "" when the walk meets a name that is simply
// missing first (or, after a race, none at all).
std::string linkBeforeMissing(const std::vector<std::string>& parts) {
  std::string path;
  int dir = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
    path += (i == 0 ? "" : "/") + parts[i];
    if (parts[i].empty() || parts[i] == ".") continue;
    const int next = ::openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      struct stat st {};
      const bool link =
          ::fstatat(dir, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      ::close(dir);
      return link ? path : std::string();
    }
    ::close(dir);
    dir = next;
  }
  if (dir >= 0) ::close(dir);
  return std::string();
}

// A source of the temporary names' letters: the kernel's random bytes, or where those are not to
// be had, a generator seeded from the clock and process id. Not the coder's random source, which
// it must never disturb.
uint64_t nameRandom() {
  static uint64_t state = 0;
  uint64_t fresh = 0;
  if (::getrandom(&fresh, sizeof fresh, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof fresh))
    return fresh;
  if (state == 0) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    state = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 20) ^
            (static_cast<uint64_t>(::getpid()) << 40);
  }
  // splitmix64
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

constexpr char kSuffix[] = ".vorn-partial-";
constexpr std::size_t kRandomLetters = 6;

OpenStatus statusOf(const struct stat& st) {
  return S_ISREG(st.st_mode) ? OpenStatus::kOpened : OpenStatus::kNotRegular;
}

// The result of opening for reading a name just found to be a regular file. The type is checked
// again on the descriptor actually opened, since the name may have been replaced in between.
OpenedFile openChecked(int readFd) {
  OpenedFile result;
  if (readFd < 0) {
    result.status = errno == ENOENT ? OpenStatus::kMissing : OpenStatus::kCannot;
    return result;
  }
  struct stat st {};
  if (::fstat(readFd, &st) != 0) {
    ::close(readFd);
    return result;
  }
  result.status = statusOf(st);
  if (result.status == OpenStatus::kOpened) {
    result.fd = readFd;
  } else {
    ::close(readFd);
  }
  return result;
}

constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

OpenedFile openWalking(const std::vector<std::string>& parts) {
  OpenedFile result;
  bool unsafe = false;
  const int dir = openFolderBeneath(std::string(), parts, Resolution::kWalk, &unsafe);
  if (dir < 0) {
    result.status = unsafe            ? OpenStatus::kUnsafe
                    : errno == ENOENT ? OpenStatus::kMissing
                                      : OpenStatus::kCannot;
    return result;
  }
  const std::string& base = parts.back();
  // O_PATH | O_NOFOLLOW opens a symlink itself, and opening a FIFO or device this way neither
  // blocks nor reaches its driver.
  const int probe = ::openat(dir, base.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (probe < 0) {
    result.status = errno == ENOENT ? OpenStatus::kMissing : OpenStatus::kCannot;
    ::close(dir);
    return result;
  }
  struct stat st {};
  const bool statted = ::fstat(probe, &st) == 0;
  ::close(probe);
  if (!statted || !S_ISREG(st.st_mode)) {
    result.status = !statted              ? OpenStatus::kCannot
                    : S_ISLNK(st.st_mode) ? OpenStatus::kUnsafe
                                          : OpenStatus::kNotRegular;
    ::close(dir);
    return result;
  }
  const int readFd = ::openat(dir, base.c_str(), kReadFlags | O_NOFOLLOW);
  const int error = errno;
  ::close(dir);
  if (readFd < 0 && error == ELOOP) {  // a symlink put there since
    result.status = OpenStatus::kUnsafe;
    return result;
  }
  errno = error;
  return openChecked(readFd);
}

// The checks and the folder both creations share: on success `result` holds the folder and the
// base name, and the caller creates the file; otherwise its status and error say why not. For a
// file (`forFile`), a last component "." names a folder, not a file to create.
bool openFolderToCreateIn(const std::string& name, Resolution resolution, CreatedFile& result,
                          bool forFile = true) {
  const std::vector<std::string> parts = splitPath(name);
  NameKind kind = classifyName(name, parts);
  if (forFile && kind == NameKind::kRelative && parts.back() == ".") kind = NameKind::kNoFile;
  switch (kind) {
    case NameKind::kRelative:
      break;
    case NameKind::kUnsafe:
      result.status = CreateStatus::kUnsafe;
      result.error = EXDEV;
      return false;
    case NameKind::kTooLong:
    case NameKind::kNoFile:
      result.error = refusal(kind, name);
      return false;
  }
  result.base = parts.back();
  bool unsafe = false;
  result.dir = openFolderBeneath(folderOf(name), parts, resolution, &unsafe);
  if (result.dir >= 0) return true;
  result.error = errno;
  result.status = unsafe                   ? CreateStatus::kUnsafe
                  : result.error == ENOENT ? CreateStatus::kNoFolder
                                           : CreateStatus::kCannot;
  if (result.status == CreateStatus::kNoFolder) result.linkOnTheWay = linkBeforeMissing(parts);
  return false;
}

}  // namespace

PlaceBeneath& PlaceBeneath::operator=(PlaceBeneath&& other) noexcept {
  if (this != &other) {
    if (dir >= 0) ::close(dir);
    status = other.status;
    error = other.error;
    linkOnTheWay = std::move(other.linkOnTheWay);
    dir = other.dir;
    base = std::move(other.base);
    other.dir = -1;
  }
  return *this;
}

PlaceBeneath::~PlaceBeneath() {
  if (dir >= 0) ::close(dir);
}

PlaceBeneath placeBeneath(const std::string& name, Resolution resolution, bool forFile) {
  CreatedFile folder;
  PlaceBeneath place;
  // A link or folder entry's name may end in "." (a folder entry for the folder packed as ".").
  if (openFolderToCreateIn(name, resolution, folder, forFile))
    folder.status = CreateStatus::kCreated;
  place.status = folder.status;
  place.error = folder.error;
  place.linkOnTheWay = std::move(folder.linkOnTheWay);
  place.base = folder.base;
  std::swap(place.dir, folder.dir);
  return place;
}

CreatedFile createBeneath(const std::string& name, Resolution resolution) {
  CreatedFile result;
  if (!openFolderToCreateIn(name, resolution, result)) return result;
  result.fd = ::openat(result.dir, result.base.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  result.status = result.fd >= 0 ? CreateStatus::kCreated : CreateStatus::kCannot;
  result.error = result.fd >= 0 ? 0 : errno;
  return result;
}

CreatedFile createTempBeneath(const std::string& name, Resolution resolution) {
  CreatedFile result;
  if (!openFolderToCreateIn(name, resolution, result)) return result;
  // Whatever is at the real name already (a dangling symlink included) is left alone, as
  // exclusive creation at that name would; only a name known to be free is worth the work.
  struct stat st {};
  const bool taken = ::fstatat(result.dir, result.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (taken || errno != ENOENT) {
    result.error = taken ? EEXIST : errno;
    return result;
  }
  result.fd = createTempFile(result.dir, result.base, &result.tempBase, &result.linkFd);
  result.status = result.fd >= 0 ? CreateStatus::kCreated : CreateStatus::kCannot;
  result.error = result.fd >= 0 ? 0 : errno;
  return result;
}

namespace {

bool unnamedAllowed = true;

// An unnamed file is given its name by linkat of its descriptor: with AT_EMPTY_PATH, which needs
// a capability, or else through its /proc/self/fd link, which anyone may follow. Without /proc
// an unprivileged run could not name it at all, so files are unnamed only where /proc is there.
bool canNameUnnamed() {
  static const bool can = ::access("/proc/self/fd", X_OK) == 0;
  return can;
}

// A new unnamed file in the folder of `base` (relative to dirFd), open for reading and writing
// (reading serves a later entry compared against it); -1 where the file system or kernel has no
// O_TMPFILE.
int createUnnamed(int dirFd, const std::string& base) {
#ifdef O_TMPFILE
  const std::size_t slash = base.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : base.substr(0, slash + 1);
  return ::openat(dirFd, folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
#else
  (void)dirFd;
  (void)base;
  return -1;
#endif
}

CommitStatus linkUnnamed(int linkFd, int dirFd, const std::string& base) {
  if (::linkat(linkFd, "", dirFd, base.c_str(), AT_EMPTY_PATH) == 0) return CommitStatus::kDone;
  if (errno == EEXIST) return CommitStatus::kExists;
  char path[40];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", linkFd);
  if (::linkat(AT_FDCWD, path, dirFd, base.c_str(), AT_SYMLINK_FOLLOW) == 0)
    return CommitStatus::kDone;
  return errno == EEXIST ? CommitStatus::kExists : CommitStatus::kFailed;
}

}  // namespace

void allowUnnamedFiles(bool allowed) { unnamedAllowed = allowed; }

void removeTemp(int dirFd, const std::string& tempBase) {
  if (!tempBase.empty()) ::unlinkat(dirFd, tempBase.c_str(), 0);
}

bool sameFolder(int a, int b) {
  struct stat sa {
  }, sb{};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

int createTempFile(int dirFd, const std::string& base, std::string* tempBase, int* linkFd) {
  if (linkFd != nullptr) {
    *linkFd = -1;
    if (unnamedAllowed && canNameUnnamed()) {
      const int fd = createUnnamed(dirFd, base);
      if (fd >= 0) {
        *linkFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (*linkFd >= 0) {
          tempBase->clear();
          return fd;
        }
        ::close(fd);
      }
    }
  }
  // The suffix goes on the last component; one that would outgrow a name's limit with it is cut,
  // in the temporary name only.
  const std::size_t slash = base.rfind('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t room = NAME_MAX - (sizeof kSuffix - 1) - kRandomLetters;
  std::string stem = base.size() - start > room ? base.substr(0, start + room) : base;
  stem += kSuffix;
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string candidate = stem;
    uint64_t bits = nameRandom();
    for (std::size_t k = 0; k < kRandomLetters; ++k) {
      candidate += kLetters[bits % (sizeof kLetters - 1)];
      bits /= sizeof kLetters - 1;
    }
    const int fd = ::openat(dirFd, candidate.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      *tempBase = std::move(candidate);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

CommitStatus commitNoReplace(int dirFd, const std::string& tempBase, const std::string& base,
                             int linkFd) {
  if (tempBase.empty() && linkFd >= 0) return linkUnnamed(linkFd, dirFd, base);
  if (::syscall(SYS_renameat2, dirFd, tempBase.c_str(), dirFd, base.c_str(), RENAME_NOREPLACE) == 0)
    return CommitStatus::kDone;
  if (errno == EEXIST) return CommitStatus::kExists;
  if (errno == ENOSYS || errno == EINVAL) return commitByLink(dirFd, tempBase, base);
  return CommitStatus::kFailed;
}

CommitStatus commitByLink(int dirFd, const std::string& tempBase, const std::string& base) {
  // A hard link is created only where no name is, so it cannot replace anything either.
  if (::linkat(dirFd, tempBase.c_str(), dirFd, base.c_str(), 0) != 0)
    return errno == EEXIST ? CommitStatus::kExists : CommitStatus::kFailed;
  // The file is complete under its real name now; a temporary name left beside it, should its
  // removal fail, holds the same file and nothing else.
  ::unlinkat(dirFd, tempBase.c_str(), 0);
  return CommitStatus::kDone;
}

int openParentFolder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  return ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

OpenedFile openBeneath(const std::string& name, Resolution resolution) {
  OpenedFile result;
  const std::vector<std::string> parts = splitPath(name);
  switch (classifyName(name, parts)) {
    case NameKind::kRelative:
      break;
    case NameKind::kUnsafe:
      result.status = OpenStatus::kUnsafe;
      return result;
    case NameKind::kTooLong:
    case NameKind::kNoFile:
      return result;
  }
  if (resolution == Resolution::kKernel) {
    // The whole name is resolved beneath, symlinks that stay beneath included. The type is
    // learnt from an O_PATH descriptor first, so that a FIFO or device is never opened.
    const int probe = openat2Beneath(name, O_PATH | O_CLOEXEC);
    if (probe >= 0) {
      struct stat st {};
      const bool statted = ::fstat(probe, &st) == 0;
      ::close(probe);
      if (!statted) return result;
      if (!S_ISREG(st.st_mode)) {
        result.status = OpenStatus::kNotRegular;
        return result;
      }
      const int readFd = openat2Beneath(name, kReadFlags);
      if (readFd < 0 && errno == EXDEV) {  // a symlink leading out put there since
        result.status = OpenStatus::kUnsafe;
        return result;
      }
      return openChecked(readFd);
    }
    if (errno == EXDEV) {
      result.status = OpenStatus::kUnsafe;
      return result;
    }
    if (!openat2Missing(errno)) {
      result.status = errno == ENOENT ? OpenStatus::kMissing : OpenStatus::kCannot;
      return result;
    }
  }
  return openWalking(parts);
}

FoldersStatus makeFoldersBeneath(const std::string& name, MadeFolders* made, bool forFile) {
  MadeFolders unused;
  MadeFolders& out = made != nullptr ? *made : unused;
  out = MadeFolders{};
  out.name = name;
  const std::vector<std::string> parts = splitPath(name);
  // Checked before anything is made: a name that cannot be created would leave its folders behind.
  NameKind kind = classifyName(name, parts);
  if (forFile && kind == NameKind::kRelative && parts.back() == ".") kind = NameKind::kNoFile;
  switch (kind) {
    case NameKind::kUnsafe:
      return FoldersStatus::kUnsafe;
    case NameKind::kTooLong:
      out.error = refusal(kind, name);
      return FoldersStatus::kCannot;
    case NameKind::kNoFile:
      if (forFile) {
        out.error = refusal(kind, name);
        return FoldersStatus::kCannot;
      }
      break;
    case NameKind::kRelative:
      break;
  }
  int dir = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    out.error = errno;
    return FoldersStatus::kCannot;
  }
  FoldersStatus status = FoldersStatus::kReady;
  std::size_t end = 0;  // of parts[i] in the name
  for (std::size_t i = 0; i + 1 < parts.size() && status == FoldersStatus::kReady; ++i) {
    const std::string& part = parts[i];
    end += (i == 0 ? 0 : 1) + part.size();
    if (part.empty() || part == ".") continue;
    constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(dir, part.c_str(), kFolderFlags);
    bool madeHere = false;
    // A folder made by another process between the two calls serves as well as one made here
    // (and is not this run's to remove).
    if (next < 0 && errno == ENOENT) {
      madeHere = ::mkdirat(dir, part.c_str(), 0777) == 0;
      if (madeHere || errno == EEXIST) next = ::openat(dir, part.c_str(), kFolderFlags);
    }
    struct stat st {};
    if (next < 0) {
      out.error = errno;
      const bool link =
          ::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      status = link ? FoldersStatus::kUnsafe : FoldersStatus::kCannot;
      if (link) out.error = 0;
    } else if (madeHere && ::fstat(next, &st) == 0) {
      out.folders.push_back(MadeFolders::Folder{end, st.st_dev, st.st_ino});
    }
    ::close(dir);
    dir = next;
  }
  if (dir >= 0) ::close(dir);
  return status;
}

void removeMadeFolders(MadeFolders* made) {
  for (auto folder = made->folders.rbegin(); folder != made->folders.rend(); ++folder) {
    const std::string path = made->name.substr(0, folder->end);
    const std::vector<std::string> parts = splitPath(path);
    // Its parent is found again beneath the current folder, as where it was made; what is there
    // now is removed only if it is the folder made, by its device and inode.
    bool unsafe = false;
    const int parent = openFolderBeneath(folderOf(path), parts, Resolution::kKernel, &unsafe);
    if (parent < 0) break;
    struct stat st {};
    const char* base = parts.back().c_str();
    const bool same = ::fstatat(parent, base, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISDIR(st.st_mode) && st.st_dev == folder->device &&
                      st.st_ino == folder->inode;
    const bool removed = same && ::unlinkat(parent, base, AT_REMOVEDIR) == 0;
    ::close(parent);
    if (!removed) break;
  }
  made->folders.clear();
}

}  // namespace vorn
