// Packing: files into a new archive.
#pragma once

#include <string>
#include <vector>

#include "model/variant.h"

namespace vorn {

// Packs the files `names` into the new archive `archiveName` of the given variant, printing each
// file's line and the totals; returns the exit status (1 when a file was skipped or changed while
// packing, or no archive was made).
int packArchive(const std::string& archiveName, const std::vector<std::string>& names,
                Variant variant);

// Prints the prompt and reads the names of the files to pack from standard input, one a line, up
// to an empty line or the end.
std::vector<std::string> namesFromInput();

}  // namespace vorn
