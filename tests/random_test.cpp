// The random source: its seeded, warmed-up sequence and the ring's wrap. The generator's words are
// part of the coded format, so the sequence is checked word for word against a plain ring of 55
// words stepped one word at a time.
#include "model/random.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vorn {
namespace {

// The generator in its plainest form: a ring of 55 words, one XOR per step with the word 24
// places behind the step's position.
struct RingGenerator {
  uint32_t words[55];
  int index = 0;

  RingGenerator() {
    for (int k = 0; k < 55; ++k) words[k] = static_cast<uint32_t>(k) * 314159265u;
    for (int k = 0; k < 10000; ++k) next();
  }
  uint32_t next() {
    if (++index == 55) index = 0;
    words[index] ^= words[(index + 31) % 55];
    return words[index];
  }
};

TEST(Random, FirstDrawsAfterWarmUp) {
  Random r;
  EXPECT_EQ(r.index(), 45);  // 10000 warm-up steps, 10000 mod 55
  const uint32_t expected[] = {1141859008u, 3872808829u, 3529891634u, 524346960u};
  for (int k = 0; k < 4; ++k) {
    const uint32_t x = r.next();
    EXPECT_EQ(x, expected[k]) << "draw " << k;
    EXPECT_EQ(r.index(), (46 + k) % 55) << "draw " << k;
  }
}

TEST(Random, SequenceAndIndexFollowTheRing) {
  // Long enough to cross the ring's wrap many times and any internal batching of the words.
  Random r;
  RingGenerator ring;
  ASSERT_EQ(r.index(), ring.index);
  for (int n = 0; n < 20000; ++n) {
    ASSERT_EQ(r.next(), ring.next()) << "draw " << n;
    ASSERT_EQ(r.index(), ring.index) << "draw " << n;
  }
}

TEST(Random, BatchesFollowTheRingAcrossBlocks) {
  // Batches of 0 to kLookahead steps, some drawing and some not, end at every offset of the
  // generator's blocks, including past the end of one, where the next block must take over.
  Random r;
  RingGenerator ring;
  uint32_t pattern = 0x9E3779B9u;
  for (int batch = 0; batch < 6000; ++batch) {
    Random::Batch draws(r);
    for (int k = 0; k < batch % (Random::kLookahead + 1); ++k) {
      pattern = pattern * 1664525u + 1013904223u;
      const int taken = (pattern >> 28) != 0;  // mostly drawing, as Counters in high states do
      if (taken) {
        ASSERT_EQ(draws.peek(), ring.next()) << "batch " << batch << " step " << k;
      }
      draws.advance(taken);
    }
  }
  EXPECT_EQ(r.index(), ring.index);
  for (int n = 0; n < 100; ++n) ASSERT_EQ(r.next(), ring.next()) << "draw " << n;
}

TEST(Random, StepAtIndex54WrapsToWord0AndCombinesItWithWord31) {
  RingGenerator ring;
  Random r;
  while (ring.index != 54) {
    ring.next();
    r.next();
  }
  const uint32_t expected = ring.words[0] ^ ring.words[31];
  ASSERT_EQ(ring.next(), expected);
  EXPECT_EQ(ring.index, 0);
  EXPECT_EQ(r.next(), expected);
  EXPECT_EQ(r.index(), 0);
}

TEST(Random, ProducedSequenceSatisfiesTheLaggedRecurrence) {
  // x(n) = x(n - 55) XOR x(n - 24), checked on the produced words alone.
  Random r;
  std::vector<uint32_t> x(5000);
  for (auto& v : x) v = r.next();
  for (std::size_t n = 55; n < x.size(); ++n) ASSERT_EQ(x[n], x[n - 55] ^ x[n - 24]) << n;
}

TEST(Random, FreshInstancesAgreeAndReassignmentRestarts) {
  Random a;
  for (int k = 0; k < 100; ++k) a.next();
  a = Random();
  Random b;
  for (int k = 0; k < 3000; ++k) ASSERT_EQ(a.next(), b.next()) << k;
}

}  // namespace
}  // namespace vorn
