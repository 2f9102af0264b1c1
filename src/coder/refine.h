// Probability refinement: learnt corrections of the Predictor's probability.
//
// For every context row (the bits of the current byte with two coarse classes of second opinion)
// and every bucket of the input probability, a cell learns how often a 0 really followed. The coder
// is given three parts learnt probability to one part input. The selected cell adapts at 1/16 for
// its first 8 uses, slowing to 1/128; its two neighbours on each side decay at half their rate
// when it is selected and gain half as much on a 0.
//
// Each Encoder owns its table of cells (a Refinement, 2 MiB, allocated with the models' memory)
// and starts it afresh at construction and restart; the bucket and column tables are constants.
// The bucket rule, the cell arithmetic and the neighbour rule are part of the coded format. The
// fourth bucket rule adds 16, so buckets 12..19 and 44..51 are never selected; of those, 12, 13,
// 18, 19, 44, 45, 50 and 51 are touched as neighbours, and 14..17 and 46..49 are never touched at
// all, so they keep their starting cells for good and take no room in a row.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "model/allocate.h"
#include "model/arch.h"

#if VORN_X86_64
#include <emmintrin.h>
#endif

namespace vorn {

// The largest shift, the same for every cell; a cell's shift stops growing there.
inline constexpr int kRefineShiftLimit = 7;

// A cell's rate: the fields that change only when the cell is used as the selected cell, and
// then together, in one step of refineSteps.
struct RefineRate {
  // 2^(19 - shift), kept with the shift: ((value >> 4) * neighbourRate) >> 16 is
  // value >> (shift + 1), the decay of a use as a neighbour, which makes it one 16-bit
  // multiplication of the high half, done for two cells at once (see decayNeighbourPair).
  uint16_t neighbourRate;
  uint8_t shift;  // adaptation rate: each use removes value >> shift
  // Uses as the selected cell, counted up to kRefineSettledUses. The shift grows after the 8th,
  // the 56th and the 152nd, so this stands for the countdown to the next growth (see
  // refineCountdown) and, with refineSteps, makes the step of a use one table read.
  uint8_t uses;
};

struct RefineCell {
  int32_t value;  // 4096 * 2^shift * (share of 0 bits) in the steady state; 0 <= value < 2^20
  RefineRate rate;
};
static_assert(sizeof(RefineCell) == 8);

// The uses after which the shift has reached the limit and nothing but the value changes.
inline constexpr int kRefineSettledUses = 152;

constexpr RefineRate refineRate(int shift, int uses) {
  return RefineRate{static_cast<uint16_t>(1u << (19 - shift)), static_cast<uint8_t>(shift),
                    static_cast<uint8_t>(uses)};
}

// The countdown to the next growth of the shift: 8 uses at shift 4, then 3 << (old shift) at
// each growth, 192 for good at the limit.
constexpr int refineCountdown(const RefineRate& rate) {
  return rate.uses < 8     ? 8 - rate.uses
         : rate.uses < 56  ? 56 - rate.uses
         : rate.uses < 152 ? 152 - rate.uses
                           : 192;
}

// A cell with the given value, shift and countdown; the countdown must be one that the shift
// has (1..8 at shift 4, 1..48 at 5, 1..96 at 6, 192 at 7).
constexpr RefineCell refineCell(int32_t value, int shift, int countdown) {
  const int uses = shift == 4   ? 8 - countdown
                   : shift == 5 ? 56 - countdown
                   : shift == 6 ? 152 - countdown
                                : kRefineSettledUses;
  return RefineCell{value, refineRate(shift, uses)};
}

// The step of one use as the selected cell, indexed by the uses before it: the rate after it,
// and 1 where the shift grows, by which the value is then shifted left (doubled, keeping the
// probability it stands for).
struct RefineStep {
  RefineRate next;
  uint32_t growth;
};
inline constexpr auto refineSteps = [] {
  struct Steps {
    RefineStep at[kRefineSettledUses + 1];
  } steps{};
  for (int uses = 0; uses <= kRefineSettledUses; ++uses) {
    const int after = std::min(uses + 1, kRefineSettledUses);
    const int shift = 4 + (after >= 8) + (after >= 56) + (after >= 152);
    const int before = 4 + (uses >= 8) + (uses >= 56) + (uses >= 152);
    steps.at[uses] = RefineStep{refineRate(shift, after), static_cast<uint32_t>(shift - before)};
  }
  return steps;
}();
static_assert(refineSteps.at[kRefineSettledUses].next.shift == kRefineShiftLimit);

inline constexpr int kRefineRows = 4096;
inline constexpr int kRefineBuckets = 64;

// A row is 64 cells, 512 bytes, so that its address is the row number shifted. The 56 buckets
// that are ever touched lie in three runs, each at its own offset: 0..13 in columns 2..15, 18..45
// in 16..43, 50..63 in 44..57. A selected bucket's neighbours are then the columns within two of
// its own in every run (buckets 13 and 18 meet at columns 15 and 16, and 45 and 50 at 43 and
// 44, but no selected bucket reaches across a meeting); columns 0, 1, 58 and 59 stand in for the
// neighbours beyond the ends of the scale, which do not exist: buckets near 0 and 63
// (probabilities near certainty) are common, so a test per neighbour on whether it exists would
// cost on every bit. What is done to those columns is never read; 60..63 are unused.
inline constexpr int kRefineColumns = 64;
inline constexpr int kRefineUntouched = -1;
constexpr int refineColumn(int bucket) {
  if (bucket < 14) return bucket + 2;
  if (bucket < 18) return kRefineUntouched;
  if (bucket < 46) return bucket - 2;
  if (bucket < 50) return kRefineUntouched;
  return bucket - 6;
}
// The bucket of an input probability p is bucketTable[p >> 8]. The entries 0..3 have a bucket
// each, 4..7 two to a bucket (4, 5), 8..31 four (6..11), 32..127 eight (20..31); the upper half
// mirrors the lower, entry 255 - i in bucket 63 - b.
inline constexpr std::array<uint8_t, 256> bucketTable = [] {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    int b;
    if (i < 4)
      b = i;
    else if (i < 8)
      b = (i >> 1) + 2;
    else if (i < 32)
      b = (i >> 2) + 4;
    else if (i < 128)
      b = (i >> 3) + 16;
    else
      b = 63 - t[255 - i];
    t[i] = static_cast<uint8_t>(b);
  }
  return t;
}();
// The column of bucketTable[i], for i = 0..255: what refine reads. Constants, in read-only memory,
// so that coders on any number of threads read them without sharing a line anyone writes.
alignas(64) inline constexpr std::array<uint8_t, 256> columnTable = [] {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(refineColumn(bucketTable[i]));
  return t;
}();

// Whether a cell of a row shows the row not yet filled.
inline bool refineRowEmpty(const RefineCell& cell) { return cell.rate.shift == 0; }

// The cell chosen by refine(), which the refineUpdate() that follows it needs again, kept by the
// caller (in registers, on the thread that codes).
struct RefineChoice {
  RefineCell* cells;
  int column;
};

// The table of cells of one coder, kRefineRows rows of kRefineColumns, and what it takes to start
// it afresh. An Encoder owns one, so that Encoders on different threads refine each as a lone one
// does. While packing runs on several threads, the coder's thread alone touches it, reading the
// table's address on every bit: so it sits on cache lines of its own, apart from the statistics
// that the caller's thread writes beside it in the Encoder.
class alignas(64) Refinement {
 public:
  // 2 MiB of zero bytes, placed like the models' large tables (see ZeroedArray): on a 2 MiB
  // boundary, and offered for a huge page when huge pages are preferred, so that its rows are
  // filled without a page fault each.
  Refinement() : cells_(std::size_t{kRefineRows} * kRefineColumns) {}
  Refinement(const Refinement&) = delete;
  Refinement& operator=(const Refinement&) = delete;

  // Back to the state of a new table: every row filled since is all zeros again, to be filled with
  // its starting cells at its next use. Costs about what filling those rows did.
  void restart();

  // Row `row`, filled first if this is its first use since construction or restart, indexed by
  // column. Rows are filled on demand because a small run uses only a few of the 4096 and filling
  // all 2 MiB would be most of its work; after the first uses of a row the test is one
  // predictable branch.
  RefineCell* row(int row) {
    RefineCell* const cells = rowCells(row);
    if (refineRowEmpty(cells[refineColumn(0)])) [[unlikely]]
      fillRow(row);
    return cells;
  }

  // Selects the cell for (row, bucket of p), applies the decay of this use to it, and returns the
  // refined probability of a 0, 1..65535; the neighbours' decay follows in refineUpdate, which
  // must come next, given the same choice. REQUIRES: p in 1..65535, row in 16..4095. Inline, like
  // refineUpdate: both run once per coded bit, and both are written with conditional moves, since
  // which way their tests go depends on the data bit by bit.
  int refine(int p, int row, RefineChoice& choice) { return refine(cells(), p, row, choice); }

  // The table's address, for a coder that reaches this Refinement through a pointer of its own to
  // keep beside it and hand to refine: read through that pointer it costs two loads on every bit
  // (as far as the compiler knows, any byte stored in between, a stream byte or a cell's rate, may
  // have changed either), kept beside it one. It never changes.
  RefineCell* cells() { return cells_.data(); }
  // refine with the table's address kept by the caller. REQUIRES: table is cells().
  int refine(RefineCell* table, int p, int row, RefineChoice& choice);

 private:
  static RefineCell* rowCells(RefineCell* cells, int row) {
    return cells + std::size_t{kRefineColumns} * row;
  }
  RefineCell* rowCells(int row) { return rowCells(cells(), row); }
  // Fills row `row` with its starting cells and records it in filled_.
  void fillRow(int row);

  // A row not yet filled is all zeros, which no filled cell is (a filled cell's shift is at least
  // 4): the table starts so, and restart clears again the rows that filled_ records.
  ZeroedArray<RefineCell> cells_;
  uint64_t filled_[kRefineRows / 64] = {};
};

inline int Refinement::refine(RefineCell* table, int p, int row, RefineChoice& choice) {
  const int column = columnTable[p >> 8];
  // The row is tested for being filled on the selected cell, which is read next anyway.
  RefineCell* const cells = rowCells(table, row);
  RefineCell& cell = cells[column];
  if (refineRowEmpty(cell)) [[unlikely]]
    fillRow(row);
  // Both shifts are by the cell's own shift, so that one count serves them: value < 2^20, so
  // value << 4 fits, and shifting it back by 4 is exact.
  const int s = cell.rate.shift;
  const int32_t value = cell.value;
  int a = (value << 4) >> s;  // value >> (s - 4)
  // The value that the cut below leaves, 65535 << (s - 4), read by the shift (4..7): a load off
  // the path to the estimate, where the shifts would be three instructions.
  static constexpr int32_t kCutValue[kRefineShiftLimit + 1] = {
      0, 0, 0, 0, 65535 << 0, 65535 << 1, 65535 << 2, 65535 << 3};
  const int32_t cut = kCutValue[s];
  int32_t next = value - (value >> s);
  // An estimate above 65535 is cut to it, and the cell's value with it; then an estimate of 0
  // reads as 1. The cut goes the rarer way often enough (a run of certain bits keeps the value
  // at its ceiling) that a branch on it would be mispredicted on about one bit in ten, and GCC
  // makes a branch of every form of the choice but masks, which cost twice the instructions: so
  // both moves come from one comparison, as conditional moves, and the floor is an addition of
  // the borrow of a - 1.
#if VORN_X86_64
  asm("cmpl %[top], %[a]\n\t"
      "cmovg %[cut], %[next]\n\t"
      "cmovg %[top], %[a]\n\t"
      "cmpl $1, %[a]\n\t"
      "adcl $0, %[a]"
      : [a] "+r"(a), [next] "+r"(next)
      : [cut] "r"(cut), [top] "r"(65535)
      : "cc");
#else
  const int32_t over = -static_cast<int32_t>(a > 65535);  // all ones when over
  next = (cut & over) | (next & ~over);
  a = (65535 & over) | (a & ~over);
  a += a == 0;
#endif
  cell.value = next;
  // The neighbours' decay of this use is applied by refineUpdate, together with their gain: they
  // take no part in the result, and nothing else touches them in between.
  choice = RefineChoice{cells, column};
  return (3 * a + p) >> 2;
}

// Two adjacent neighbour cells decay at half the rate of their own shift (the decay of the use
// in refine), then gain `gain` (the gain in lanes 0 and 2, zero in 1 and 3). The 16 bytes hold
// [value, rate] twice; only the value lanes change. value >> (shift + 1) is the high half of
// (value >> 4) * 2^(19 - shift): exact, since value >> 4 fits in 16 bits and so does the rate,
// and the high word of the shifted value, being 0, makes the product's high word 0.
#if VORN_X86_64
using NeighbourGain = __m128i;
inline NeighbourGain neighbourGainOf(int32_t gain) { return _mm_set1_epi64x(gain); }
inline void decayNeighbourPair(RefineCell* pair, NeighbourGain gain) {
  __m128i* const at = reinterpret_cast<__m128i*>(pair);
  const __m128i cells = _mm_loadu_si128(at);
  // [value >> 4, 0] twice: the other fields shifted out.
  const __m128i high = _mm_srli_epi64(_mm_slli_epi64(cells, 32), 36);
  // Each cell's rate in the low word of its value lane.
  const __m128i rate = _mm_shuffle_epi32(cells, _MM_SHUFFLE(3, 3, 1, 1));
  const __m128i decay = _mm_mulhi_epu16(high, rate);
  _mm_storeu_si128(at, _mm_add_epi32(_mm_sub_epi32(cells, decay), gain));
}
#else
using NeighbourGain = int32_t;
inline NeighbourGain neighbourGainOf(int32_t gain) { return gain; }
inline void decayNeighbourPair(RefineCell* pair, NeighbourGain gain) {
  for (int k = 0; k < 2; ++k)
    pair[k].value = pair[k].value - (pair[k].value >> (pair[k].rate.shift + 1)) + gain;
}
#endif

// The cell chosen by refine and its neighbours learn the bit y.
inline void refineUpdate(int y, RefineChoice choice) {
  RefineCell* const row = choice.cells;
  const int column = choice.column;
  RefineCell& cell = row[column];
  // A 0 adds 4096 to the cell and 2048 to its neighbours, a 1 adds nothing: written as an
  // addition of a bit-dependent amount, since a branch on the coded bit is unpredictable.
  const int32_t gain = (y ^ 1) << 12;
  const NeighbourGain neighbourGain = neighbourGainOf(gain >> 1);
  decayNeighbourPair(row + column - 2, neighbourGain);
  decayNeighbourPair(row + column + 1, neighbourGain);
  // The selected cell's use: it gains, and its rate takes one step (see refineSteps).
  const RefineStep& step = refineSteps.at[cell.rate.uses];
  cell.value = (cell.value + gain) << step.growth;
  cell.rate = step.next;
}

// The coarse strength of a pair of evidence counts, 0 (strong for 1) to 3 (strong for 0): the
// number of 3 * m0 > m1, m0 > m1 and 3 * m1 < m0 that hold. REQUIRES: 0 <= m0, m1 and
// 3 * m0, 3 * m1 < 2^31 (evidence counts are far smaller), where the comparisons read the same
// unsigned, which lets each be a comparison and an add-with-carry.
inline int refineClass(int m0, int m1) {
  const auto a = static_cast<uint32_t>(m0), b = static_cast<uint32_t>(m1);
  return (b < 3 * a) + (b < a) + (3 * b < a);
}

}  // namespace vorn
