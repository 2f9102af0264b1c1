// The near-copy finder: which stored entries it turns into coded ones for entries built from random
// bytes (a shared prefix, a shared suffix, a changed middle, too little shared, copies, a twin out
// of reach), the same findings however the bytes are cut into chunks, and a block archive that
// codes a pair of near copies and stores an unrelated file.
#include "app/near_copies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace vorn {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr std::size_t kKiB = 1024;

using test::randomBytes;

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

Bytes slice(const Bytes& b, std::size_t from, std::size_t to) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(to));
}

// `pattern` over and over, n bytes.
Bytes run(const Bytes& pattern, std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = pattern[i % pattern.size()];
  return b;
}

struct Entry {
  Bytes bytes;
  Storage storage = Storage::kStored;
  std::size_t copyOf = 0;
};

std::vector<int64_t> sizesOf(const std::vector<Entry>& entries) {
  std::vector<int64_t> sizes;
  for (const Entry& e : entries) sizes.push_back(static_cast<int64_t>(e.bytes.size()));
  return sizes;
}

// The entries fed to one finder in header order, in chunks of `chunk` bytes, as packing's survey
// feeds them.
void feed(NearCopyFinder& finder, const std::vector<Entry>& entries, std::size_t chunk) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Bytes& b = entries[i].bytes;
    if (b.empty()) continue;
    finder.begin(i);
    for (std::size_t at = 0; at < b.size(); at += chunk)
      finder.add(b.data() + at, std::min(chunk, b.size() - at));
  }
}

std::vector<std::size_t> flips(const std::vector<Entry>& entries, uint64_t blockSize,
                               std::size_t chunk = 65536) {
  NearCopyFinder finder(sizesOf(entries));
  feed(finder, entries, chunk);
  std::vector<EntryInfo> info(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    info[i].storage = entries[i].storage;
    info[i].copyOf = entries[i].copyOf;
  }
  return finder.storedToCode(info, blockSize);
}

TEST(NearCopies, StoredEntriesCodedWithTheirTwins) {
  const Bytes a = randomBytes(64 * kKiB, 1);
  const Bytes fresh = randomBytes(64 * kKiB, 2);
  const Bytes big = randomBytes(512 * kKiB, 3);
  Bytes middle = a;
  std::copy_n(fresh.begin(), 4 * kKiB, middle.begin() + 30 * kKiB);
  using S = Storage;
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::vector<std::size_t> coded;  // the stored entries the finder turns into coded ones
    uint64_t blockSize = kDefaultBlockSize;
  };
  const Case cases[] = {
      {"a shared prefix",
       {{a}, {join({slice(a, 0, 60 * kKiB), slice(fresh, 0, 4 * kKiB)})}},
       {0, 1}},
      // The suffix stands 4 KiB further on in the second entry: anchors are found by content.
      {"a shared suffix",
       {{a}, {join({slice(fresh, 0, 8 * kKiB), slice(a, 4 * kKiB, a.size())})}},
       {0, 1}},
      {"a changed middle", {{a}, {middle}}, {0, 1}},
      {"unrelated random bytes", {{a}, {fresh}}, {}},
      {"a twin after unrelated entries", {{a}, {fresh}, {big, S::kCoded}, {middle}}, {0, 3}},
      // Shares of the later entry: a quarter is enough, a sixteenth is not.
      {"a quarter shared",
       {{a}, {join({slice(a, 0, 16 * kKiB), slice(fresh, 0, 48 * kKiB)})}},
       {0, 1}},
      {"a sixteenth shared",
       {{a}, {join({slice(fresh, 0, 60 * kKiB), slice(a, 0, 4 * kKiB)})}},
       {}},
      // All of a small coded entry is in a big stored one, but coding all that buys too little.
      {"a small coded entry inside a big stored one",
       {{big}, {slice(big, 0, 16 * kKiB), S::kCoded}},
       {}},
      {"a small stored entry inside a big coded one",
       {{big, S::kCoded}, {join({slice(big, 100 * kKiB, 116 * kKiB), slice(fresh, 0, kKiB)})}},
       {1}},
      {"a stored near copy of a coded entry", {{a, S::kCoded}, {middle}}, {1}},
      {"a coded near copy of a stored entry", {{a}, {middle, S::kCoded}}, {0}},
      {"near copies both coded", {{a, S::kCoded}, {middle, S::kCoded}}, {}},
      // An exact copy adds nothing to the coded run; a near copy after it is the original's twin.
      {"an exact copy", {{a}, {a, S::kCopy, 0}}, {}},
      {"a near copy after an exact copy", {{fresh}, {a}, {a, S::kCopy, 1}, {middle}}, {1, 3}},
      // With 64 KiB blocks the twin is out of reach behind 128 KiB of coded bytes; the coded run
      // counts, not the stored bytes between.
      {"a twin out of reach",
       {{a}, {slice(big, 0, 128 * kKiB), S::kCoded}, {middle}},
       {},
       64 * kKiB},
      {"a twin within reach, stored entries between",
       {{a}, {slice(big, 0, 128 * kKiB)}, {middle}},
       {0, 2},
       64 * kKiB},
  };
  for (const Case& c : cases) EXPECT_EQ(flips(c.entries, c.blockSize), c.coded) << c.name;
}

// A stretch repeated within each of two entries is met once per entry: the repeats of an anchor
// within an entry do not count, so a long run both entries hold (padding, a fill pattern) makes no
// twins of them, however long it is.
TEST(NearCopies, RepeatsWithinAnEntryCountOnce) {
  const Bytes pattern = randomBytes(300, 4);
  // The pattern must hold anchors for the test to mean anything, and a few only, so that one of
  // each shared by the two entries is well under an eighth of an entry's anchors (about 128 in
  // its 16 KiB of random bytes).
  const Bytes once = run(pattern, 4 * kKiB);
  NearCopyFinder alone({static_cast<int64_t>(once.size())});
  alone.begin(0);
  alone.add(once.data(), once.size());
  ASSERT_GE(alone.seen(0).anchors, 1u);
  ASSERT_LE(alone.seen(0).anchors, 8u);

  const std::vector<Entry> entries = {
      {join({randomBytes(16 * kKiB, 5), run(pattern, 112 * kKiB)})},
      {join({randomBytes(16 * kKiB, 6), run(pattern, 112 * kKiB)})}};
  NearCopyFinder finder(sizesOf(entries));
  feed(finder, entries, 65536);
  EXPECT_EQ(finder.seen(1).twins[0].shared, alone.seen(0).anchors);
  EXPECT_EQ(flips(entries, kDefaultBlockSize), std::vector<std::size_t>{});
}

// The first kNearWindow - 1 bytes of an entry make no anchor: a hash of fewer bytes than the
// window would stand for what all entries of a kind begin with (a format's magic and header).
// Entries alike in their first 63 bytes only share no anchor, whichever those bytes are.
TEST(NearCopies, ACommonBeginningMakesNoTwins) {
  std::vector<Entry> entries;
  for (uint64_t seed = 0; seed < 16; ++seed) {
    const Bytes header = randomBytes(kNearWindow - 1, 100 + seed / 2);
    entries.push_back({join({header, randomBytes(2 * kKiB, 200 + seed)})});
  }
  NearCopyFinder finder(sizesOf(entries));
  feed(finder, entries, 65536);
  for (std::size_t i = 0; i < entries.size(); ++i)
    EXPECT_EQ(finder.seen(i).twins[0].entry, 0u) << "entry " << i;
}

TEST(NearCopies, FindingsDoNotDependOnTheChunks) {
  const Bytes a = randomBytes(100 * kKiB, 7);
  Bytes b = a;
  std::copy_n(randomBytes(kKiB, 8).begin(), kKiB, b.begin() + 50 * kKiB);
  const std::vector<Entry> entries = {{a},
                                      {randomBytes(3 * kKiB, 9)},
                                      {b},
                                      {{}, Storage::kNone},
                                      {slice(a, 10, 70 * kKiB)},
                                      {slice(a, 5, 100), Storage::kCoded}};
  NearCopyFinder whole(sizesOf(entries));
  feed(whole, entries, 200 * kKiB);
  // 1 takes every byte on its own, 63 and 64 end a chunk with the window not yet full and just
  // full, 65 and 4099 cut anchors' windows at every offset.
  for (const std::size_t chunk : {1, 63, 64, 65, 4099}) {
    NearCopyFinder cut(sizesOf(entries));
    feed(cut, entries, chunk);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const NearCopyFinder::Seen& x = whole.seen(i);
      const NearCopyFinder::Seen& y = cut.seen(i);
      EXPECT_EQ(x.anchors, y.anchors) << "chunk " << chunk << ", entry " << i;
      for (std::size_t k = 0; k < NearCopyFinder::kTwins; ++k) {
        EXPECT_EQ(x.twins[k].entry, y.twins[k].entry) << "chunk " << chunk << ", entry " << i;
        EXPECT_EQ(x.twins[k].shared, y.twins[k].shared) << "chunk " << chunk << ", entry " << i;
      }
    }
  }
  // The findings themselves: the changed copy and the slice are twins of the first entry.
  EXPECT_EQ(flips(entries, kDefaultBlockSize), (std::vector<std::size_t>{0, 2, 4}));
}

// Packing takes the finder's word: the twins are coded, the pair costs about one of them, the
// unrelated file is stored, and the archive tests sound.
TEST(NearCopies, BlockArchiveCodesTwinsAndStoresTheRest) {
  const Bytes a = randomBytes(64 * kKiB, 10);
  Bytes b = a;
  std::copy_n(randomBytes(16, 11).begin(), 16, b.end() - 16);
  test::TempDir dir;
  test::writeFile(dir / "twin1", a);
  test::writeFile(dir / "twin2", b);
  test::writeFile(dir / "other", randomBytes(64 * kKiB, 12));
  const std::string archive = dir / "x.vorn";
  const test::RunResult packed =
      test::runVorn(dir.path(), {"-T1", archive, "twin1", "twin2", "other"});
  ASSERT_EQ(packed.exitCode, 0) << packed.output << packed.errors;

  // The header's entry lines (ended by CR LF): size, mode, storage, date, time, name.
  const Bytes bytes = test::readFile(archive);
  std::istringstream header(std::string(bytes.begin(), bytes.begin() + 400));
  std::string line;
  std::getline(header, line);
  ASSERT_EQ(line, "VORN3\r");
  std::getline(header, line);
  std::string storage;
  for (int k = 0; k < 3 && std::getline(header, line); ++k) {
    std::istringstream fields(line);
    std::string size, mode, s;
    fields >> size >> mode >> s;
    storage += s;
  }
  EXPECT_EQ(storage, "ccs");
  // The second twin codes in a few bytes against the first; stored, it would add 64 KiB.
  EXPECT_LT(bytes.size(), 2 * a.size() + 8 * kKiB);
  EXPECT_EQ(test::runVorn(dir.path(), {"-t", archive}).exitCode, 0);
}

}  // namespace
}  // namespace vorn
