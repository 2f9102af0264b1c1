// Files beneath the current folder: the extracted files unpacking creates and the existing files
// comparing reads.
//
// An archive's names come from outside: a name that is absolute, holds a ".." component, or whose
// folders lead out of the current folder through a symlink must not place or read a file anywhere
// else. The parent folders are resolved beneath the current folder (openat2 with RESOLVE_BENEATH
// where the kernel has it, else a walk that opens each folder with O_NOFOLLOW | O_DIRECTORY), and
// a file is created exclusively in that folder, so nothing that exists is ever emptied or followed.
//
// A file being written has no name at all (O_TMPFILE) where the file system allows, else a
// temporary name beside its real one, and takes the real name only once complete, and then only
// if nothing has appeared there meanwhile: a run stopped at any moment leaves no short file under
// a real name, and never replaces one; where files can be unnamed, it leaves nothing at all.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace vorn {

// kNoFolder: a folder of the name does not exist (kCannot: anything else that stops the creation).
enum class CreateStatus { kCreated, kUnsafe, kCannot, kNoFolder };

class CreatedFile {
 public:
  CreatedFile() = default;
  CreatedFile(CreatedFile&& other) noexcept { *this = std::move(other); }
  CreatedFile& operator=(CreatedFile&& other) noexcept;
  CreatedFile(const CreatedFile&) = delete;
  CreatedFile& operator=(const CreatedFile&) = delete;
  ~CreatedFile();

  // The folder the file was created in, for renaming or removing it by base name.
  int dirFd() const { return dir; }

  CreateStatus status = CreateStatus::kCannot;
  // Unless kCreated: why not, as the system says it (an errno value).
  int error = 0;
  // kNoFolder: the symbolic link on the way (the name up to it) that the missing folder lies
  // beyond, "" where the folder is simply missing (and -p would make it).
  std::string linkOnTheWay;
  int fd = -1;           // the new file, open for writing; -1 unless status is kCreated
  int dir = -1;          // owned descriptor of its folder
  std::string base;      // the last component of the name
  std::string tempBase;  // the temporary name in `dir` (createTempBeneath only); "" if unnamed
  int linkFd = -1;       // owned; an unnamed file's second descriptor, read and write, kept open
                         // to give it its name (and to read it back) once `fd` is closed
};

// How the parent folders are resolved: by the kernel (openat2 with RESOLVE_BENEATH, or the walk
// where the kernel lacks it), or always by the walk, which refuses every symlink on the way, even
// one that stays beneath the current folder.
enum class Resolution { kKernel, kWalk };

// Creates `name` for writing, beneath the current folder, only if nothing exists there.
CreatedFile createBeneath(const std::string& name, Resolution resolution = Resolution::kKernel);

// Like createBeneath, but the file is created as a temporary one beside the real name (in
// `tempBase`), to be given that name by commitNoReplace once complete. Refused (kCannot, nothing
// created) when something, even a dangling symlink, is already at the real name.
CreatedFile createTempBeneath(const std::string& name, Resolution resolution = Resolution::kKernel);

// Creates a new file in `dirFd` that is to be named `base` once complete; `base` may also be a
// whole path with dirFd = AT_FDCWD. Given linkFd, and where the file system allows, the file is
// unnamed (O_TMPFILE): *tempBase is then "" and *linkFd a second descriptor of it for
// commitNoReplace, owned by the caller. Otherwise, or without linkFd, it is created exclusively
// and following no symlink as "<base>.vorn-partial-XXXXXX" (six random letters and digits), its
// name (as given, path included) in *tempBase, and *linkFd is -1; a base too long for the suffix
// is shortened in the temporary name only. Returns its descriptor, open for writing, or -1 with
// errno set.
int createTempFile(int dirFd, const std::string& base, std::string* tempBase,
                   int* linkFd = nullptr);

// Whether createTempFile may make unnamed files (the default). Tests turn it off to see, on a file
// system that has O_TMPFILE, what a file system without it gets: the named temporary files.
void allowUnnamedFiles(bool allowed);

// Removes a temporary file that will not be committed: by its name, or for an unnamed one by
// nothing (it goes when its last descriptor is closed).
void removeTemp(int dirFd, const std::string& tempBase);

enum class CommitStatus { kDone, kExists, kFailed };

// Gives the temporary file `tempBase` in `dirFd` the name `base` only if nothing is there:
// renameat2 with RENAME_NOREPLACE, or, where the kernel or file system lacks it, a hard link to
// the new name and removal of the temporary one. An unnamed file (tempBase "") is linked to the
// name through linkFd, which never replaces either. On kExists and kFailed the temporary file
// stays, for the caller to remove.
CommitStatus commitNoReplace(int dirFd, const std::string& tempBase, const std::string& base,
                             int linkFd = -1);

// Whether the folders `a` and `b` (descriptors, O_PATH ones included) are the same folder.
bool sameFolder(int a, int b);

// The link-and-unlink way of commitNoReplace on its own, for file systems without
// RENAME_NOREPLACE (and for testing that way where the kernel has it).
CommitStatus commitByLink(int dirFd, const std::string& tempBase, const std::string& base);

// An O_PATH | O_DIRECTORY descriptor of the folder holding `path`'s last component (everything
// before its last '/', "." when there is none, "/" for a name just under the root); -1 with errno
// on failure. Not confined: for names the user gave, such as the archive's.
int openParentFolder(const std::string& path);

// The folder that holds `name` beneath the current folder, opened (O_PATH) under the same
// confinement as a file created there, and the name's last component: for the entries that are
// no regular files (symbolic links, folders), made and looked at in that folder directly.
class PlaceBeneath {
 public:
  PlaceBeneath() = default;
  PlaceBeneath(PlaceBeneath&& other) noexcept { *this = std::move(other); }
  PlaceBeneath& operator=(PlaceBeneath&& other) noexcept;
  PlaceBeneath(const PlaceBeneath&) = delete;
  PlaceBeneath& operator=(const PlaceBeneath&) = delete;
  ~PlaceBeneath();

  // kCreated: `dir` is open; otherwise why not, as for createTempBeneath.
  CreateStatus status = CreateStatus::kCannot;
  int error = 0;
  std::string linkOnTheWay;
  int dir = -1;  // owned
  std::string base;
};
// `forFile`: the place of a file, whose name may not end in "." (a link's or folder's may).
PlaceBeneath placeBeneath(const std::string& name, Resolution resolution = Resolution::kKernel,
                          bool forFile = false);

enum class OpenStatus { kOpened, kMissing, kUnsafe, kNotRegular, kCannot };

struct OpenedFile {
  OpenStatus status = OpenStatus::kCannot;
  int fd = -1;  // open for reading, owned by the caller; -1 unless status is kOpened
};

// Opens the existing regular file `name` for reading, beneath the current folder. With kKernel a
// symlink (folder or final component) that stays beneath is followed and one leading out is
// kUnsafe; with kWalk every symlink is kUnsafe. A missing file or parent folder is kMissing;
// anything other than a regular file (folder, FIFO, device, socket) is kNotRegular, found before
// it is opened for reading so that opening it has no side effect and cannot block.
OpenedFile openBeneath(const std::string& name, Resolution resolution = Resolution::kKernel);

enum class FoldersStatus {
  kReady,   // every folder of the name is there now, as a real folder beneath the current one
  kUnsafe,  // the name is absolute or holds "..", or a folder on the way is a symlink
  kCannot,  // something else is in the way (a file, a folder that cannot be written or read, a
            // name too long to be created, or, for a file, a name that names none)
};

// The folders one makeFoldersBeneath call made, outermost first, so that they can be removed again
// when the entry they were made for is not created after all; and why it stopped.
struct MadeFolders {
  struct Folder {
    std::size_t end;  // the folder is the name up to here
    dev_t device;     // and this very folder, as made
    ino_t inode;
  };
  std::string name;
  std::vector<Folder> folders;
  int error = 0;  // kCannot: the system's reason (ENAMETOOLONG, EISDIR for a name of no file)
};

// Creates the missing folders of `name`'s path (all but its last component) beneath the current
// folder, for unpacking into an empty one. Each folder is made (mode 0777 less the umask) in its
// parent, which has been opened before as a real folder: none is followed through a symlink,
// even one that stays beneath, and nothing is made outside the current folder or replaced. Stops
// at the first folder that cannot be made or opened; those made before it stay, and are listed in
// *made. Nothing at all is made for a name the system could not create: one of PATH_MAX bytes or
// more, or with a component longer than NAME_MAX; nor, given `forFile`, for one that names no file
// (empty, ending in '/' or in a "." component).
FoldersStatus makeFoldersBeneath(const std::string& name, MadeFolders* made = nullptr,
                                 bool forFile = false);

// Removes the folders in `made`, the deepest first, each only while it is the very folder made
// and empty (rmdir, which fails on a folder something has been put in since), and stops at the
// first that stays: a folder that was there before is never touched. Empties `made`.
void removeMadeFolders(MadeFolders* made);

}  // namespace vorn
