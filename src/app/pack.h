// Packing: files into a new archive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/variant.h"

namespace vorn {

// Packs the files `names` into the new archive `archiveName` of the given variant, printing each
// file's line and the totals; returns the exit status (1 when a file was skipped or changed while
// packing, or no archive was made).
int packArchive(const std::string& archiveName, const std::vector<std::string>& names,
                Variant variant);

// Packs the files `names` into the new block archive `archiveName`, with blocks of at most
// blockSize bytes coded on `threads` threads (0 or less: as many as the process may run on),
// printing each file's line and the totals; returns the exit status as packArchive does. The
// archive is the same whatever the number of threads.
int packBlockArchive(const std::string& archiveName, const std::vector<std::string>& names,
                     int threads, uint32_t blockSize);

// Prints the prompt and reads the names of the files to pack from standard input, one a line, up
// to an empty line or the end.
std::vector<std::string> namesFromInput();

}  // namespace vorn
