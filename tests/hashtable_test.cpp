// Hashtable: which slot a lookup returns (claim, match, replacement), which bits of the hash it
// uses, and what a reset writes. The slot chosen decides which Counter is read and updated, so
// every case is checked by slot number.
#include "model/hashtable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "model/counter.h"
#include "model/random.h"

namespace vorn {
namespace {

using Small = Hashtable<Counter, 15, 3>;
using Word = Hashtable<Counter, 22, 3>;
using Large = Hashtable<Counter, 24, 3>;

template <class Table>
std::ptrdiff_t slotNumber(const Table& t, const Counter& c) {
  return &c - &t.slot(0);
}

// Occupies slot i with checksum chk and state s, as an earlier lookup and updates would have.
template <class Table>
void occupy(Table& t, uint32_t i, uint8_t chk, uint8_t s) {
  t.slot(i).checksum = chk;
  t.slot(i).state = s;
}

template <class Table>
void expectFreshClaims() {
  auto t = std::make_unique<Table>();
  constexpr uint32_t last = Table::kIndexMask;
  for (uint32_t h : {0u, 1u, 0xAB000005u, 0xFF000000u | last, 0x12345678u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(testing::Message() << std::hex << h);
    Counter& c = t->get(h);
    EXPECT_EQ(slotNumber(*t, c), static_cast<std::ptrdiff_t>(h & last));
    EXPECT_EQ(c.checksum, h >> 24);
    EXPECT_EQ(c.state, 0);
  }
}

TEST(Hashtable, FreshTableClaimsTheIndexSlot) {
  expectFreshClaims<Small>();
  expectFreshClaims<Word>();
  expectFreshClaims<Large>();
  auto t = std::make_unique<Small>();
  Counter& c = t->get(0);
  EXPECT_EQ(&c, &t->slot(0));
  EXPECT_EQ(c.checksum, 0);
}

TEST(Hashtable, RepeatedLookupWithoutUpdateClaimsTheSameSlotAgain) {
  auto t = std::make_unique<Word>();
  const uint32_t h = 0x5C012345u;
  Counter& a = t->get(h);
  Counter& b = t->get(h);
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(b.checksum, 0x5C);
  EXPECT_EQ(b.state, 0);
  // Once updated, the slot is found again with what it learned.
  Random source;
  b.update(1, source);
  Counter& c = t->get(h);
  EXPECT_EQ(&c, &a);
  EXPECT_EQ(c.state, 1);
}

TEST(Hashtable, HashesSharingAnIndexFillTheWindowInOrder) {
  auto t = std::make_unique<Word>();
  const uint32_t index = 777;
  Random source;
  for (uint32_t k = 0; k < 3; ++k) {
    Counter& c = t->get(((0x10u + k) << 24) | index);
    EXPECT_EQ(slotNumber(*t, c), index + k);
    c.update(0, source);
  }
  // Each is found again in its own slot.
  for (uint32_t k = 0; k < 3; ++k)
    EXPECT_EQ(slotNumber(*t, t->get(((0x10u + k) << 24) | index)), index + k);
}

TEST(Hashtable, MatchingChecksumIsReturnedUnchanged) {
  auto t = std::make_unique<Small>();
  const uint32_t index = 100;
  occupy(*t, index, 0x01, 2);
  occupy(*t, index + 1, 0x02, 50);
  occupy(*t, index + 2, 0x03, 200);
  Counter& c = t->get(0x03000000u | index);  // lowest priority is elsewhere, but chk 3 matches
  EXPECT_EQ(slotNumber(*t, c), index + 2);
  EXPECT_EQ(c.state, 200);
  EXPECT_EQ(t->slot(index).state, 2);
}

TEST(Hashtable, FullWindowResetsTheLowestStateNearestTheIndex) {
  struct Case {
    uint8_t states[3];
    int replaced;
  };
  const Case cases[] = {
      {{5, 3, 7}, 1}, {{3, 5, 7}, 0}, {{7, 5, 3}, 2},     {{3, 3, 7}, 0},
      {{7, 3, 3}, 1}, {{4, 4, 4}, 0}, {{243, 94, 93}, 2}, {{1, 2, 1}, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message()
                 << int(k.states[0]) << "," << int(k.states[1]) << "," << int(k.states[2]));
    auto t = std::make_unique<Small>();
    const uint32_t index = 4242;
    for (uint32_t j = 0; j < 3; ++j)
      occupy(*t, index + j, static_cast<uint8_t>(0x20 + j), k.states[j]);
    Counter& c = t->get(0x99000000u | index);
    EXPECT_EQ(slotNumber(*t, c), index + k.replaced);
    EXPECT_EQ(c.checksum, 0x99);
    EXPECT_EQ(c.state, 0);  // whatever the slot had learned is gone
    for (int j = 0; j < 3; ++j) {
      if (j == k.replaced) continue;
      EXPECT_EQ(t->slot(index + j).checksum, 0x20 + j);
      EXPECT_EQ(t->slot(index + j).state, k.states[j]);
    }
  }
}

TEST(Hashtable, EmptySlotEndsTheSearchBeforeALaterMatch) {
  auto t = std::make_unique<Word>();
  const uint32_t index = 31337;
  occupy(*t, index, 0x40, 9);
  occupy(*t, index + 2, 0x41, 17);  // index + 1 stays empty
  Counter& c = t->get(0x41000000u | index);
  EXPECT_EQ(slotNumber(*t, c), index + 1);
  EXPECT_EQ(c.checksum, 0x41);
  EXPECT_EQ(t->slot(index + 2).state, 17);
  // An empty slot of the window also ends it when it holds a leftover checksum: only the state
  // tells an empty slot.
  auto u = std::make_unique<Word>();
  occupy(*u, index, 0x40, 0);
  occupy(*u, index + 1, 0x41, 17);
  EXPECT_EQ(slotNumber(*u, u->get(0x41000000u | index)), index);
  EXPECT_EQ(u->slot(index).checksum, 0x41);
}

TEST(Hashtable, WindowAtTheLastIndexRunsIntoTheExtraSlots) {
  auto t = std::make_unique<Small>();
  const uint32_t last = Small::kIndexMask;
  occupy(*t, last, 0x01, 5);
  occupy(*t, last + 1, 0x02, 3);
  occupy(*t, last + 2, 0x03, 4);
  EXPECT_EQ(slotNumber(*t, t->get(0x07000000u | last)), last + 1);
  EXPECT_EQ(t->slot(0).state, 0);  // no wrap to the start of the table
  EXPECT_EQ(Small::kSlots, (1u << 15) + 3);
}

// clearWindows empties exactly the slots that lookups of its run of hashes can write: every index
// of the run with its probe window, the run wrapping within the 2^N indexes (its windows still
// reach into the extra slots). Every slot is occupied first; the ones left must be all others.
TEST(Hashtable, ClearWindowsEmptiesTheSlotsTheRunCanWrite) {
  struct Case {
    uint32_t h, offsets;
    uint32_t firstCleared, endCleared;  // [first, end) emptied; with a wrap also [0, wrapEnd)
    uint32_t wrapEnd;
  };
  // The last window, of index n - 1, ends at slot n + 1; slot n + 2 is never written.
  const uint32_t n = Small::kIndexMask + 1;
  const Case cases[] = {
      {0x7F000000u | 100, 53, 100, 155, 0},  // the top bits take no part
      {n - 55, 53, n - 55, n, 0},            // the last index of the run is n - 3
      {n - 53, 53, n - 53, n + 2, 0},        // ends at the last index
      {n - 10, 53, n - 10, n + 2, 43 + 2},   // wraps: indexes 0..42 too
      {0xFFFFFFFFu, 1, n - 1, n + 2, 0},
  };
  auto t = std::make_unique<Small>();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.h << " +" << std::dec << c.offsets);
    for (uint32_t i = 0; i < Small::kSlots; ++i) occupy(*t, i, 0x55, 9);
    t->clearWindows(c.h, c.offsets);
    uint32_t wrong = 0;
    for (uint32_t i = 0; i < Small::kSlots; ++i) {
      const bool cleared = (i >= c.firstCleared && i < c.endCleared) || i < c.wrapEnd;
      wrong += (t->slot(i).state == 0 && t->slot(i).checksum == 0) != cleared;
    }
    EXPECT_EQ(wrong, 0u);
  }
}

// The probe decides on the whole window at once; this checks it against the rule written slot by
// slot (first empty slot claimed, else first matching checksum, else the lowest state nearest the
// index reset) over many windows drawn from few checksums and states, so that empty slots, leftover
// checksums, matches behind empty slots and ties all occur, at the last index as well.
template <bool kBranchFree>
void expectSlotBySlotRule() {
  auto t = std::make_unique<Small>();
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  for (int trial = 0; trial < 20000; ++trial) {
    const uint32_t index = trial % 7 == 0 ? Small::kIndexMask : next() & Small::kIndexMask;
    uint8_t chks[4], states[4];
    for (int j = 0; j < 4; ++j) {
      chks[j] = static_cast<uint8_t>(next() % 3);
      states[j] = static_cast<uint8_t>(next() % 4 == 0 ? 0 : next() % 3 + 1);
      if (index + j < Small::kSlots) occupy(*t, index + j, chks[j], states[j]);
    }
    const auto chk = static_cast<uint8_t>(next() % 3);
    int expected = -1;
    for (int j = 0; j < 3 && expected < 0; ++j)
      if (states[j] == 0 || chks[j] == chk) expected = j;
    const bool reset = expected < 0;
    if (reset) {
      expected = 0;
      for (int j = 1; j < 3; ++j)
        if (states[j] < states[expected]) expected = j;
    }
    SCOPED_TRACE(testing::Message() << "trial " << trial);
    Counter& c = t->template get<kBranchFree>((uint32_t{chk} << 24) | index);
    ASSERT_EQ(slotNumber(*t, c), static_cast<std::ptrdiff_t>(index + expected));
    for (int j = 0; j < 3; ++j) {
      const Counter& s = t->slot(index + j);
      const bool chosen = j == expected;
      EXPECT_EQ(s.checksum, chosen ? chk : chks[j]);
      EXPECT_EQ(s.state, chosen && (reset || states[j] == 0) ? 0 : states[j]);
    }
  }
}

// Both forms of the lookup, with a branch on replacement and without, follow the rule.
TEST(Hashtable, WindowDecisionAgreesWithTheSlotBySlotRule) {
  expectSlotBySlotRule<false>();
  expectSlotBySlotRule<true>();
}

template <class Table>
void expectMiddleBitsIgnored(uint32_t middleBits) {
  auto t = std::make_unique<Table>();
  const uint32_t h = 0xC3000000u | 0x1234u;
  Counter& a = t->get(h);
  Random source;
  a.update(1, source);
  a.update(1, source);
  Counter& b = t->get(h | middleBits);
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(b.state, 3);  // (0, 2): found, not reset
}

TEST(Hashtable, BitsBetweenIndexAndChecksumTakeNoPart) {
  expectMiddleBitsIgnored<Word>(0x00C00000u);   // bits 22 and 23
  expectMiddleBitsIgnored<Small>(0x00FF8000u);  // bits 15 to 23
}

TEST(Hashtable, ChecksumIsTheTopByte) {
  // For N = 24 the index and checksum together are the whole hash: a different top byte at the
  // same index is a different context.
  auto t = std::make_unique<Large>();
  Counter& a = t->get(0x01ABCDEFu);
  Random source;
  a.update(0, source);
  Counter& b = t->get(0x02ABCDEFu);
  EXPECT_EQ(slotNumber(*t, b), 0xABCDEF + 1);
  EXPECT_EQ(b.checksum, 0x02);
  EXPECT_EQ(a.checksum, 0x01);
}

}  // namespace
}  // namespace vorn
