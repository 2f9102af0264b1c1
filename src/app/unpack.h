// Unpacking: extracting and comparing the entries of an archive.
#pragma once

#include <string>
#include <vector>

namespace vorn {

struct UnpackOptions {
  // Decode and check every entry as extraction does, but create, open and compare no other file.
  bool test = false;
  // Create the missing folders of each entry's name beneath the current folder before creating it.
  bool makeFolders = false;
  // The threads that decode a block archive's blocks (0 or less: as many as the process may run
  // on); other archives are decoded on one.
  int threads = -1;
  // -d: compare every entry (or those chosen) with the file at its name; create, change and
  // extract nothing.
  bool compareOnly = false;
  // -x, -d: the names that choose the entries (exactly, a folder and what is beneath it, or a
  // shell pattern); empty: every entry.
  std::vector<std::string> chosen;
  // -C DIR: the folder the names are resolved beneath (empty: the current one).
  std::string directory;
  bool recursive = false;  // -r with -d: files beneath the folders compared that are not entries
  bool quiet = false;      // -q: only problems and a closing line
};

// Unpacks the archive open for reading on archiveFd (owned from here): each entry is extracted
// where nothing is at its name and compared with the file that is there; never overwrites. Or,
// with options.test, only checks each entry. Returns the exit status.
int unpackArchive(const std::string& archiveName, int archiveFd, const UnpackOptions& options);

}  // namespace vorn
