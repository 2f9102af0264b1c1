// The run's order: the command line read, then packing, unpacking, testing or listing.
#include "app/driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/header.h"
#include "app/list.h"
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

// After the usage text, for --help only: the usage text alone is what it always was.
const char kOptions[] =
    "\n"
    "Options, before the archive's name (each only where no file of its name exists; -- ends\n"
    "them):\n"
    "  -t archive         test: decode and check every entry; no other file is opened\n"
    "  -l archive         list the entries, the variant and the trailer; nothing is decoded\n"
    "  -p archive         extract/compare, first creating the missing folders of each name\n"
    "  -x archive names...\n"
    "                     extract (and compare) only the entries chosen: names, folders,\n"
    "                     shell patterns\n"
    "  -d archive [names...]\n"
    "                     compare only, creating and changing nothing: what differs, then\n"
    "                     counts; exit 0 identical, 1 different, 2 damaged archive\n"
    "  -C dir             the names resolved beneath dir (with -p, made if missing)\n"
    "  -r archive names...\n"
    "                     pack folders whole into the block archive (links, folders, modes,\n"
    "                     times); with -d, list what is new beneath the folders\n"
    "  -q                 print only problems and one closing line\n"
    "  --long archive [filenames...]\n"
    "                     pack the long-history variant, for inputs past 4 MiB\n"
    "  -T N, -TN, --threads=N archive [filenames...]\n"
    "                     pack the block archive on N threads (0: every core); unpacking,\n"
    "                     testing and comparing a block archive use N threads (default: 0)\n"
    "  --block-size=SIZE archive [filenames...]\n"
    "                     pack the block archive in blocks of SIZE (64K to 1G, default 16M)\n"
    "  -h, --help, -?     this text\n"
    "  -V, --version      the version, then the usage text\n"
    "The manual page vorn(1) tells the rest: man vorn (in the sources: man -l doc/vorn.1).\n";

const char kVersion[] = "vorn 1.0\n";

// Every message goes to standard output: if it could not be written, the run has failed to report
// what it did, and says so by its exit status.
int finishOutput(int status) {
  const bool lost = std::fflush(stdout) != 0 || std::ferror(stdout);
  return lost ? 1 : status;
}

}  // namespace

int runVorn(int argc, char** argv) {
  const CommandLine line = parseCommandLine(argc, argv, nameExists);
  switch (line.action) {
    case CommandLine::Action::kUsage:
      if (!line.reason.empty()) std::printf("%s\n", line.reason.c_str());
      std::fputs(kUsage, stdout);
      return finishOutput(1);
    case CommandLine::Action::kHelp:
      std::fputs(kUsage, stdout);
      std::fputs(kOptions, stdout);
      return finishOutput(0);
    case CommandLine::Action::kVersion:
      std::fputs(kVersion, stdout);
      std::fputs(kUsage, stdout);
      return finishOutput(0);
    case CommandLine::Action::kUnknown:
      std::printf("Unknown option: %s\n", escapeControlBytes(line.unknown).c_str());
      std::fputs(kUsage, stdout);
      return finishOutput(1);
    case CommandLine::Action::kBadValue:
      if (line.unknown == "--block-size=")
        std::printf("Option --block-size needs a size from 64K to 1G: %s\n",
                    escapeControlBytes(line.value).c_str());
      else
        std::printf("Option %s needs a number of threads from 0 (every core) to %d: %s\n",
                    line.unknown.c_str(), kMostThreads, escapeControlBytes(line.value).c_str());
      std::fputs(kUsage, stdout);
      return finishOutput(1);
    case CommandLine::Action::kRun:
      break;
  }
  installSignalHandlers();
  const std::string& archiveName = line.archive;
  const int fd = ::open(archiveName.c_str(), O_RDONLY | O_CLOEXEC);
  int status;
  UnpackOptions reading;
  reading.test = line.mode == CommandLine::Mode::kTest;
  reading.compareOnly = line.mode == CommandLine::Mode::kCompare;
  reading.makeFolders = line.makeFolders;
  reading.threads = line.threads;
  reading.quiet = line.quiet;
  reading.recursive = line.recursive;
  reading.directory = line.directory;
  if (line.mode == CommandLine::Mode::kExtract || line.mode == CommandLine::Mode::kCompare)
    reading.chosen = line.files;
  if (line.reads()) {
    // Testing, listing, comparing, choosing entries, making folders and unpacking elsewhere read
    // an archive: one that does not open is not packed.
    if (fd < 0) {
      std::printf("Cannot open archive: %s\n", archiveName.c_str());
      status = reading.compareOnly ? 2 : 1;
    } else if (line.mode == CommandLine::Mode::kList) {
      status = listArchive(archiveName, fd);
    } else {
      status = unpackArchive(archiveName, fd, reading);
    }
  } else if (fd >= 0 && (!line.files.empty() || line.variant == Variant::kLong ||
                         line.blockSize > 0 || line.recursive)) {
    // --long, --block-size and -r pack: an archive that exists is refused as when files to pack
    // are named.
    ::close(fd);
    std::printf("File %s already exists\n", archiveName.c_str());
    status = 1;
  } else if (fd >= 0) {
    status = unpackArchive(archiveName, fd, reading);
  } else {
    const std::vector<std::string> names =
        line.files.empty() ? namesFromInput(line.quiet) : line.files;
    PackOptions packing;
    packing.variant = line.variant;
    packing.threads = line.threads;
    packing.blockSize = line.blockSize > 0 ? line.blockSize : kDefaultBlockSize;
    packing.recursive = line.recursive;
    packing.quiet = line.quiet;
    status = line.blocks() ? packBlockArchive(archiveName, names, packing)
                           : packArchive(archiveName, names, packing);
  }
  return finishOutput(status);
}

}  // namespace vorn
