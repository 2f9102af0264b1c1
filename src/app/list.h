// Listing: what an archive holds, from its header and trailer alone.
#pragma once

#include <string>

namespace vorn {

// Lists the archive open for reading on archiveFd (owned from here) without decoding it: one
// line per entry (size and name), the count and total size, the variant, the archive's size and
// whether its trailer holds with the header's checksum. Returns the exit status: 1 when the header
// cannot be read or damage was found.
int listArchive(const std::string& archiveName, int archiveFd);

}  // namespace vorn
