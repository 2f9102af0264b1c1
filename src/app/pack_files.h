// What both ways of packing share: the files to pack, taken and opened safely, and the new
// archive, written under a temporary name and named once complete.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "coder/byte_io.h"

namespace vorn {

// Opens a file for packing without blocking on a FIFO or taking over a terminal; -1 if it does not
// open.
int openForPacking(const std::string& name);

// The size to record for `name`, or -1 after printing why it is skipped; *st (when given) gets the
// file's state as the size was taken. A folder named is skipped with the hint that -r packs it,
// unless `folderHint` is false (the name comes from -r's own walk).
int64_t takeSize(const std::string& name, struct stat* st = nullptr, bool folderHint = true);

void warnChanged(const std::string& name);

// A millisecond clock, for the seconds the lines give.
int64_t nowMs();

// What tells a file that changed while it was read, even to the same size: its size and its
// modification and change times, as they stood before and after.
bool sameFileState(const struct stat& a, const struct stat& b);

// What a packing run has packed, for the one line that closes a run under -q: "Packed 12 files, 3
// links and 2 folders (40960 bytes) into ARCHIVE: 9876 bytes in 0.52 s", the bytes in parentheses
// those of the entries, the others the whole archive's.
struct PackedCounts {
  std::size_t files = 0;
  std::size_t links = 0;
  std::size_t folders = 0;
};
void printPacked(const PackedCounts& counts, int64_t entryBytes, const std::string& archiveName,
                 uint64_t archiveBytes, int64_t ms);

// The archive being made. It is written under a temporary name beside its real one (or unnamed,
// where the file system allows) and takes the real name only once complete, so that a run killed
// at any moment never leaves a short archive that looks finished. Nothing that appears at the
// real name meanwhile is ever replaced.
class NewArchive {
 public:
  NewArchive() = default;
  ~NewArchive();
  NewArchive(const NewArchive&) = delete;
  NewArchive& operator=(const NewArchive&) = delete;

  // Creates it; false, after "Cannot create archive: NAME", if it cannot be.
  bool create(const std::string& archiveName);
  FileSink& sink() { return *sink_; }
  // Removes what was written and returns the run's exit status, 1.
  int giveUp();
  // "Cannot write archive: NAME: REASON" (the system's reason for the first write that failed),
  // then giveUp.
  int cannotWrite();
  // Puts the bytes on the storage device and gives the archive its name; false (the archive
  // removed, the reason printed) if that fails.
  bool commit();

 private:
  void printCannotWrite(int error) const;

  std::string name_;
  std::string base_;
  std::string temp_;
  int dir_ = -1;
  int linkFd_ = -1;  // the archive's second descriptor, while it is unnamed
  std::unique_ptr<FileSink> sink_;
};

}  // namespace vorn
