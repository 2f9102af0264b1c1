// The command line: the options before the archive's name, the archive, the files to pack.
//
// Without options every run is the one the plain command line has always made: the archive is
// packed when it cannot be opened and unpacked (extracted or compared) when it can. An argument
// before the archive's name is an option only where it begins with '-' and no file of its name
// exists, so that an archive named like an option is still an archive; "--" ends the options.
// After the archive's name every argument is a file to pack, whatever it looks like, or with -x
// and -d the name of an entry to choose.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "model/variant.h"

namespace vorn {

struct CommandLine {
  enum class Action {
    kRun,       // a run on `archive`
    kUsage,     // the usage text, exit status 1: no archive named, or options that do not fit
                // (why, in `reason`)
    kHelp,      // -h, --help, -?: usage, options and the manual page, exit status 0
    kVersion,   // -V, --version
    kUnknown,   // an option that is none of ours, in `unknown`
    kBadValue,  // an option whose value does not fit it: the option in `unknown`, the value in
                // `value`
  };
  enum class Mode {
    kAuto,     // pack, or extract and compare, by whether the archive opens
    kTest,     // -t: decode and check every entry, create and open no other file
    kList,     // -l: the header and the trailer only, no decoding
    kCompare,  // -d: compare every entry (or those chosen) with its file, change nothing
    kExtract,  // -x: extract (and compare) only the entries chosen
  };
  Action action = Action::kRun;
  Mode mode = Mode::kAuto;
  Variant variant = Variant::kPlain;  // --long: pack the long-history variant
  bool makeFolders = false;           // -p: create the missing folders of the entries' names
  bool recursive = false;  // -r: pack folders whole (the block archive); with -d, list new files
  bool quiet = false;      // -q: print only problems and the closing line
  std::string directory;   // -C DIR: the folder the entries' names are resolved beneath
  std::string reason;      // kUsage: why the options do not fit (empty: no archive named)
  // -T N, -TN, --threads=N: the threads of a block archive (0: as many as the process may run on;
  // -1: not given). Packing with it packs the block archive.
  int threads = -1;
  // --block-size=SIZE: the block archive's block size (0: not given). Packing with it packs the
  // block archive.
  uint32_t blockSize = 0;
  std::string archive;
  std::vector<std::string> files;  // to pack; with -x and -d, the names that choose entries
  std::string unknown;
  std::string value;

  // Whether packing makes the block archive.
  bool blocks() const { return threads >= 0 || blockSize > 0 || recursive; }
  // Whether the run reads an archive whatever happens: one that does not open is not packed.
  bool reads() const { return mode != Mode::kAuto || makeFolders || !directory.empty(); }
};

// The most threads -T takes; more would only wait for memory.
inline constexpr int kMostThreads = 1024;

// Reads argv[1..argc); `exists` tells whether a file of a name exists (not following a symlink
// at the end: a dangling symlink exists too).
CommandLine parseCommandLine(int argc, const char* const* argv,
                             const std::function<bool(const std::string&)>& exists);

// Whether anything at all is at `name` (lstat).
bool nameExists(const std::string& name);

}  // namespace vorn
