#include "app/options.h"

#include <sys/stat.h>

#include "app/block_format.h"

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
  bool test = false, list = false, folders = false, longer = false, compare = false, chosen = false;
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
    if (option == "-C") {
      if (i + 1 == argc) return badValue("-C", "");
      c.directory = argv[++i];
      if (c.directory.empty()) return badValue("-C", "");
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
                 : option == "-d"     ? &compare
                 : option == "-x"     ? &chosen
                 : option == "-r"     ? &c.recursive
                 : option == "-q"     ? &c.quiet
                 : option == "--long" ? &longer
                                      : nullptr;
    if (flag == nullptr) {
      c.action = CommandLine::Action::kUnknown;
      c.unknown = option;
      return c;
    }
    *flag = true;
  }
  if (i == argc) {
    c.action = CommandLine::Action::kUsage;
    return c;
  }
  c.archive = argv[i];
  c.files.assign(argv + i + 1, argv + argc);
  // What does not fit, said in one line before the usage text.
  auto misfit = [&c](const std::string& why) {
    c.action = CommandLine::Action::kUsage;
    c.reason = why;
    return c;
  };
  const char* const runs[] = {"-t", "-l", "-d", "-x"};
  const bool run[] = {test, list, compare, chosen};
  const char* first = nullptr;
  for (int k = 0; k < 4; ++k) {
    if (!run[k]) continue;
    if (first != nullptr)
      return misfit(std::string(first) + " and " + runs[k] +
                    " do not go together: each is a run of its own");
    first = runs[k];
  }
  const bool packs = longer || c.blockSize > 0;
  if (first != nullptr && packs)
    return misfit(std::string(first) + " reads an archive; " +
                  (longer ? "--long" : "--block-size") + " is for packing one");
  if (folders && (test || list || compare))
    return misfit(std::string("-p makes the folders of the entries it extracts; ") +
                  (compare ? "-d" : first) + " creates nothing");
  if (folders && packs)
    return misfit(std::string("-p is for unpacking; ") + (longer ? "--long" : "--block-size") +
                  " is for packing");
  if (c.recursive && (test || list || chosen || folders))
    return misfit(std::string("-r packs folders whole (and with -d lists their new files); ") +
                  (folders ? "-p" : first) + " does neither");
  if (!c.directory.empty() && packs)
    return misfit(
        "-C DIR is for unpacking and comparing; to pack files beneath DIR, run vorn there");
  if (chosen && c.files.empty()) return misfit("-x needs the names of the entries to extract");
  if ((test || list) && !c.files.empty())
    return misfit(std::string(first) + " takes no file names");
  if (folders && !chosen && !c.files.empty())
    return misfit("-p takes no file names; to restore into another folder use -C DIR");
  c.mode = test      ? CommandLine::Mode::kTest
           : list    ? CommandLine::Mode::kList
           : compare ? CommandLine::Mode::kCompare
           : chosen  ? CommandLine::Mode::kExtract
                     : CommandLine::Mode::kAuto;
  c.makeFolders = folders;
  c.variant = longer ? Variant::kLong : Variant::kPlain;
  return c;
}

}  // namespace vorn
