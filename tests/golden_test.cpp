// The committed archives under tests/golden pin the coded format: packing each set's inputs must
// reproduce its archive byte for byte, and unpacking the archive in an empty folder must give the
// inputs back. A set is SET/in/ (the inputs), SET/names (the names in packing order, one a line;
// a name may repeat) and SET/archive.vorn, which ends in the integrity trailer. tests/golden/make.sh
// made the archives. multi/archive-without-trailer.vorn is that set's archive as made before the
// trailer existed (and as other writers of the format make it): it must still unpack exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "test_util.h"

namespace vorn::test {
namespace {

const std::string kGoldenDir = std::string(VORN_SOURCE_DIR) + "/tests/golden";

std::vector<std::string> namesOf(const std::string& set) {
  std::ifstream in(kGoldenDir + "/" + set + "/names");
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) names.push_back(line);
  return names;
}

std::set<std::string> filesIn(const std::string& dir) {
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    files.insert(entry.path().filename().string());
  return files;
}

// `dir` holds exactly the distinct `names`, each as it stands in the set's in/ folder.
void expectRestored(const std::string& dir, const std::string& set,
                    const std::vector<std::string>& names) {
  const std::set<std::string> distinct(names.begin(), names.end());
  EXPECT_EQ(filesIn(dir), distinct);
  for (const std::string& name : distinct)
    EXPECT_EQ(readFile(dir + "/" + name), readFile(set + "/in/" + name)) << name;
}

class Golden : public ::testing::TestWithParam<std::string> {};

TEST_P(Golden, PackingReproducesTheArchive) {
  const std::string set = kGoldenDir + "/" + GetParam();
  const std::vector<std::string> names = namesOf(GetParam());
  ASSERT_FALSE(names.empty());
  const Bytes archive = readFile(set + "/archive.vorn");
  ASSERT_FALSE(archive.empty());
  TempDir dir;
  for (const std::string& name : filesIn(set + "/in"))
    writeFile(dir / name, readFile(set + "/in/" + name));
  std::vector<std::string> args = {"out.vorn"};
  args.insert(args.end(), names.begin(), names.end());
  const RunResult run = runVorn(dir.path(), args);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.errors, "");
  const Bytes packed = readFile(dir / "out.vorn");
  ASSERT_EQ(packed.size(), archive.size());
  for (std::size_t i = 0; i < packed.size(); ++i)
    ASSERT_EQ(packed[i], archive[i]) << "first difference at offset " << i;
}

TEST_P(Golden, UnpackingRestoresTheInputs) {
  const std::string set = kGoldenDir + "/" + GetParam();
  const std::vector<std::string> names = namesOf(GetParam());
  TempDir dir;
  const RunResult run = runVorn(dir.path(), {set + "/archive.vorn"});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.errors, "");
  expectRestored(dir.path(), set, names);
}

TEST(GoldenWithoutTrailer, UnpacksExactly) {
  const std::string set = kGoldenDir + "/multi";
  const Bytes plain = readFile(set + "/archive-without-trailer.vorn");
  const Bytes archive = readFile(set + "/archive.vorn");
  const std::vector<std::string> names = namesOf("multi");
  // It is the archive of today's packing less its trailer: same header, same coded stream.
  ASSERT_EQ(archive.size(), plain.size() + 27 + 4 * names.size());
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), archive.begin()));
  TempDir dir;
  const RunResult run = runVorn(dir.path(), {set + "/archive-without-trailer.vorn"});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.output.find("Warning"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("truncated"), std::string::npos) << run.output;
  expectRestored(dir.path(), set, names);
}

// The sets are listed rather than discovered, so that a lost set fails instead of vanishing.
INSTANTIATE_TEST_SUITE_P(Sets, Golden,
                         ::testing::Values("text", "binary", "records", "multi", "empty"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

}  // namespace
}  // namespace vorn::test
