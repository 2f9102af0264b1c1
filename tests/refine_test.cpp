// The refinement stage: the bucket table, the arithmetic of a selected cell and of its
// neighbours, the clamp and the floor, the growth of the adaptation shift, the restart of a table,
// and the class of a pair of counts.
#include "coder/refine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

namespace vorn {
namespace {

int initialValue(int bucket) { return bucket * 1024 + 512; }
bool hasCell(int bucket) { return refineColumn(bucket) != kRefineUntouched; }
bool sameCells(const std::vector<RefineCell>& a, const std::vector<RefineCell>& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](const RefineCell& x, const RefineCell& y) {
           return std::memcmp(&x, &y, sizeof x) == 0;
         });
}

// A table of cells, with the choice of the last refine kept for the update that follows it, as
// the coder keeps it.
class RefineCellUse : public testing::Test {
 protected:
  int refine(int p, int row) { return table.refine(p, row, choice); }
  void refineUpdate(int y) { vorn::refineUpdate(y, choice); }

  // The cell of a bucket that has one (all but 14..17 and 46..49, which are never touched).
  RefineCell& cellOf(int row, int bucket) { return table.row(row)[refineColumn(bucket)]; }
  // A copy of a row's cells, by bucket; the untouched buckets hold zeros.
  std::vector<RefineCell> rowCopy(int row) {
    std::vector<RefineCell> cells(kRefineBuckets);
    for (int b = 0; b < kRefineBuckets; ++b)
      if (hasCell(b)) cells[b] = cellOf(row, b);
    return cells;
  }
  // A copy of all of a row's columns.
  std::vector<RefineCell> columnsCopy(int row) {
    return std::vector<RefineCell>(table.row(row), table.row(row) + kRefineColumns);
  }

  Refinement table;
  RefineChoice choice{};
};

// The table is fixed by two facts: it never decreases, and each bucket gets the stated number of
// entries (none for 12..19 and 44..51).
TEST(RefineBuckets, TableOrderAndEntryCounts) {
  std::map<int, int> expectedCount;
  for (int b = 0; b <= 3; ++b) expectedCount[b] = 1;
  for (int b : {4, 5}) expectedCount[b] = 2;
  for (int b = 6; b <= 11; ++b) expectedCount[b] = 4;
  for (int b = 20; b <= 43; ++b) expectedCount[b] = 8;
  for (int b = 52; b <= 57; ++b) expectedCount[b] = 4;
  for (int b : {58, 59}) expectedCount[b] = 2;
  for (int b = 60; b <= 63; ++b) expectedCount[b] = 1;
  std::map<int, int> count;
  for (int i = 0; i < 256; ++i) {
    ++count[bucketTable[i]];
    if (i > 0) {
      EXPECT_GE(bucketTable[i], bucketTable[i - 1]) << "entry " << i;
    }
    EXPECT_EQ(bucketTable[i] + bucketTable[255 - i], 63) << "entry " << i;
  }
  EXPECT_EQ(count, expectedCount);
  for (int b = 12; b <= 19; ++b) EXPECT_EQ(count.count(b), 0u) << b;
  for (int b = 44; b <= 51; ++b) EXPECT_EQ(count.count(b), 0u) << b;
  const std::map<int, int> spots = {{0, 0},    {3, 3},    {4, 4},    {7, 5},    {8, 6},
                                    {31, 11},  {32, 20},  {127, 31}, {128, 32}, {223, 43},
                                    {224, 52}, {247, 57}, {248, 58}, {251, 59}, {255, 63}};
  for (const auto& [i, b] : spots) EXPECT_EQ(bucketTable[i], b) << "entry " << i;
}

TEST_F(RefineCellUse, FreshRow21AtEvenOdds) {
  for (int y : {0, 1}) {
    table.restart();
    EXPECT_EQ(refine(32768, 21), 33152);  // bucket 32, a = 33280
    const RefineCell& cell = cellOf(21, 32);
    EXPECT_EQ(cell.value, 31200);
    refineUpdate(y);
    EXPECT_EQ(cell.value, y ? 31200 : 35296);
    EXPECT_EQ(refineCountdown(cell.rate), 7);
    EXPECT_EQ(cell.rate.shift, 4);
  }
}

// The selected cell and the neighbours within two columns on each side (inside the row) change;
// nothing else does. Neighbours decay at half the rate of their own shift and gain 2048 on a 0.
TEST_F(RefineCellUse, NeighboursWithinTheRow) {
  struct Case {
    int p, bucket;
    std::set<int> neighbours;
  };
  const Case cases[] = {
      {1, 0, {1, 2}},
      {255, 0, {1, 2}},
      {256, 1, {0, 2, 3}},
      {7168, 11, {9, 10, 12, 13}},
      {8191, 11, {9, 10, 12, 13}},
      {8192, 20, {18, 19, 21, 22}},
      {32768, 32, {30, 31, 33, 34}},
      {65279, 62, {60, 61, 63}},
      {65280, 63, {61, 62}},
      {65535, 63, {61, 62}},
  };
  const int row = 1234;
  for (const Case& c : cases) {
    for (int y : {0, 1}) {
      SCOPED_TRACE("p = " + std::to_string(c.p) + ", bit " + std::to_string(y));
      table.restart();
      // Give each column its own shift, so that a neighbour's rate is seen to be its own.
      for (int b = 0; b < kRefineBuckets; ++b)
        if (hasCell(b)) cellOf(row, b) = refineCell(40000 + 101 * b, 4 + b % 4, 8);
      const std::vector<RefineCell> before = rowCopy(row), above = columnsCopy(row - 1),
                                    below = columnsCopy(row + 1);
      const RefineCell sel = before[c.bucket];
      const int a = sel.value >> (sel.rate.shift - 4);
      EXPECT_EQ(refine(c.p, row), (3 * a + c.p) >> 2);
      refineUpdate(y);
      for (int b = 0; b < kRefineBuckets; ++b) {
        if (!hasCell(b)) {
          EXPECT_FALSE(c.neighbours.count(b)) << "column " << b;
          continue;
        }
        const RefineCell& old = before[b];
        int expected = old.value;
        if (b == c.bucket)
          expected = old.value - (old.value >> old.rate.shift) + (y ? 0 : 4096);
        else if (c.neighbours.count(b))
          expected = old.value - (old.value >> (old.rate.shift + 1)) + (y ? 0 : 2048);
        EXPECT_EQ(cellOf(row, b).value, expected) << "column " << b;
        EXPECT_EQ(cellOf(row, b).rate.shift, old.rate.shift) << "column " << b;
        // The countdown runs only while the shift is below its limit of 7.
        const int countdown = old.rate.shift < 7 ? 8 - (b == c.bucket) : 192;
        EXPECT_EQ(refineCountdown(cellOf(row, b).rate), countdown) << "column " << b;
      }
      EXPECT_TRUE(sameCells(columnsCopy(row - 1), above));
      EXPECT_TRUE(sameCells(columnsCopy(row + 1), below));
    }
  }
}

// A neighbour's decay is exact for every shift over the whole range a value can take (below
// 2^20: the steady state is at most 2^19, and a padding cell's is lower still).
TEST_F(RefineCellUse, NeighbourDecayOverTheValueRange) {
  const int row = 777, p = 32768, bucket = 32;
  const int values[] = {0, 1, 31, 32, 33, 255, 256, 65535, 65536, 524287, 524288, 1048575};
  for (int shift = 4; shift <= kRefineShiftLimit; ++shift) {
    for (int y : {0, 1}) {
      table.restart();
      int i = 0;
      for (int n : {bucket - 2, bucket - 1, bucket + 1, bucket + 2})
        cellOf(row, n) = refineCell(values[i++], shift, 8);
      for (int round = 0; round < 3; ++round) {
        std::vector<RefineCell> before = rowCopy(row);
        refine(p, row);
        refineUpdate(y);
        for (int n : {bucket - 2, bucket - 1, bucket + 1, bucket + 2}) {
          const int v = before[n].value;
          EXPECT_EQ(cellOf(row, n).value, v - (v >> (shift + 1)) + (y ? 0 : 2048))
              << "shift " << shift << " value " << v;
          EXPECT_EQ(cellOf(row, n).rate.shift, shift);
          EXPECT_EQ(refineCountdown(cellOf(row, n).rate), shift < 7 ? 8 : 192);
        }
        // The next four values.
        for (int n : {bucket - 2, bucket - 1, bucket + 1, bucket + 2})
          cellOf(row, n) = refineCell(values[i++ % 12], shift, 8);
      }
    }
  }
}

TEST_F(RefineCellUse, ClampAndFloor) {
  struct Case {
    int shift, value, p;
    int refined, valueAfter;
  };
  const Case cases[] = {
      {4, 65536, 32768, 57343, 65535},    // a = 65536 is clamped and the value set back
      {4, 65535, 32768, 57343, 61440},    // the largest value that needs no clamp
      {7, 524288, 65535, 65535, 524280},  // 65536 << 3 clamps to 65535 << 3
      {7, 524287, 65535, 65535, 520192},
      {5, 200000, 1, 49151, 131070},
      {4, 0, 1, 1, 0},  // a = 0 reads as 1: (3 + p) >> 2
      {7, 7, 1, 1, 7},  // below 2^(shift - 4)
      {6, 3, 65535, 16384, 3},
      {7, 8, 100, 25, 8},  // a = 1 exactly
  };
  const int row = 2000;
  for (const Case& c : cases) {
    table.restart();
    RefineCell& cell = cellOf(row, bucketTable[c.p >> 8]);
    cell = refineCell(c.value, c.shift, 8);
    EXPECT_EQ(refine(c.p, row), c.refined) << c.shift << " " << c.value << " " << c.p;
    EXPECT_EQ(cell.value, c.valueAfter) << c.shift << " " << c.value << " " << c.p;
  }
}

// The shift grows after 8, 56 and 152 uses as the selected cell; the doubling of the value keeps
// the probability it stands for. From then on shift and countdown stay put.
TEST_F(RefineCellUse, ShiftGrowth) {
  const int row = 3000, p = 40000;
  const RefineCell& cell = cellOf(row, bucketTable[p >> 8]);
  for (int use = 1; use <= 1000; ++use) {
    SCOPED_TRACE("use " + std::to_string(use));
    const int y = use % 3 == 0;
    const int shiftBefore = cell.rate.shift;
    refine(p, row);
    const int learnt = cell.value + (y ? 0 : 4096);
    refineUpdate(y);
    if (use == 8 || use == 56 || use == 152) {
      EXPECT_EQ(cell.rate.shift, shiftBefore + 1);
      EXPECT_EQ(refineCountdown(cell.rate), 3 << shiftBefore);
      EXPECT_EQ(cell.value, 2 * learnt);
    } else {
      EXPECT_EQ(cell.rate.shift, shiftBefore);
      EXPECT_EQ(cell.value, learnt);
    }
    const int expectedShift = use < 8 ? 4 : use < 56 ? 5 : use < 152 ? 6 : 7;
    const int expectedCountdown = use < 8     ? 8 - use
                                  : use < 56  ? 48 - (use - 8)
                                  : use < 152 ? 96 - (use - 56)
                                              : 192;
    ASSERT_EQ(cell.rate.shift, expectedShift);
    ASSERT_EQ(refineCountdown(cell.rate), expectedCountdown);
    ASSERT_EQ(cell.rate.neighbourRate, 1 << (19 - expectedShift));
  }
}

// A restart leaves the table as a new one: every row used since, wherever its cells got to and
// however it was used (filled by refine or by reading it), starts from its starting cells again,
// and so do the rows of a second run after it.
TEST_F(RefineCellUse, RestartStartsTheTableAfresh) {
  const auto tableOf = [](Refinement& t) {
    std::vector<RefineCell> cells;
    for (int row = 0; row < kRefineRows; ++row)
      cells.insert(cells.end(), t.row(row), t.row(row) + kRefineColumns);
    return cells;
  };
  Refinement fresh;
  const std::vector<RefineCell> expected = tableOf(fresh);
  EXPECT_EQ(expected[21 * kRefineColumns + refineColumn(32)].value, initialValue(32));
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    cellOf(16 + run, 5) = refineCell(1, 7, 192);
    cellOf(4095 - run, 63).value = 0;
    uint32_t s = 5 + static_cast<uint32_t>(run);
    for (int k = 0; k < 3000; ++k) {
      s = s * 1103515245u + 12345u;
      refine(1 + static_cast<int>((s >> 8) % 65535), 16 + static_cast<int>((s >> 4) % 200) * 20);
      refineUpdate((s >> 30) & 1);
    }
    table.restart();
    EXPECT_TRUE(sameCells(tableOf(table), expected));
  }
}

TEST(RefineClass, FourClassesAndBoundaries) {
  struct Case {
    int m0, m1, cls;
  };
  const Case cases[] = {
      {1, 1, 1},   {500, 500, 1},                   // equal counts: no opinion
      {1, 3, 0},   {10, 30, 0},   {1, 3000001, 0},  // m1 >= 3 * m0
      {10, 29, 1}, {1, 2, 1},     {10, 10, 1},      // m0 <= m1 < 3 * m0
      {11, 10, 2}, {30, 10, 2},   {3, 1, 2},        // m1 < m0 <= 3 * m1
      {31, 10, 3}, {4, 1, 3},     {3000001, 1, 3},  // m0 > 3 * m1
  };
  for (const Case& c : cases) EXPECT_EQ(refineClass(c.m0, c.m1), c.cls) << c.m0 << " " << c.m1;
}

}  // namespace
}  // namespace vorn
