// The run's order: the command line read, then packing, unpacking, testing or listing.
#include "app/driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/header.h"
#include "app/options.h"
#include "app/pack.h"
#include "app/signals.h"
#include "app/unpack.h"

namespace vorn {

namespace {

const char kUsage[] =
    "VORN file compressor/archiver 1.0: packs files into one archive with a context-mixing\n"
    "model that learns across files. Extraction never overwrites: files that exist are\n"
    "compared byte for byte instead. There is no warranty of any kind.\n"
    "\n"
    "To compress:         VORN archive filenames...  (archive will be created)\n"
    "  or (MSDOS):        dir/b | VORN archive  (reads file names from input)\n"
    "To extract/compare:  VORN archive  (does not clobber existing files)\n"
    "To view contents:    more < archive\n";

const char kVersion[] = "vorn 1.0\n";

// Every message goes to standard output: if it could not be written, the run has failed to report
// what it did, and says so by its exit status.
int finishOutput(int status) {
  const bool lost = std::fflush(stdout) != 0 || std::ferror(stdout);
  return lost ? 1 : status;
}

}  // namespace

int runVorn(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stdout);
    return finishOutput(1);
  }
  // An argument before the archive's name that looks like an option is one, unless a file of
  // that name exists: then it is the archive, as always. No archive is ever created under an
  // option's name.
  Variant variant = Variant::kPlain;
  int first = 1;
  for (struct stat st{}; first < argc && argv[first][0] == '-' && ::lstat(argv[first], &st) != 0;
       ++first) {
    const std::string option = argv[first];
    if (option == "-h" || option == "--help" || option == "-?") {
      std::fputs(kUsage, stdout);
      return finishOutput(0);
    }
    if (option == "--version") {
      std::fputs(kVersion, stdout);
      std::fputs(kUsage, stdout);
      return finishOutput(0);
    }
    if (option == "--long") {
      variant = Variant::kLong;
      continue;
    }
    std::printf("Unknown option: %s\n", escapeControlBytes(option).c_str());
    std::fputs(kUsage, stdout);
    return finishOutput(1);
  }
  if (first == argc) {
    std::fputs(kUsage, stdout);
    return finishOutput(1);
  }
  const std::string archiveName = argv[first];
  installSignalHandlers();
  const int fd = ::open(archiveName.c_str(), O_RDONLY | O_CLOEXEC);
  int status;
  // --long packs: an archive that exists is refused as when files to pack are named.
  if (fd >= 0 && (argc > first + 1 || variant == Variant::kLong)) {
    ::close(fd);
    std::printf("File %s already exists\n", archiveName.c_str());
    status = 1;
  } else if (fd >= 0) {
    status = unpackArchive(archiveName, fd);
  } else {
    std::vector<std::string> names = argc > first + 1
                                         ? std::vector<std::string>(argv + first + 1, argv + argc)
                                         : namesFromInput();
    status = packArchive(archiveName, names, variant);
  }
  return finishOutput(status);
}

}  // namespace vorn
