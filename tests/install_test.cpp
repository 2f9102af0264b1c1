// `cmake --install` of this build into a fresh prefix gives a working program and its manual page.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "test_util.h"

namespace vorn::test {
namespace {

// Runs a shell command line; returns its exit status and, in `output`, what it printed.
int shell(const std::string& command, std::string& output) {
  output.clear();
  std::FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) output.append(buffer, n);
  const int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

TEST(Install, PutsProgramAndManualUnderThePrefix) {
  TempDir prefix;
  std::string log;
  ASSERT_EQ(shell(quoted(VORN_CMAKE) + " --install " + quoted(VORN_BUILD_DIR) + " --prefix " +
                      quoted(prefix.path()),
                  log),
            0)
      << log;

  const std::string program = prefix / "bin/vorn";
  struct stat st {};
  ASSERT_EQ(stat(program.c_str(), &st), 0) << log;
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  std::string usage;
  EXPECT_EQ(shell(quoted(program), usage), 1);
  EXPECT_EQ(usage.rfind("VORN file compressor/archiver", 0), 0u) << usage;
  EXPECT_NE(usage.find("To view contents:    more < archive\n"), std::string::npos) << usage;

  // The installed program packs and unpacks on its own, away from the build tree.
  TempDir work;
  writeFile(work / "a.txt", std::string("installed and working\n"));
  std::string out;
  EXPECT_EQ(shell("cd " + quoted(work.path()) + " && " + quoted(program) + " x.vorn a.txt", out), 0)
      << out;
  EXPECT_EQ(shell("cd " + quoted(work.path()) + " && " + quoted(program) + " x.vorn", out), 0)
      << out;
  EXPECT_NE(out.find("a.txt: identical"), std::string::npos) << out;

  const std::string page = prefix / "share/man/man1/vorn.1";
  ASSERT_TRUE(fileExists(page)) << log;
  EXPECT_EQ(readFile(page), readFile(std::string(VORN_SOURCE_DIR) + "/doc/vorn.1"));
  // Where man is at hand, the installed page is found through the prefix and renders.
  std::string ignored;
  if (shell("command -v man", ignored) == 0) {
    std::string shown;
    EXPECT_EQ(
        shell("MANPATH=" + quoted(prefix / "share/man") + " MANWIDTH=80 man vorn | cat", shown), 0)
        << shown;
    EXPECT_EQ(shown.rfind("VORN(1)", 0), 0u) << shown;
    EXPECT_NE(shown.find("SYNOPSIS"), std::string::npos) << shown;
    EXPECT_NE(shown.find("EXIT STATUS"), std::string::npos) << shown;
  }
}

}  // namespace
}  // namespace vorn::test
