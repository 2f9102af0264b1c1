// NonstationaryPPM: the byte state and context hashes at the start of a run, the Counters each
// order selects, the sharing of one slot by several orders, and the weights of the evidence.
#include "model/nonstationary_ppm.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "model/random.h"
#include "test_util.h"

namespace vorn {
namespace {

void feedByte(NonstationaryPPM& m, int byte) {
  for (int k = 7; k >= 0; --k) m.update((byte >> k) & 1);
}

std::ptrdiff_t slotOf(const NonstationaryPPM& m, const Counter* c) { return c - &m.ht.slot(0); }

class NonstationaryPPMTest : public testing::Test {
 protected:
  void SetUp() override { m = std::make_unique<NonstationaryPPM>(random); }
  Random random;
  std::unique_ptr<NonstationaryPPM> m;
};

TEST_F(NonstationaryPPMTest, FreshModelAddsNothing) {
  int n0 = 5, n1 = 7;
  m->predict(n0, n1);
  EXPECT_EQ(n0, 5);
  EXPECT_EQ(n1, 7);
  for (const Counter* p : m->cp) EXPECT_EQ(p, &m->t0[0]);
  EXPECT_EQ(m->c0, 1);
  EXPECT_EQ(m->c1, 0);
  EXPECT_EQ(m->c0mod53(), 1u);
}

TEST_F(NonstationaryPPMTest, FirstBitMovesTheOneStartCounterNineTimesWithoutDrawing) {
  struct Case {
    int y, state, n0, n1;
  };
  for (const Case c : {Case{1, 45, 0, 9}, Case{0, 54, 9, 0}}) {
    Random source;
    auto fresh = std::make_unique<NonstationaryPPM>(source);
    fresh->update(c.y);
    EXPECT_EQ(fresh->t0[0].state, c.state) << "bit " << c.y;
    EXPECT_EQ(fresh->t0[0].n0(), c.n0);
    EXPECT_EQ(fresh->t0[0].n1(), c.n1);
    EXPECT_EQ(fresh->cp[0], &fresh->t0[2 + c.y]);
    EXPECT_EQ(source.next(), Random().next()) << "no draw";
  }
}

TEST_F(NonstationaryPPMTest, C0AndC0Mod53AlongAByte) {
  struct Step {
    int y, c0;
    uint32_t c0mod53;
  };
  const Step steps[] = {{1, 3, 3},    {1, 7, 7},    {0, 14, 14}, {1, 29, 29}, {0, 58, 5},
                        {1, 117, 11}, {1, 235, 23}, {1, 1, 1}};  // the byte 0xD7 completes
  for (const Step& s : steps) {
    m->update(s.y);
    SCOPED_TRACE(testing::Message() << "c0 " << s.c0);
    EXPECT_EQ(m->c0, s.c0);
    EXPECT_EQ(m->c0mod53(), s.c0mod53);
    EXPECT_EQ(m->cp[0], &m->t0[m->c0]);
    EXPECT_EQ(m->cp[1], &m->t1[m->c1 * 256 + m->c0]);
    // Order 2 sits in the probe window of hash[2] + c0mod53, under the checksum that includes c0.
    const uint32_t h = m->hash[2] + m->c0mod53() + (static_cast<uint32_t>(m->c0) << 24);
    const std::ptrdiff_t first = h & 0xFFFFFF;
    EXPECT_GE(slotOf(*m, m->cp[2]), first);
    EXPECT_LE(slotOf(*m, m->cp[2]), first + 2);
    EXPECT_EQ(m->cp[2]->checksum, h >> 24);
  }
  EXPECT_EQ(m->c1, 0xD7);
}

TEST_F(NonstationaryPPMTest, C0Mod53StaysC0Modulo53) {
  uint32_t s = 12345;
  for (int k = 0; k < 4000; ++k) {
    s = s * 1103515245u + 12345u;
    m->update(static_cast<int>(s >> 31));
    ASSERT_EQ(m->c0mod53(), static_cast<uint32_t>(m->c0 % 53)) << k;
    ASSERT_GE(m->c0, 1);
    ASSERT_LE(m->c0, 255);
  }
}

TEST_F(NonstationaryPPMTest, StateAfterTheFirstByte) {
  feedByte(*m, 0x61);
  EXPECT_EQ(m->c1, 97);
  EXPECT_EQ(m->c0, 1);
  EXPECT_EQ(m->c0mod53(), 1u);
  EXPECT_EQ(m->hash[0], 0u);
  for (int i = 1; i < 9; ++i) EXPECT_EQ(m->hash[i], 751896245u) << i;  // 0x2CD106B5
  EXPECT_EQ(m->cp[0], &m->t0[1]);
  EXPECT_EQ(m->cp[1], &m->t1[24833]);
  // ht.get(768673462): index 13698742, checksum 45, shared by orders 2 to 8.
  for (int i = 2; i < 9; ++i) {
    EXPECT_EQ(slotOf(*m, m->cp[i]), 13698742) << i;
    EXPECT_EQ(m->cp[i]->checksum, 45) << i;
  }
}

TEST_F(NonstationaryPPMTest, HashesAfterTwoBytes) {
  feedByte(*m, 0x61);
  feedByte(*m, 0x62);
  EXPECT_EQ(m->c1, 0x62);
  EXPECT_EQ(m->hash[0], 0u);
  EXPECT_EQ(m->hash[1], 1739557002u);
  for (int i = 2; i < 9; ++i) EXPECT_EQ(m->hash[i], 3639693859u) << i;
}

TEST_F(NonstationaryPPMTest, OrdersSharingASlotMoveItOncePerOrder) {
  feedByte(*m, 0x61);
  Counter* shared = m->cp[2];
  m->update(0);
  // Orders 2 to 8 each moved it with a 0 bit: (7, 0).
  EXPECT_EQ(shared->n0(), 7);
  EXPECT_EQ(shared->n1(), 0);
  EXPECT_EQ(shared->checksum, 45);
  // Orders 0 and 1 moved their own Counters once.
  EXPECT_EQ(m->t0[1].n0(), 1);
  EXPECT_EQ(m->t1[24833].n0(), 1);
}

TEST_F(NonstationaryPPMTest, ChecksumWrapsModulo256) {
  // The lookup sum hash[i] + c0mod53 + c0 * 2^24 is taken modulo 2^32: a top byte of 0xFE plus
  // c0 = 2 after a 0 bit gives checksum 0 and the index of the low 24 bits.
  m->hash[2] = 0xFE000010u;
  m->update(0);
  EXPECT_EQ(slotOf(*m, m->cp[2]), 0x12);
  EXPECT_EQ(m->cp[2]->checksum, 0);
}

// A byte's lookups near the table's end: the sum hash[i] + c0mod53 + c0 * 2^24 wraps its index
// to the table's start and carries into the checksum, which a lookup formed from a per-byte base
// (the byte's index plus c0mod53, its top byte plus c0) would miss. Each case sets the seven hashed
// orders at a byte start and codes every byte value from there; a plain table beside the model,
// given the exact sums in the same order and the model's Counter states after every update, must
// return the very slots the model selected.
TEST_F(NonstationaryPPMTest, LookupsNearTheTableEndAreTheExactSums) {
  using Table = Hashtable<Counter, 24, 3>;
  constexpr uint32_t kMask = Table::kIndexMask;
  // Index mask - 52: the last run of 53 that fits; mask - 51 crosses at c0 mod 53 = 52 only; the
  // others cross early or at once, one with the top byte wrapping to 0 as well. Each is given to
  // one order, the others lying far from the end; the last case gives one to all seven.
  const uint32_t ends[] = {0x12000000u | (kMask - 52),
                           0x34000000u | (kMask - 51),
                           0x56FFFFF0u,
                           0xFFFFFFFFu,
                           0xAB000000u | kMask,
                           0xFFFFFFE0u};
  std::vector<std::array<uint32_t, 7>> cases;
  for (std::size_t k = 0; k < std::size(ends); ++k) {
    std::array<uint32_t, 7> hashes;
    for (uint32_t i = 0; i < 7; ++i) hashes[i] = 0x01000100u * (i + 1) + 0x00123400u;
    hashes[k % 7] = ends[k];
    cases.push_back(hashes);
  }
  cases.push_back(
      {0xFFFFFFE0u, 0xFFFFFFE0u, 0xFFFFFFE0u, 0xFFFFFFE0u, 0xFFFFFFE0u, 0xFFFFFFE0u, 0xFFFFFFE0u});
  for (const auto& hashes : cases) {
    Random source;
    auto model = std::make_unique<NonstationaryPPM>(source);
    auto ref = std::make_unique<Table>();
    uint32_t refSlot[9] = {};
    auto check = [&](int byte, int bit) {
      const uint32_t partial = model->c0mod53() + (static_cast<uint32_t>(model->c0) << 24);
      for (int i = 2; i < 9; ++i) {
        Counter& r = ref->get(model->hash[i] + partial);
        refSlot[i] = static_cast<uint32_t>(&r - &ref->slot(0));
        ASSERT_EQ(slotOf(*model, model->cp[i]), static_cast<std::ptrdiff_t>(refSlot[i]))
            << "byte " << byte << " bit " << bit << " order " << i;
      }
      // Checked after all seven: an order may take over the slot a lower one has just claimed.
      for (int i = 2; i < 9; ++i)
        ASSERT_EQ(model->cp[i]->checksum, ref->slot(refSlot[i]).checksum) << "order " << i;
    };
    for (int byte = 0; byte < 256; ++byte) {
      for (int i = 2; i < 9; ++i) model->hash[i] = hashes[i - 2];
      model->select();
      check(byte, 7);
      for (int k = 7; k >= 0 && !HasFatalFailure(); --k) {
        // update, in its parts, with the Counters' moves copied to the plain table.
        const int y = (byte >> k) & 1;
        updateCounters(model->cp, NonstationaryPPM::kOrders, y, source);
        for (int i = 2; i < 9; ++i) ref->slot(refSlot[i]).state = model->ht.slot(refSlot[i]).state;
        model->advance(y);
        model->select();
        if (k > 0) check(byte, k - 1);
      }
      if (HasFatalFailure()) return;
    }
  }
}

TEST_F(NonstationaryPPMTest, EvidenceIsWeightedByOrderPlusOneSquared) {
  for (char c : std::string("abcdefgh")) feedByte(*m, c);
  const std::set<const Counter*> distinct(std::begin(m->cp), std::end(m->cp));
  ASSERT_EQ(distinct.size(), 9u) << "eight distinct bytes give nine distinct contexts";
  for (Counter* p : m->cp) p->state = 0;
  for (int i = 0; i < 9; ++i) {
    m->cp[i]->state = 1;  // (0, 1)
    int n0 = 0, n1 = 0;
    m->predict(n0, n1);
    EXPECT_EQ(n0, 0) << i;
    EXPECT_EQ(n1, (i + 1) * (i + 1)) << i;
    m->cp[i]->state = 2;  // (1, 0)
    n0 = n1 = 0;
    m->predict(n0, n1);
    EXPECT_EQ(n0, (i + 1) * (i + 1)) << i;
    EXPECT_EQ(n1, 0) << i;
    m->cp[i]->state = 0;
  }
  // All nine at (512, 0): the largest contribution, 285 * 512.
  for (Counter* p : m->cp) p->state = 239;
  int n0 = 1, n1 = 1;
  m->predict(n0, n1);
  EXPECT_EQ(n0, 1 + 145920);
  EXPECT_EQ(n1, 1);
}

TEST_F(NonstationaryPPMTest, PredictIsRepeatable) {
  for (char c : std::string("abracadabra abracadabra")) feedByte(*m, c);
  for (int k = 7; k >= 3; --k) m->update(('a' >> k) & 1);
  test::expectPredictRepeatable(*m);
}

}  // namespace
}  // namespace vorn
