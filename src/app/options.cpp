/*
 * Turns the argument list into a CommandLine without opening the archive. One loop takes options
 * until the first argument that is not one, which becomes the archive's name; the rest are copied
 * as files. Combinations are checked only after the loop. The existence test is passed in, so
 * parsing itself does not touch the file system.
 */
#include "app/options.h"

#include <sys/stat.h>

namespace vorn {

// Any lstat failure, a folder that may not be searched included, counts as no file.
bool nameExists(const std::string& name) {
  struct stat st {};
  return ::lstat(name.c_str(), &st) == 0;
}

CommandLine parseCommandLine(int argc, const char* const* argv,
                             const std::function<bool(const std::string&)>& exists) {
  CommandLine c;
  int i = 1;
  int modes = 0;  // distinct options that choose what the run does; at most one fits
  bool test = false, list = false, folders = false, longer = false;
  for (; i < argc && argv[i][0] == '-' && !exists(argv[i]); ++i) {
    const std::string option = argv[i];
    if (option == "--") {
      ++i;
      break;
    }
    // Returns at once, before the check on combinations: "-t -l -h" still gives the help.
    if (option == "-h" || option == "--help" || option == "-?") {
      c.action = CommandLine::Action::kHelp;
      return c;
    }
    if (option == "-V" || option == "--version") {
      c.action = CommandLine::Action::kVersion;
      return c;
    }
    bool* flag = option == "-t"       ? &test
                 : option == "-l"     ? &list
                 : option == "-p"     ? &folders
                 : option == "--long" ? &longer
                                      : nullptr;
    if (flag == nullptr) {
      c.action = CommandLine::Action::kUnknown;
      c.unknown = option;
      return c;
    }
    // Counts an option only the first time: "-t -t" leaves modes at 1, "-t -l" makes it 2 and is
    // refused below.
    modes += !*flag;
    *flag = true;
  }
  // Also reached when "--" is the last argument.
  if (i == argc) {
    c.action = CommandLine::Action::kUsage;
    return c;
  }
  c.archive = argv[i];
  c.files.assign(argv + i + 1, argv + argc);
  // Testing, listing and making folders read an archive: no files to pack may follow.
  if (modes > 1 || ((test || list || folders) && !c.files.empty())) {
    c.action = CommandLine::Action::kUsage;
    return c;
  }
  // At most one flag is set by now, so the order of these tests does not matter; -p and --long
  // stay in kAuto.
  c.mode = test   ? CommandLine::Mode::kTest
           : list ? CommandLine::Mode::kList
                  : CommandLine::Mode::kAuto;
  c.makeFolders = folders;
  c.variant = longer ? Variant::kLong : Variant::kPlain;
  return c;
}

}  // namespace vorn
