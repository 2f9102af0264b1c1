// The command line: which arguments are options, what each run is asked to do, and the
// combinations that get the usage text instead.
#include "app/options.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vorn {
namespace {

using Action = CommandLine::Action;
using Mode = CommandLine::Mode;

// The command line of `args`, in a folder where the files `existing` exist.
CommandLine parse(const std::vector<std::string>& args, const std::set<std::string>& existing) {
  std::vector<const char*> argv = {"vorn"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  return parseCommandLine(static_cast<int>(argv.size()), argv.data(),
                          [&](const std::string& name) { return existing.count(name) > 0; });
}

std::string shown(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& a : args) text += a + " ";
  return text;
}

TEST(CommandLine, OptionsArchiveAndFiles) {
  // Files that exist in the folder of every case.
  const std::set<std::string> existing = {"-V", "old.vorn", "--"};
  struct Case {
    std::vector<std::string> args;
    Action action;
    Mode mode;
    Variant variant;
    bool makeFolders;
    std::string archive;
    std::vector<std::string> files;
  };
  const Variant plain = Variant::kPlain, longer = Variant::kLong;
  const Case cases[] = {
      {{}, Action::kUsage, Mode::kAuto, plain, false, "", {}},
      {{"a.vorn"}, Action::kRun, Mode::kAuto, plain, false, "a.vorn", {}},
      {{"a.vorn", "x", "-l", "--long"},
       Action::kRun,
       Mode::kAuto,
       plain,
       false,
       "a.vorn",
       {"x", "-l", "--long"}},  // after the archive's name, every argument is a file
      {{"--long", "a.vorn", "x"}, Action::kRun, Mode::kAuto, longer, false, "a.vorn", {"x"}},
      {{"--long", "--long", "a.vorn"}, Action::kRun, Mode::kAuto, longer, false, "a.vorn", {}},
      {{"-V", "a.vorn"}, Action::kRun, Mode::kAuto, plain, false, "-V", {"a.vorn"}},  // a file
      {{"-t", "a.vorn"}, Action::kRun, Mode::kTest, plain, false, "a.vorn", {}},
      {{"-t", "-t", "a.vorn"}, Action::kRun, Mode::kTest, plain, false, "a.vorn", {}},
      {{"-l", "a.vorn"}, Action::kRun, Mode::kList, plain, false, "a.vorn", {}},
      {{"-p", "a.vorn"}, Action::kRun, Mode::kAuto, plain, true, "a.vorn", {}},
      {{"--", "-x"}, Action::kRun, Mode::kAuto, plain, false, "--", {"-x"}},  // "--" exists here
      {{"-t", "-l", "a.vorn"}, Action::kUsage, Mode::kAuto, plain, false, "", {}},
      {{"-l", "-p", "a.vorn"}, Action::kUsage, Mode::kAuto, plain, false, "", {}},
      {{"-p", "--long", "a.vorn"}, Action::kUsage, Mode::kAuto, plain, false, "", {}},
      {{"-p", "a.vorn", "x"}, Action::kUsage, Mode::kAuto, plain, false, "", {}},
      {{"-l", "a.vorn", "x"}, Action::kUsage, Mode::kAuto, plain, false, "", {}},
      {{"-l"}, Action::kUsage, Mode::kAuto, plain, false, "", {}},
      {{"--long"}, Action::kUsage, Mode::kAuto, plain, false, "", {}},
      {{"-p", "--help"}, Action::kHelp, Mode::kAuto, plain, false, "", {}},
      {{"-?", "a.vorn"}, Action::kHelp, Mode::kAuto, plain, false, "", {}},
      {{"--version"}, Action::kVersion, Mode::kAuto, plain, false, "", {}},
      {{"--version", "x"}, Action::kVersion, Mode::kAuto, plain, false, "", {}},
      {{"-z", "a.vorn"}, Action::kUnknown, Mode::kAuto, plain, false, "", {}},
      {{"-"}, Action::kUnknown, Mode::kAuto, plain, false, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shown(c.args));
    const CommandLine line = parse(c.args, existing);
    EXPECT_EQ(line.action, c.action);
    if (c.action == Action::kUnknown) {
      EXPECT_EQ(line.unknown, c.args[0]);
    }
    if (c.action != Action::kRun) continue;
    EXPECT_EQ(line.mode, c.mode);
    EXPECT_EQ(line.variant, c.variant);
    EXPECT_EQ(line.makeFolders, c.makeFolders);
    EXPECT_EQ(line.archive, c.archive);
    EXPECT_EQ(line.files, c.files);
  }
}

// -T and --block-size: their values, the runs that take them, and values that do not fit.
TEST(CommandLine, ThreadsAndBlockSize) {
  const std::set<std::string> existing = {"old.vorn", "-T3"};
  struct Case {
    std::vector<std::string> args;
    Action action;
    int threads;
    uint32_t blockSize;
    bool blocks;
    std::string archive;
    std::string badOption = "", badValue = "";
  };
  const Case cases[] = {
      {{"a.vorn", "x"}, Action::kRun, -1, 0, false, "a.vorn"},
      {{"-T", "4", "a.vorn", "x"}, Action::kRun, 4, 0, true, "a.vorn"},
      {{"-T4", "a.vorn"}, Action::kRun, 4, 0, true, "a.vorn"},
      {{"-T0", "a.vorn"}, Action::kRun, 0, 0, true, "a.vorn"},
      {{"--threads=12", "a.vorn"}, Action::kRun, 12, 0, true, "a.vorn"},
      {{"-T", "-l", "a.vorn"}, Action::kBadValue, -1, 0, false, "", "-T", "-l"},  // a value
      {{"-T2", "-T", "5", "a.vorn"}, Action::kRun, 5, 0, true, "a.vorn"},         // the last counts
      {{"--block-size=1M", "a.vorn"}, Action::kRun, -1, 1u << 20, true, "a.vorn"},
      {{"--long", "--block-size=64K", "a.vorn"}, Action::kRun, -1, 65536, true, "a.vorn"},
      {{"-T3", "a.vorn"}, Action::kRun, -1, 0, false, "-T3"},  // a file of that name
      {{"-t", "-T2", "a.vorn"}, Action::kRun, 2, 0, true, "a.vorn"},
      {{"-t", "--block-size=1M", "a.vorn"}, Action::kUsage, -1, 0, false, ""},
      {{"-T"}, Action::kBadValue, -1, 0, false, "", "-T", ""},
      {{"-Tx", "a.vorn"}, Action::kBadValue, -1, 0, false, "", "-T", "x"},
      {{"-T1025", "a.vorn"}, Action::kBadValue, -1, 0, false, "", "-T", "1025"},
      {{"--threads=", "a.vorn"}, Action::kBadValue, -1, 0, false, "", "--threads=", ""},
      {{"--block-size=2G", "a.vorn"}, Action::kBadValue, -1, 0, false, "", "--block-size=", "2G"},
      {{"--block-size", "a.vorn"}, Action::kUnknown, -1, 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shown(c.args));
    const CommandLine line = parse(c.args, existing);
    EXPECT_EQ(line.action, c.action);
    if (c.action == Action::kBadValue) {
      EXPECT_EQ(line.unknown, c.badOption);
      EXPECT_EQ(line.value, c.badValue);
    }
    if (c.action != Action::kRun) continue;
    EXPECT_EQ(line.threads, c.threads);
    EXPECT_EQ(line.blockSize, c.blockSize);
    EXPECT_EQ(line.blocks(), c.blocks);
    EXPECT_EQ(line.archive, c.archive);
  }
}

}  // namespace
}  // namespace vorn
