#include "app/options.h"

#include <sys/stat.h>

#include "app/block_format.h"

namespace vorn {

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
  auto badValue = [&c](const std::string& option, const std::string& value) {
    c.action = CommandLine::Action::kBadValue;
    c.unknown = option;
    c.value = value;
    return c;
  };
  for (; i < argc && argv[i][0] == '-' && !exists(argv[i]); ++i) {
    const std::string option = argv[i];
    if (option == "--") {
      ++i;
      break;
    }
    // The options with a value: -T N (the value is the next argument, whatever it is), -TN,
    // --threads=N, --block-size=SIZE. Given twice, the last counts.
    const std::string threadsOption = option.rfind("--threads=", 0) == 0 ? "--threads="
                                      : option.rfind("-T", 0) == 0       ? "-T"
                                                                         : "";
    if (!threadsOption.empty()) {
      std::string value = option.substr(threadsOption.size());
      if (option == "-T") {
        if (i + 1 == argc) return badValue("-T", "");
        value = argv[++i];
      }
      const bool digits = !value.empty() && value.size() <= 4 &&
                          value.find_first_not_of("0123456789") == std::string::npos;
      if (!digits || std::stoi(value) > kMostThreads) return badValue(threadsOption, value);
      c.threads = std::stoi(value);
      continue;
    }
    if (option.rfind("--block-size=", 0) == 0) {
      const std::string value = option.substr(13);
      const std::optional<uint32_t> size = parseBlockSize(value);
      if (!size) return badValue("--block-size=", value);
      c.blockSize = *size;
      continue;
    }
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
    modes += !*flag;
    *flag = true;
  }
  if (i == argc) {
    c.action = CommandLine::Action::kUsage;
    return c;
  }
  c.archive = argv[i];
  c.files.assign(argv + i + 1, argv + argc);
  // Testing, listing and making folders read an archive: no files to pack may follow, nor the
  // block size of one to pack.
  if (modes > 1 || ((test || list || folders) && (!c.files.empty() || c.blockSize > 0))) {
    c.action = CommandLine::Action::kUsage;
    return c;
  }
  c.mode = test   ? CommandLine::Mode::kTest
           : list ? CommandLine::Mode::kList
                  : CommandLine::Mode::kAuto;
  c.makeFolders = folders;
  c.variant = longer ? Variant::kLong : Variant::kPlain;
  return c;
}

}  // namespace vorn
