// Probability refinement: learnt corrections of the Predictor's probability.
//
// For every context row (the bits of the current byte with two coarse classes of second opinion)
// and every bucket of the input probability, a cell learns how often a 0 really followed. The coder
// is given three parts learnt probability to one part input. The selected cell adapts at 1/16 for
// its first 8 uses, slowing to 1/128; its two neighbours on each side decay at half their rate
// when it is selected and gain half as much on a 0.
//
// The tables are process-wide (2 MiB, static storage) and are filled by every Encoder
// construction. The bucket rule, the cell arithmetic and the neighbour rule are part of the coded
// format. The fourth bucket rule adds 16, so buckets 12..19 and 44..51 are never selected; they
// exist and are touched as neighbours.
#pragma once

#include <cstdint>

namespace vorn {

struct RefineCell {
  int32_t value;       // 4096 * 2^shift * (share of 0 bits) in the steady state
  uint8_t shift;       // adaptation rate: each use removes value >> shift
  uint8_t limit;       // largest shift
  uint16_t countdown;  // uses as the selected cell until shift grows
};
static_assert(sizeof(RefineCell) == 8);

inline constexpr int kRefineRows = 4096;
inline constexpr int kRefineBuckets = 64;

extern RefineCell refineTable[kRefineRows][kRefineBuckets];
extern uint8_t bucketTable[256];

// Fills both tables afresh.
void initRefinement();

// Selects the cell for (row, bucket of p), applies the decay of this use to it and its
// neighbours, and returns the refined probability of a 0, 1..65535. REQUIRES: p in 1..65535,
// row in 16..4095.
int refine(int p, int row);

// The cell selected by the last refine and its neighbours learn the bit y.
void refineUpdate(int y);

// The coarse strength of a pair of evidence counts, 0 (strong for 1) to 3 (strong for 0).
inline int refineClass(int m0, int m1) { return (3 * m0 > m1) + (m0 > m1) + (3 * m1 < m0); }

}  // namespace vorn
