// Creation of extracted files beneath the current folder.
//
// An archive's names come from outside: a name that is absolute, holds a ".." component, or whose
// folders lead out of the current folder through a symlink must not place a file anywhere else.
// The parent folders are resolved beneath the current folder (openat2 with RESOLVE_BENEATH where
// the kernel has it, else a walk that opens each folder with O_NOFOLLOW | O_DIRECTORY), and the
// file is created exclusively in that folder, so nothing that exists is ever emptied or followed.
#pragma once

#include <string>

namespace vorn {

enum class CreateStatus { kCreated, kUnsafe, kCannot };

class CreatedFile {
 public:
  CreatedFile() = default;
  CreatedFile(CreatedFile&& other) noexcept { *this = std::move(other); }
  CreatedFile& operator=(CreatedFile&& other) noexcept;
  CreatedFile(const CreatedFile&) = delete;
  CreatedFile& operator=(const CreatedFile&) = delete;
  ~CreatedFile();

  // The folder the file was created in, for removing it again by base name.
  int dirFd() const { return dir; }

  CreateStatus status = CreateStatus::kCannot;
  int fd = -1;       // the new file, open for writing; -1 unless status is kCreated
  int dir = -1;      // owned descriptor of its folder
  std::string base;  // the last component of the name
};

// How the parent folders are resolved: by the kernel (openat2 with RESOLVE_BENEATH, or the walk
// where the kernel lacks it), or always by the walk, which refuses every symlink among the folders,
// even one that stays beneath the current folder.
enum class Resolution { kKernel, kWalk };

// Creates `name` for writing, beneath the current folder, only if nothing exists there.
CreatedFile createBeneath(const std::string& name, Resolution resolution = Resolution::kKernel);

}  // namespace vorn
