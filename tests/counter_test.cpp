// Counter and its state table: the 244 rows against the counting scale they are built from, the
// numbering of the states, the draw rule at its boundaries and the order of draws from the shared
// random source.
#include "model/counter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "model/random.h"

namespace vorn {
namespace {

constexpr uint32_t kMax = 4294967295u;
constexpr int kStates = 244;
using Pair = std::pair<int, int>;  // (n0, n1)

Pair pairOf(int s) { return {stateTable[s].n0, stateTable[s].n1}; }

// The counting scale written out value by value: grow(n), decay(n) and threshold(n).
struct ScaleEntry {
  int grow, decay;
  uint32_t threshold;
};
const std::map<int, ScaleEntry>& scale() {
  static const std::map<int, ScaleEntry> s = {
      {0, {1, 0, kMax}},
      {1, {2, 1, kMax}},
      {2, {3, 2, kMax}},
      {3, {4, 2, kMax}},
      {4, {5, 3, kMax}},
      {5, {6, 3, kMax}},
      {6, {7, 4, kMax}},
      {7, {8, 4, kMax}},
      {8, {9, 5, kMax}},
      {9, {10, 5, kMax}},
      {10, {12, 6, 2147483647u}},
      {12, {14, 7, 2147483647u}},
      {14, {16, 8, 2147483647u}},
      {16, {20, 9, 1073741823u}},
      {20, {24, 10, 1073741823u}},
      {24, {28, 12, 1073741823u}},
      {28, {32, 14, 1073741823u}},
      {32, {48, 16, 268435455u}},
      {48, {64, 24, 268435455u}},
      {64, {96, 32, 134217727u}},
      {96, {128, 48, 134217727u}},
      {128, {256, 64, 33554431u}},
      {256, {512, 128, 16777215u}},
      {512, {512, 256, 0u}},
  };
  return s;
}

std::map<Pair, int> numbers() {
  std::map<Pair, int> m;
  for (int s = 0; s < kStates; ++s) m[pairOf(s)] = s;
  return m;
}

TEST(StateTable, SampleRowsAreExact) {
  struct Row {
    int state, n0, n1, next0, next0Inc, next1, next1Inc;
    uint32_t threshold0, threshold1;
  };
  const Row rows[] = {
      {0, 0, 0, 0, 2, 0, 1, kMax, kMax},
      {1, 0, 1, 1, 4, 1, 3, kMax, kMax},
      {2, 1, 0, 2, 5, 2, 4, kMax, kMax},
      {45, 0, 9, 15, 22, 45, 94, kMax, kMax},
      {93, 9, 8, 87, 115, 80, 85, kMax, kMax},
      {94, 0, 10, 21, 29, 94, 98, kMax, 2147483647u},
      {95, 10, 0, 95, 101, 27, 34, 2147483647u, kMax},
      {137, 16, 3, 135, 149, 78, 84, 1073741823u, kMax},
      {176, 0, 32, 118, 124, 176, 190, kMax, 268435455u},
      {230, 0, 256, 220, 222, 230, 238, kMax, 16777215u},
      {238, 0, 512, 230, 232, 238, 238, kMax, 0u},
      {239, 512, 0, 239, 239, 231, 233, 0u, kMax},
      {243, 512, 2, 243, 243, 235, 237, 0u, kMax},
  };
  for (const Row& w : rows) {
    const StateRow& r = stateTable[w.state];
    SCOPED_TRACE(w.state);
    EXPECT_EQ(r.n0, w.n0);
    EXPECT_EQ(r.n1, w.n1);
    EXPECT_EQ(r.next0, w.next0);
    EXPECT_EQ(r.next0Inc, w.next0Inc);
    EXPECT_EQ(r.next1, w.next1);
    EXPECT_EQ(r.next1Inc, w.next1Inc);
    EXPECT_EQ(r.threshold0, w.threshold0);
    EXPECT_EQ(r.threshold1, w.threshold1);
  }
}

TEST(StateTable, OneSidedStatesOfTheLargeCounts) {
  struct Case {
    int c, zeroOnesState, zeroZerosState;  // numbers of (0, c) and (c, 0)
  };
  const Case cases[] = {{10, 94, 95},    {12, 98, 101},  {14, 106, 111}, {16, 118, 123},
                        {20, 138, 141},  {24, 154, 157}, {28, 164, 167}, {32, 176, 177},
                        {48, 190, 191},  {64, 200, 201}, {96, 212, 213}, {128, 220, 221},
                        {256, 230, 231}, {512, 238, 239}};
  for (const Case& c : cases) {
    EXPECT_EQ(pairOf(c.zeroOnesState), Pair(0, c.c)) << c.c;
    EXPECT_EQ(pairOf(c.zeroZerosState), Pair(c.c, 0)) << c.c;
  }
}

TEST(StateTable, TwoGroupsHoldExactlyTheListedPairsInOrder) {
  std::vector<Pair> small;
  for (int a = 0; a <= 9; ++a)
    for (int b = 0; b <= 9; ++b) small.push_back({a, b});
  const std::set<Pair> missing = {{6, 8}, {8, 6}, {7, 8}, {8, 7}, {8, 8}, {9, 9}};
  std::erase_if(small, [&](const Pair& p) { return missing.count(p) > 0; });

  const std::pair<int, int> ranges[] = {{10, 5}, {12, 6},  {14, 4},  {16, 7}, {20, 4},
                                        {24, 5}, {28, 3},  {32, 6},  {48, 4}, {64, 5},
                                        {96, 3}, {128, 4}, {256, 3}, {512, 2}};
  std::vector<Pair> large;
  for (auto [c, kMaxOther] : ranges)
    for (int k = 0; k <= kMaxOther; ++k) {
      large.push_back({c, k});
      large.push_back({k, c});
    }

  // Within each group: ascending total count, then ascending n0.
  auto order = [](const Pair& a, const Pair& b) {
    return std::make_pair(a.first + a.second, a.first) <
           std::make_pair(b.first + b.second, b.first);
  };
  std::sort(small.begin(), small.end(), order);
  std::sort(large.begin(), large.end(), order);
  ASSERT_EQ(small.size(), 94u);
  ASSERT_EQ(large.size(), 150u);
  for (int s = 0; s < 94; ++s) EXPECT_EQ(pairOf(s), small[s]) << "state " << s;
  for (int s = 94; s < kStates; ++s) EXPECT_EQ(pairOf(s), large[s - 94]) << "state " << s;
}

TEST(StateTable, EveryRowFollowsTheCountingScale) {
  const auto number = numbers();
  ASSERT_EQ(number.size(), static_cast<std::size_t>(kStates)) << "pairs must be distinct";
  auto num = [&](int n0, int n1) {
    const auto it = number.find({n0, n1});
    return it == number.end() ? -1 : it->second;
  };
  for (int s = 0; s < kStates; ++s) {
    const StateRow& r = stateTable[s];
    SCOPED_TRACE(s);
    ASSERT_TRUE(scale().count(r.n0) && scale().count(r.n1));
    const ScaleEntry& e0 = scale().at(r.n0);
    const ScaleEntry& e1 = scale().at(r.n1);
    EXPECT_EQ(r.next0, num(r.n0, e1.decay));
    EXPECT_EQ(r.next0Inc, num(e0.grow, e1.decay));
    EXPECT_EQ(r.next1, num(e0.decay, r.n1));
    EXPECT_EQ(r.next1Inc, num(e0.decay, e1.grow));
    EXPECT_EQ(r.threshold0, e0.threshold);
    EXPECT_EQ(r.threshold1, e1.threshold);
  }
}

TEST(StateTable, Invariants) {
  for (int s = 0; s < kStates; ++s) {
    const StateRow& r = stateTable[s];
    SCOPED_TRACE(s);
    EXPECT_FALSE(r.n0 >= 10 && r.n1 >= 10);
    if (s < 94) {
      EXPECT_TRUE(r.n0 <= 9 && r.n1 <= 9);
      EXPECT_EQ(r.threshold0, kMax);
      EXPECT_EQ(r.threshold1, kMax);
    } else {
      EXPECT_TRUE(r.threshold0 < kMax || r.threshold1 < kMax);
    }
    if (s != 0) {
      EXPECT_NE(r.next0, 0);
      EXPECT_NE(r.next0Inc, 0);
      EXPECT_NE(r.next1, 0);
      EXPECT_NE(r.next1Inc, 0);
    }
  }
}

Counter inState(int s) {
  Counter c{};
  c.state = static_cast<uint8_t>(s);
  return c;
}

// Updates a Counter in state `s` with bit y, the draw (if any) returning `value`; gives the new
// state and the number of draws taken.
std::pair<int, int> step(int s, int y, uint32_t value) {
  Counter c = inState(s);
  int draws = 0;
  c.update(y, [&] {
    ++draws;
    return value;
  });
  return {c.state, draws};
}

TEST(Counter, NewCounterIsEmpty) {
  const Counter c{};
  EXPECT_EQ(c.checksum, 0);
  EXPECT_EQ(c.state, 0);
  EXPECT_EQ(c.n0(), 0);
  EXPECT_EQ(c.n1(), 0);
  EXPECT_EQ(c.priority(), 0);
  const Counter d(200);
  EXPECT_EQ(d.checksum, 200);
  EXPECT_EQ(d.state, 0);
}

TEST(Counter, EdgeTransitions) {
  struct Case {
    int state, y;
    uint32_t draw;
    int next, draws;
  };
  const Case cases[] = {
      {0, 1, 0, 1, 0},              // (0,0) -> (0,1), no draw
      {0, 0, kMax, 2, 0},           // (0,0) -> (1,0), no draw whatever the source would give
      {45, 1, kMax, 94, 0},         // (0,9) -> (0,10) without a draw
      {93, 0, kMax, 115, 0},        // the last small state still grows unconditionally
      {94, 1, 2147483646u, 98, 1},  // (0,10) -> (0,12) below the threshold
      {94, 1, 2147483647u, 94, 1},  // at the threshold: stays
      {94, 1, kMax, 94, 1},
      {94, 0, 0, 29, 1},  // (0,10) -> (1,6)
      {94, 0, kMax - 1, 29, 1},
      {94, 0, kMax, 21, 1},  // exactly all ones: (0,6)
      {238, 1, 0, 238, 1},   // (0,512) cannot grow but still draws
      {238, 1, kMax, 238, 1},
      {238, 0, 0, 232, 1},  // -> (1,256)
      {238, 0, kMax - 1, 232, 1},
      {238, 0, kMax, 230, 1},  // -> (0,256)
      {141, 1, 0, 97, 1},      // (20,0) -> (10,1)
      {141, 1, kMax - 1, 97, 1},
      {141, 1, kMax, 95, 1},          // -> (10,0)
      {141, 0, 1073741822u, 157, 1},  // (20,0) -> (24,0)
      {141, 0, 1073741823u, 141, 1},
      {239, 0, 0, 239, 1},  // (512,0) stays on a 0 bit
  };
  for (const Case& c : cases) {
    const auto [next, draws] = step(c.state, c.y, c.draw);
    EXPECT_EQ(next, c.next) << "state " << c.state << " bit " << c.y << " draw " << c.draw;
    EXPECT_EQ(draws, c.draws) << "state " << c.state << " bit " << c.y;
  }
}

TEST(Counter, DrawRuleAtEveryThreshold) {
  for (int s = 0; s < kStates; ++s) {
    const StateRow& r = stateTable[s];
    for (int y = 0; y < 2; ++y) {
      SCOPED_TRACE(testing::Message() << "state " << s << " bit " << y);
      const int inc = y ? r.next1Inc : r.next0Inc;
      const int plain = y ? r.next1 : r.next0;
      const uint32_t t = y ? r.threshold1 : r.threshold0;
      if (s < 94) {
        EXPECT_EQ(step(s, y, 0), std::make_pair(inc, 0));
        EXPECT_EQ(step(s, y, kMax), std::make_pair(inc, 0));
        continue;
      }
      // Exactly one draw, unsigned comparison "draw < threshold".
      if (t > 0) {
        EXPECT_EQ(step(s, y, t - 1), std::make_pair(inc, 1));
      }
      EXPECT_EQ(step(s, y, t), std::make_pair(plain, 1));
      EXPECT_EQ(step(s, y, kMax), std::make_pair(plain, 1));
      if (t == 0) {
        EXPECT_EQ(step(s, y, 0), std::make_pair(plain, 1));
      }
    }
  }
}

TEST(Counter, NoUpdateLeavesANonZeroStateForZero) {
  for (int s = 1; s < kStates; ++s)
    for (int y = 0; y < 2; ++y)
      for (uint32_t draw : {0u, 1u << 31, kMax}) EXPECT_NE(step(s, y, draw).first, 0) << s;
}

TEST(Counter, SourceIsDrawnOncePerHighStateUpdateInCallOrder) {
  Random source, reference;
  // A mix of small and high states. Each Counter sees long runs of one bit value with an
  // occasional opposite bit, so most of them climb into and stay in the drawing states while some
  // fall back below 94 now and then.
  std::vector<Counter> counters = {inState(94), inState(10), inState(141), inState(238),
                                   inState(45), inState(95), inState(0),   inState(243)};
  int expectedDraws = 0;
  for (int round = 0; round < 300; ++round) {
    for (std::size_t k = 0; k < counters.size(); ++k) {
      const int y = static_cast<int>(((round + k) % 16 != 0) ^ (k & 1));
      Counter& c = counters[k];
      const StateRow& r = stateTable[c.state];
      int expected = y ? r.next1Inc : r.next0Inc;
      if (c.state >= 94) {
        ++expectedDraws;
        const uint32_t x = reference.next();
        if (!(x < (y ? r.threshold1 : r.threshold0))) expected = y ? r.next1 : r.next0;
      }
      c.update(y, source);
      ASSERT_EQ(c.state, expected) << "round " << round << " counter " << k;
    }
  }
  EXPECT_GT(expectedDraws, 1000);
  // Both sources are at the same point: no draw more or less than counted.
  EXPECT_EQ(source.next(), reference.next());
}

TEST(Counter, UpdateFromASourceFollowsTheDrawRuleInEveryState) {
  // The plain update, its portable form (on a source of its own) and the update with a given draw
  // agree when the given draw is the word the plain update's source produces next, in every state
  // and for both bits.
  Random source, reference, own;
  for (int round = 0; round < 20; ++round)
    for (int s = 0; s < kStates; ++s)
      for (int y = 0; y < 2; ++y) {
        Counter plain = inState(s), given = inState(s), portable = inState(s);
        plain.update(y, source);
        given.update(y, [&] { return reference.next(); });
        {
          Random::Batch draws(own);
          portable.updatePortable(stepTables[y], draws);
        }
        ASSERT_EQ(plain.state, given.state) << "state " << s << " bit " << y;
        ASSERT_EQ(portable.state, given.state) << "state " << s << " bit " << y;
      }
  const uint32_t next = reference.next();
  EXPECT_EQ(source.next(), next);
  EXPECT_EQ(own.next(), next);
}

TEST(Counter, SmallStatesDrawNothing) {
  Random source, reference;
  std::vector<Counter> counters(20, Counter{});
  for (int round = 0; round < 500; ++round)
    for (std::size_t k = 0; k < counters.size(); ++k) {
      counters[k].update(static_cast<int>((round + k) & 1), source);  // alternating bits stay small
      ASSERT_LT(counters[k].state, 94);
    }
  EXPECT_EQ(source.next(), reference.next());
}

}  // namespace
}  // namespace vorn
