#include "app/safe_path.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace vorn {

CreatedFile& CreatedFile::operator=(CreatedFile&& other) noexcept {
  if (this != &other) {
    if (dir >= 0) ::close(dir);
    status = other.status;
    fd = other.fd;
    dir = other.dir;
    base = std::move(other.base);
    other.fd = -1;
    other.dir = -1;
  }
  return *this;
}

CreatedFile::~CreatedFile() {
  if (dir >= 0) ::close(dir);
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

// Opens the folder `path` (relative) beneath the current folder. Returns the descriptor, or -1
// with *unsafe set when the path would leave the current folder.
int openFolderBeneath(const std::string& path, const std::vector<std::string>& parts,
                      Resolution resolution, bool* unsafe) {
  *unsafe = false;
  if (resolution == Resolution::kKernel) {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EXDEV) {
      *unsafe = true;
      return -1;
    }
    if (errno != ENOSYS && errno != EPERM && errno != E2BIG) return -1;
  }

  // No openat2 (or it is filtered): walk the folders one at a time, following no symlink at all.
  int dir = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
    if (parts[i].empty() || parts[i] == ".") continue;
    const int next = ::openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      struct stat st {};
      if ((errno == ENOTDIR || errno == ELOOP) &&
          ::fstatat(dir, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        *unsafe = true;
    }
    ::close(dir);
    dir = next;
  }
  return dir;
}

}  // namespace

CreatedFile createBeneath(const std::string& name, Resolution resolution) {
  CreatedFile result;
  if (name.empty()) return result;
  if (name[0] == '/') {
    result.status = CreateStatus::kUnsafe;
    return result;
  }
  const std::vector<std::string> parts = splitPath(name);
  for (const std::string& part : parts) {
    if (part == "..") {
      result.status = CreateStatus::kUnsafe;
      return result;
    }
  }
  result.base = parts.back();
  if (result.base.empty()) return result;  // a name ending in '/' names a folder

  const std::size_t slash = name.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : name.substr(0, slash + 1);
  bool unsafe = false;
  result.dir = openFolderBeneath(folder, parts, resolution, &unsafe);
  if (result.dir < 0) {
    result.status = unsafe ? CreateStatus::kUnsafe : CreateStatus::kCannot;
    return result;
  }
  result.fd = ::openat(result.dir, result.base.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  result.status = result.fd >= 0 ? CreateStatus::kCreated : CreateStatus::kCannot;
  return result;
}

}  // namespace vorn
