// CyclicModel: when a record length is adopted, renewed, replaced and dropped, which Counters the
// column selects, and the weights of the evidence.
#include "model/cyclic_model.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/random.h"

namespace vorn {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes repeat(const Bytes& record, int times) {
  Bytes out;
  for (int k = 0; k < times; ++k) out.insert(out.end(), record.begin(), record.end());
  return out;
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Feeds the bits of `bytes`, most significant first, calling `after` after each bit.
void feed(
    CyclicModel& m, const Bytes& bytes, const std::function<void()>& after = [] {}) {
  for (uint8_t b : bytes)
    for (int k = 7; k >= 0; --k) {
      m.update((b >> k) & 1);
      after();
    }
}

std::pair<int, int> evidence(const CyclicModel& m) {
  int n0 = 0, n1 = 0;
  m.predict(n0, n1);
  return {n0, n1};
}

// The Counters selected for the next bit belong to its column and window.
void expectCountersOfColumn(const CyclicModel& m) {
  const uint32_t h =
      static_cast<uint32_t>(m.column) * 3u + static_cast<uint32_t>(m.window) * 876546821u;
  const std::ptrdiff_t slot = m.cp[0] - &m.ht.slot(0);
  const std::ptrdiff_t first = h & 0x7FFF;
  EXPECT_GE(slot, first);
  EXPECT_LE(slot, first + 2);
  EXPECT_EQ(m.cp[0]->checksum, h >> 24);
  EXPECT_EQ(m.cp[1], &m.columnCounters[static_cast<uint32_t>(m.column) & 2047]);
}

class CyclicModelTest : public testing::Test {
 protected:
  void SetUp() override { m = std::make_unique<CyclicModel>(random); }
  Random random;
  std::unique_ptr<CyclicModel> m;
};

TEST_F(CyclicModelTest, RecordRepeatedFromTheStartIsAdoptedAfterFourRecords) {
  struct Case {
    Bytes record;
    int cycle;
  };
  const Case cases[] = {
      {text("ab"), 16}, {text("abc"), 24}, {text("0123456789"), 80}, {{0x01, 0x02, 0x03}, 24}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cycle);
    Random source;
    auto model = std::make_unique<CyclicModel>(source);
    const int adoption = 4 * c.cycle;
    feed(*model, repeat(c.record, 8), [&] {
      const CyclicModel& x = *model;
      if (x.time < adoption) {
        ASSERT_EQ(x.cycle, 0) << "bit " << x.time;
        ASSERT_EQ(x.column, 0);
        ASSERT_EQ(evidence(x), std::make_pair(0, 0));
      } else if (x.time == adoption) {
        EXPECT_EQ(x.cycle, c.cycle);
        EXPECT_EQ(x.column, 0);
        EXPECT_EQ(x.lifetime, adoption);
      } else {
        ASSERT_EQ(x.cycle, c.cycle) << "bit " << x.time;
        ASSERT_EQ(x.column, x.time % c.cycle) << "bit " << x.time;
        ASSERT_GT(x.lifetime, 0);
      }
      expectCountersOfColumn(x);
    });
    EXPECT_EQ(model->time, 8 * 8 * static_cast<int>(c.record.size()));
  }
}

TEST_F(CyclicModelTest, OneRepeatedByteValueNeverAdoptsACycle) {
  for (int value : {0x00, 0x55, 0xFF, 0x61, 0x80, 0x0F, 0xA5}) {
    SCOPED_TRACE(value);
    Random source;
    auto model = std::make_unique<CyclicModel>(source);
    feed(*model, Bytes(5000, static_cast<uint8_t>(value)), [&] {
      ASSERT_EQ(model->cycle, 0) << "bit " << model->time;
      ASSERT_EQ(model->column, 0);
    });
    // The Counters of column 0 learned every bit all the same, but add nothing without a cycle.
    EXPECT_GT(model->columnCounters[0].n0() + model->columnCounters[0].n1(), 0);
    EXPECT_EQ(evidence(*model), std::make_pair(0, 0));
  }
}

TEST_F(CyclicModelTest, AscendingBytesThreeTimesAdoptNoCycle) {
  Bytes all(256);
  for (int k = 0; k < 256; ++k) all[k] = static_cast<uint8_t>(k);
  feed(*m, repeat(all, 3), [&] { ASSERT_EQ(m->cycle, 0) << "bit " << m->time; });
}

TEST_F(CyclicModelTest, CycleExpiresWhenItsLifetimeRunsOut) {
  feed(*m, repeat(text("abc"), 20));
  ASSERT_EQ(m->cycle, 24);
  // The pattern ending each record has recurred 20 times at distance 24.
  ASSERT_EQ(m->lifetime, 20 * 24);
  // Zero bytes renew nothing (their one pattern recurs every bit): the cycle stays in force for
  // exactly the lifetime left.
  const int lifetime = m->lifetime;
  for (int k = 1; k < lifetime; ++k) {
    m->update(0);
    ASSERT_EQ(m->cycle, 24) << k;
    ASSERT_EQ(m->lifetime, lifetime - k);
    ASSERT_EQ(m->column, m->time % 24);
  }
  EXPECT_NE(evidence(*m), std::make_pair(0, 0));
  m->update(0);
  EXPECT_EQ(m->cycle, 0);
  EXPECT_EQ(m->lifetime, 0);
  EXPECT_EQ(evidence(*m), std::make_pair(0, 0));
  m->update(0);
  EXPECT_EQ(m->column, 0);
}

TEST_F(CyclicModelTest, NewCycleRePhasesTheColumn) {
  // Five 3-byte records, then 2-byte records: the cycle 16 takes over once its evidence exceeds
  // what is left of the cycle 24, and the column jumps to time mod 16 at once.
  feed(*m, repeat(text("abc"), 5));
  ASSERT_EQ(m->cycle, 24);
  int switches = 0;
  int columnBefore = 0;
  feed(*m, repeat(text("de"), 20), [&] {
    if (m->cycle == 16 && switches == 0) {
      ++switches;
      EXPECT_EQ(m->column, m->time % 16);
      EXPECT_NE(m->column, (columnBefore + 1) % 24) << "the data must tell re-phasing apart";
      EXPECT_EQ(m->lifetime, 4 * 16);
    }
    columnBefore = m->column;
  });
  EXPECT_EQ(switches, 1);
  EXPECT_EQ(m->cycle, 16);
  EXPECT_EQ(m->column, m->time % 16);
}

TEST_F(CyclicModelTest, RenewalRaisesTheLifetimeAndLeavesTheColumnAlone) {
  feed(*m, repeat(text("abc"), 4));
  ASSERT_EQ(m->cycle, 24);
  ASSERT_EQ(m->lifetime, 96);
  // Shift the column off phase: a renewal of the same cycle must not re-phase it.
  m->column = 5;
  int renewals = 0;
  feed(*m, repeat(text("abc"), 2), [&] {
    const int expectedColumn = (5 + m->time - 96) % 24;
    ASSERT_EQ(m->cycle, 24);
    ASSERT_EQ(m->column, expectedColumn) << "bit " << m->time;
    if (m->time == 120 || m->time == 144) {
      ++renewals;
      EXPECT_EQ(m->lifetime, m->time);  // count 5 and 6 times the gap 24
    }
  });
  EXPECT_EQ(renewals, 2);
}

TEST_F(CyclicModelTest, LongRecordsShareColumnCounters) {
  // 299 zero bytes and one 0x5A: a record of 2400 bits, whose columns from 2048 on select the
  // column Counters of column - 2048, while the hashed context keeps the full column.
  Bytes record(300, 0);
  record[299] = 0x5A;
  feed(*m, repeat(record, 4));
  ASSERT_EQ(m->cycle, 2400);
  ASSERT_EQ(m->column, 0);
  int wide = 0;
  feed(*m, record, [&] {
    ASSERT_EQ(m->cycle, 2400);
    if (m->column >= 2048) {
      ++wide;
      ASSERT_EQ(m->cp[1], &m->columnCounters[m->column - 2048]);
    }
    expectCountersOfColumn(*m);
  });
  EXPECT_EQ(wide, 2400 - 2048);
}

TEST_F(CyclicModelTest, EvidenceWeights) {
  feed(*m, repeat(text("abc"), 5));
  ASSERT_EQ(m->cycle, 24);
  ASSERT_NE(static_cast<void*>(m->cp[0]), static_cast<void*>(m->cp[1]));
  const uint8_t s0 = m->cp[0]->state, s1 = m->cp[1]->state;
  m->cp[0]->state = 1;  // (0, 1)
  m->cp[1]->state = 2;  // (1, 0)
  EXPECT_EQ(evidence(*m), std::make_pair(4, 16));
  m->cp[0]->state = s0;
  m->cp[1]->state = s1;
  const auto first = evidence(*m);
  EXPECT_EQ(evidence(*m), first);
  EXPECT_GT(first.first + first.second, 0);
}

}  // namespace
}  // namespace vorn
