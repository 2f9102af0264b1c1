// The walk of packing with -r: what a name given stands for, listed as `find NAME | LC_ALL=C sort`
// lists it.
//
// A name that is a folder stands for the folder itself, then everything beneath it, sorted by the
// bytes of the whole name (so "a/b", "a/b.txt", "a/b/c", as sort puts them, not as a walk folder by
// folder would). The names beneath are the name given, its trailing '/' dropped ("/" itself kept),
// then '/' and each component. Symbolic links are listed as links, never followed, so no walk can
// loop; a name given with a trailing '/' is the folder it leads to, as for find. Nothing is opened
// but folders, each as a folder (a symbolic link put in a folder's place is not followed either),
// and a name holding a control byte is listed as such, with nothing beneath it: no name beneath it
// could be packed.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vorn {

struct WalkItem {
  enum class Kind : uint8_t {
    kFile,     // a regular file, whose state is taken when it is packed
    kLink,     // a symbolic link: `state` its lstat, `target` as read then
    kFolder,   // a folder: `state` its lstat; `error` the errno that stopped reading it, or 0
    kSpecial,  // a FIFO, a device or a socket, which packing skips
    kBadName,  // a name holding a control byte, which packing refuses
    kMissing,  // nothing there (any more) when looked at
  };
  std::string name;
  Kind kind = Kind::kMissing;
  struct stat state {};
  std::string target;
  int error = 0;
};

// Appends what `name` stands for to `out`, in order: the name alone unless it is a folder.
void walkName(const std::string& name, std::vector<WalkItem>& out);

}  // namespace vorn
