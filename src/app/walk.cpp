#include "app/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/header.h"

namespace vorn {

namespace {

// The longest target read: far beyond what any system's links hold (4095 bytes on Linux).
constexpr std::size_t kMostTargetBytes = std::size_t{1} << 20;

// The target of the link `at` in dirFd; false if it is no link (any more), or too long. A target
// longer than the size its lstat gave (the link was replaced meanwhile) is read whole all the same.
bool readTarget(int dirFd, const char* at, off_t sizeSeen, std::string* target) {
  std::size_t room = sizeSeen > 0 ? static_cast<std::size_t>(sizeSeen) + 1 : 256;
  for (; room <= kMostTargetBytes; room *= 2) {
    target->resize(room);
    const ssize_t n = ::readlinkat(dirFd, at, target->data(), room);
    if (n < 0) return false;
    if (static_cast<std::size_t>(n) < room) {
      target->resize(static_cast<std::size_t>(n));
      return true;
    }
  }
  return false;
}

// What is at `at` in dirFd, under the name `name`, not following a link at its end.
WalkItem look(int dirFd, const char* at, std::string name) {
  WalkItem item;
  item.name = std::move(name);
  if (::fstatat(dirFd, at, &item.state, AT_SYMLINK_NOFOLLOW) != 0) return item;
  const mode_t type = item.state.st_mode & S_IFMT;
  if (type == S_IFREG) {
    item.kind = WalkItem::Kind::kFile;
  } else if (type == S_IFDIR) {
    item.kind = WalkItem::Kind::kFolder;
  } else if (type == S_IFLNK) {
    // A link without a target cannot be made on this system, nor recorded: it is no link to pack.
    if (readTarget(dirFd, at, item.state.st_size, &item.target))
      item.kind = item.target.empty() ? WalkItem::Kind::kSpecial : WalkItem::Kind::kLink;
  } else {
    item.kind = WalkItem::Kind::kSpecial;
  }
  return item;
}

// Lists the folder out[k] (opened by `path`, a copy: `out` grows meanwhile), appending what it
// holds to `out` and the places of its sub-folders to `pending`. The folder is read to its end and
// closed before any other is opened, so that a deep tree holds one descriptor at a time.
void readFolder(std::string path, bool follow, std::size_t k, std::vector<WalkItem>& out,
                std::vector<std::size_t>& pending) {
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    out[k].error = errno;
    if (fd >= 0) ::close(fd);
    return;
  }
  const std::string prefix = out[k].name == "/" ? "/" : out[k].name + "/";
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) {
      out[k].error = errno;
      break;
    }
    const char* component = d->d_name;
    if (std::strcmp(component, ".") == 0 || std::strcmp(component, "..") == 0) continue;
    if (hasControlByte(component)) {
      WalkItem bad;
      bad.name = prefix + component;
      bad.kind = WalkItem::Kind::kBadName;
      out.push_back(std::move(bad));
      continue;
    }
    if (d->d_type == DT_REG) {
      // Its state is taken when its size is, as for a file named.
      WalkItem file;
      file.name = prefix + component;
      file.kind = WalkItem::Kind::kFile;
      out.push_back(std::move(file));
      continue;
    }
    WalkItem item = look(::dirfd(dir), component, prefix + component);
    if (item.kind == WalkItem::Kind::kFolder) pending.push_back(out.size());
    out.push_back(std::move(item));
  }
  ::closedir(dir);
}

}  // namespace

void walkName(const std::string& name, std::vector<WalkItem>& out) {
  if (hasControlByte(name)) {
    WalkItem bad;
    bad.name = name;
    bad.kind = WalkItem::Kind::kBadName;
    out.push_back(std::move(bad));
    return;
  }
  out.push_back(look(AT_FDCWD, name.c_str(), name));
  if (out.back().kind != WalkItem::Kind::kFolder) return;
  const std::size_t top = out.size() - 1;
  while (out[top].name.size() > 1 && out[top].name.back() == '/') out[top].name.pop_back();
  // The folder named is opened by the name as given, which follows a link where a '/' ends it;
  // those beneath it never follow one.
  std::vector<std::size_t> pending;
  readFolder(name, /*follow=*/true, top, out, pending);
  while (!pending.empty()) {
    const std::size_t k = pending.back();
    pending.pop_back();
    readFolder(out[k].name, /*follow=*/false, k, out, pending);
  }
  // Every name beneath begins with the folder's and a '/', so the folder comes first as it is;
  // std::string orders by unsigned bytes, as LC_ALL=C sort does.
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(top) + 1, out.end(),
            [](const WalkItem& a, const WalkItem& b) { return a.name < b.name; });
}

}  // namespace vorn
