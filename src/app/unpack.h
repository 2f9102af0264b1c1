// Unpacking: extracting and comparing the entries of an archive.
#pragma once

#include <string>

namespace vorn {

// Unpacks the archive open for reading on archiveFd (owned from here): each entry is extracted
// where nothing is at its name and compared with the file that is there; never overwrites.
// Returns the exit status.
int unpackArchive(const std::string& archiveName, int archiveFd);

}  // namespace vorn
