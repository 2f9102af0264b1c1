// The store rule: generated inputs on both sides of each of its tests (histogram, repeats, floor),
// and the same evidence however the bytes are cut into chunks.
#include "app/store_rule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace vorn {
namespace {

using Bytes = std::vector<uint8_t>;

struct XorShift {
  uint64_t s;
  uint32_t word() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<uint32_t>(s >> 32);
  }
  uint8_t next() { return static_cast<uint8_t>(word()); }
};

Bytes randomBytes(std::size_t n, uint64_t seed) {
  XorShift r{seed};
  Bytes b(n);
  for (auto& x : b) x = r.next();
  return b;
}

// Random bytes in which every byte is, with probability `percent` in 100, a 0 instead: a flat
// histogram but for one value, and no strings.
Bytes skewedBytes(std::size_t n, unsigned percent, uint64_t seed) {
  XorShift r{seed};
  Bytes b(n);
  for (auto& x : b) x = r.word() % 100 < percent ? 0 : r.next();
  return b;
}

// Random bytes with copies of earlier stretches inside: `copies` copies of `len` bytes, spread
// evenly over the last n - distance bytes, each taken from `distance` bytes back.
Bytes withCopies(std::size_t n, std::size_t copies, std::size_t len, std::size_t distance) {
  Bytes b = randomBytes(n, 7);
  for (std::size_t k = 0; k < copies; ++k) {
    const std::size_t to = distance + (n - distance - len) * k / copies;
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(to - distance), len,
                b.begin() + static_cast<std::ptrdiff_t>(to));
  }
  return b;
}

Bytes cycle256(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

// Words of lower-case letters, spaces and line ends: what a source or a log looks like to the
// histogram.
Bytes text(std::size_t n) {
  XorShift r{11};
  Bytes b;
  while (b.size() < n) {
    const int len = 1 + r.next() % 9;
    for (int k = 0; k < len; ++k) b.push_back(static_cast<uint8_t>('a' + r.next() % 26));
    b.push_back(r.next() % 8 == 0 ? '\n' : ' ');
  }
  b.resize(n);
  return b;
}

StoreEvidence judge(const Bytes& b, std::size_t chunk, bool* store = nullptr) {
  StoreJudge j;
  for (std::size_t at = 0; at < b.size(); at += chunk)
    j.add(b.data() + at, std::min(chunk, b.size() - at));
  if (store != nullptr) *store = j.store();
  return j.evidence();
}

TEST(StoreRule, VerdictsOnBothSidesOfEachTest) {
  const std::size_t kKiB = 1024;
  struct Case {
    const char* name;
    Bytes bytes;
    bool store;
  };
  const Case cases[] = {
      {"random, 1 MiB", randomBytes(1024 * kKiB, 1), true},
      {"random, at the floor", randomBytes(kStoreFloor, 2), true},
      {"random, one byte under the floor", randomBytes(kStoreFloor - 1, 2), false},
      {"empty", {}, false},
      // 2 % extra zeros: an order-0 coder would save about 0.4 %; 5 %: about 1.7 %.
      {"random, 2 % extra zeros", skewedBytes(256 * kKiB, 2, 3), true},
      {"random, 5 % extra zeros", skewedBytes(256 * kKiB, 5, 3), false},
      // Copies of 64 bytes, 1 % of the whole, then 10 %.
      {"random, 1 % in short copies", withCopies(256 * kKiB, 41, 64, 5000), true},
      {"random, 10 % in short copies", withCopies(256 * kKiB, 410, 64, 5000), false},
      // One 128 KiB copy of what came 1 MiB before: the table still holds most of its anchors.
      {"random, a copy from 1 MiB back", withCopies(1152 * kKiB, 1, 128 * kKiB, 1024 * kKiB),
       false},
      // A flat histogram (every count equal) that is nothing but repeats.
      {"0..255 repeating", cycle256(256 * kKiB), false},
      {"text", text(256 * kKiB), false},
      {"text at the floor", text(kStoreFloor), false},
  };
  for (const Case& c : cases) {
    bool store = false;
    const StoreEvidence e = judge(c.bytes, 65536, &store);
    EXPECT_EQ(store, c.store) << c.name << ": histogram saving " << e.histogramSaving << ", "
                              << e.repeats << " of " << e.anchors << " anchors repeat";
  }
}

// Each test of the rule catches its inputs on its own: the 0..255 cycle has the flattest
// histogram there is and only the repeats tell it apart; the skewed bytes have no strings.
TEST(StoreRule, EachTestDecidesItsOwnInputs) {
  // Every count equal: entropy 8 bits a byte, and nothing to save but the cost of learning that.
  const StoreEvidence cycle = judge(cycle256(65536), 65536);
  EXPECT_NEAR(cycle.histogramSaving, -255 / 1.3862943611198906 / (8 * 65536.0), 1e-12);
  EXPECT_GT(cycle.repeatShare(), 0.9);

  // 5 % extra zeros: an entropy of 7.867 bits a byte, 1.66 % saved, within what the sample's own
  // share of zeros moves it.
  const StoreEvidence skewed = judge(skewedBytes(256 * 1024, 5, 3), 65536);
  EXPECT_NEAR(skewed.histogramSaving, 0.0166, 0.0008);
  EXPECT_LT(skewed.repeatShare(), kMaxRepeatShare / 10);

  // Random bytes save nothing within chance (a standard deviation of 16 bits over the whole entry),
  // one position in 16 is an anchor, and a 4-byte string recurs by chance at about one anchor in
  // 2000 (2^28 anchor strings, 2^17 remembered).
  const StoreEvidence random = judge(randomBytes(4 << 20, 5), 65536);
  EXPECT_NEAR(random.histogramSaving, 0, 80 / (8.0 * (4 << 20)));
  EXPECT_NEAR(static_cast<double>(random.anchors), (4 << 20) / 16.0, 4000);
  EXPECT_LT(random.repeatShare(), 0.001);
}

TEST(StoreRule, EvidenceDoesNotDependOnTheChunks) {
  const Bytes inputs[] = {randomBytes(200000, 9), withCopies(200000, 30, 100, 3000),
                          cycle256(70000), text(100000)};
  for (const Bytes& b : inputs) {
    const StoreEvidence whole = judge(b, b.size());
    // 1 and 2 take every byte through the carried window, 5 and 67 the short tail, 4096 the
    // 64-byte steps between chunk edges.
    for (const std::size_t chunk : {1, 2, 5, 67, 4096}) {
      const StoreEvidence e = judge(b, chunk);
      EXPECT_EQ(e.bytes, whole.bytes) << "chunk " << chunk;
      EXPECT_EQ(e.histogramSaving, whole.histogramSaving) << "chunk " << chunk;
      EXPECT_EQ(e.anchors, whole.anchors) << "chunk " << chunk;
      EXPECT_EQ(e.repeats, whole.repeats) << "chunk " << chunk;
    }
  }
}

}  // namespace
}  // namespace vorn
