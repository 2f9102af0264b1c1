// The committed archives under tests/golden pin the coded format: packing each set's inputs must
// reproduce its archive byte for byte, and unpacking the archive in an empty folder must give the
// inputs back. A set is SET/in/ (the inputs), SET/names (the names in packing order, one a line;
// a name may repeat) and SET/archive.vorn, which ends in the integrity trailer.
// tests/golden/make.sh made the archives. A set may hold SET/options, the options (one a line) its
// archive is packed with, such as --long for the long-history variant, and SET/attributes the mode
// and modification time each input is given before packing ("MODE SECONDS NANOSECONDS NAME", the
// mode in octal), which the block archive records and restores. multi/archive-without-trailer.vorn
// is that set's archive as made before the trailer existed (and as other writers of the format make
// it): it must still unpack exactly. The long variant's history wraps only after 16 MiB, too much
// to commit, so its archive of a repeat past that wrap is generated here and pinned by its size and
// checksum.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/crc32.h"
#include "test_util.h"

namespace vorn::test {
namespace {

const std::string kGoldenDir = std::string(VORN_SOURCE_DIR) + "/tests/golden";

// The archive of GoldenLong.RepeatAfterTheHistoryWraps, as first made.
constexpr std::size_t kLongArchiveSize = 408368;
constexpr uint32_t kLongArchiveCrc = 1286812666;

std::vector<std::string> namesOf(const std::string& set) {
  std::ifstream in(kGoldenDir + "/" + set + "/names");
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) names.push_back(line);
  return names;
}

std::vector<std::string> optionsOf(const std::string& set) {
  std::ifstream in(kGoldenDir + "/" + set + "/options");
  std::vector<std::string> options;
  for (std::string line; std::getline(in, line);) options.push_back(line);
  return options;
}

struct Attributes {
  mode_t mode;
  struct timespec mtime;
};

std::map<std::string, Attributes> attributesOf(const std::string& set) {
  std::ifstream in(kGoldenDir + "/" + set + "/attributes");
  std::map<std::string, Attributes> all;
  std::string mode;
  long long sec = 0;
  long nsec = 0;
  std::string name;
  while (in >> mode >> sec >> nsec && std::getline(in >> std::ws, name))
    all[name] = {static_cast<mode_t>(std::stoul(mode, nullptr, 8)),
                 {static_cast<time_t>(sec), nsec}};
  return all;
}

void applyAttributes(const std::string& dir, const std::string& set) {
  for (const auto& [name, a] : attributesOf(set)) {
    const std::string path = dir + "/" + name;
    ASSERT_EQ(::chmod(path.c_str(), a.mode), 0) << path;
    const struct timespec times[2] = {a.mtime, a.mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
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
  // What the archive records of each file comes back (set-user-ID and the like only for root).
  const mode_t kept = ::geteuid() == 0 ? 07777 : 0777;
  for (const auto& [name, a] : attributesOf(set.substr(set.rfind('/') + 1))) {
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, a.mode & kept) << name;
    EXPECT_EQ(st.st_mtim.tv_sec, a.mtime.tv_sec) << name;
    EXPECT_EQ(st.st_mtim.tv_nsec, a.mtime.tv_nsec) << name;
  }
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
  applyAttributes(dir.path(), GetParam());
  std::vector<std::string> args = optionsOf(GetParam());
  args.push_back("out.vorn");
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

// The long variant's one point beyond the plain format's reach: a repeat 4.25 MiB back, found
// after the 16 MiB history has wrapped (the slot of each byte then holds the byte 16 MiB back).
// The second copy of `repeat` costs next to nothing, and the archive is pinned as a golden one.
// The long stretches are copies of one 64 KiB block each, which the models learn at once and so
// code quickly.
Bytes copiesOf(const Bytes& block, int copies) {
  Bytes all;
  for (int k = 0; k < copies; ++k) all.insert(all.end(), block.begin(), block.end());
  return all;
}

TEST(GoldenLong, RepeatAfterTheHistoryWraps) {
  const Bytes first = copiesOf(randomBytes(64 << 10, 31), 192), repeat = randomBytes(256 << 10, 32),
              between = copiesOf(randomBytes(64 << 10, 33), 64);
  TempDir dir;
  writeFile(dir / "first", first);
  writeFile(dir / "repeat", repeat);
  writeFile(dir / "between", between);
  const RunResult run =
      runVorn(dir.path(), {"--long", "out.vorn", "first", "repeat", "between", "repeat"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // The statistics line of each file: "NAME: CODED/SIZE = ...".
  const std::size_t second = run.output.rfind("repeat: ");
  ASSERT_NE(second, std::string::npos) << run.output;
  const long coded = std::stol(run.output.substr(second + 8));
  EXPECT_LT(coded, 1000) << run.output;

  const Bytes archive = readFile(dir / "out.vorn");
  EXPECT_EQ(archive.size(), kLongArchiveSize);
  EXPECT_EQ(crc32(0, archive.data(), archive.size()), kLongArchiveCrc);

  TempDir out;
  const RunResult unpack = runVorn(out.path(), {dir / "out.vorn"});
  EXPECT_EQ(unpack.exitCode, 0) << unpack.output;
  EXPECT_EQ(readFile(out / "repeat"), repeat);
  EXPECT_EQ(readFile(out / "between"), between);
  EXPECT_EQ(readFile(out / "first"), first);
}

// The sets are listed rather than discovered, so that a lost set fails instead of vanishing.
INSTANTIATE_TEST_SUITE_P(Sets, Golden,
                         ::testing::Values("text", "binary", "records", "multi", "empty", "long",
                                           "blocks"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

}  // namespace
}  // namespace vorn::test
