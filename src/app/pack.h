// Packing: files into a new archive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/variant.h"

namespace vorn {

struct PackOptions {
  Variant variant = Variant::kPlain;  // --long: the long-history variant
  // The block archive's: its threads (0 or less: as many as the process may run on) and its block
  // size.
  int threads = -1;
  uint32_t blockSize = 0;
  bool recursive = false;  // -r: folders named are packed whole (the block archive only)
  bool quiet = false;      // -q: only problems and a closing line
};

// Packs the files `names` into the new archive `archiveName` of options.variant, printing each
// file's line and the totals; returns the exit status (1 when a file was skipped or changed while
// packing, or no archive was made).
int packArchive(const std::string& archiveName, const std::vector<std::string>& names,
                const PackOptions& options);

// Packs the files `names` into the new block archive `archiveName`, with blocks of at most
// options.blockSize bytes coded on options.threads threads, printing each file's line and the
// totals; returns the exit status as packArchive does. The archive is the same whatever the
// number of threads.
int packBlockArchive(const std::string& archiveName, const std::vector<std::string>& names,
                     const PackOptions& options);

// Prints the prompt (unless quiet, -q) and reads the names of the files to pack from standard
// input, one a line, up to an empty line or the end.
std::vector<std::string> namesFromInput(bool quiet = false);

}  // namespace vorn
