#include "coder/refine.h"

#include <sys/mman.h>

#include <cstring>
#include <initializer_list>

namespace vorn {

// Aligned to 2 MiB, its own size, so that the table can live in one huge page: filling it at every
// construction then costs one page fault instead of 512, which is most of the start-up time of a
// small run.
alignas(2 << 20) RefineCell refineTable[kRefineRows][kRefineBuckets];
uint8_t bucketTable[256];

namespace {

// The cell chosen by the last refine(), kept for the refineUpdate() that follows it.
RefineCell* selectedRow = refineTable[0];
int selectedBucket = 0;

// Neighbours decay at half the rate of their own shift.
inline void decayNeighbour(RefineCell& nb) { nb.value -= nb.value >> (nb.shift + 1); }

}  // namespace

void initRefinement() {
  static const bool advised = [] {
    ::madvise(refineTable, sizeof refineTable, MADV_HUGEPAGE);  // a hint; no harm where refused
    return true;
  }();
  (void)advised;
  // Every row starts alike: build the first, copy it to the others.
  for (int b = 0; b < kRefineBuckets; ++b) refineTable[0][b] = RefineCell{b * 1024 + 512, 4, 7, 8};
  for (int row = 1; row < kRefineRows; ++row)
    std::memcpy(refineTable[row], refineTable[0], sizeof refineTable[0]);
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
      b = 63 - bucketTable[255 - i];
    bucketTable[i] = static_cast<uint8_t>(b);
  }
  selectedRow = refineTable[0];
  selectedBucket = 0;
}

int refine(int p, int row) {
  const int bucket = bucketTable[p >> 8];
  RefineCell* cells = refineTable[row];
  RefineCell& cell = cells[bucket];
  const int s = cell.shift;
  int a = cell.value >> (s - 4);
  cell.value -= cell.value >> s;
  if (a > 65535) {
    a = 65535;
    cell.value = 65535 << (s - 4);
  }
  if (a == 0) a = 1;
  if (bucket >= 2 && bucket < kRefineBuckets - 2) {
    // All four neighbours exist: the common case, without a bounds test per neighbour.
    for (int n : {bucket - 2, bucket - 1, bucket + 1, bucket + 2}) decayNeighbour(cells[n]);
  } else {
    for (int n : {bucket - 1, bucket - 2, bucket + 1, bucket + 2})
      if (n >= 0 && n < kRefineBuckets) decayNeighbour(cells[n]);
  }
  selectedRow = cells;
  selectedBucket = bucket;
  return (3 * a + p) >> 2;
}

void refineUpdate(int y) {
  RefineCell& cell = selectedRow[selectedBucket];
  // A 0 adds 4096 to the cell and 2048 to its neighbours, a 1 adds nothing: written as an
  // addition of a bit-dependent amount, since a branch on the coded bit is unpredictable.
  const int32_t gain = (y ^ 1) << 12;
  cell.value += gain;
  if (selectedBucket >= 2 && selectedBucket < kRefineBuckets - 2) {
    for (int n : {selectedBucket - 2, selectedBucket - 1, selectedBucket + 1, selectedBucket + 2})
      selectedRow[n].value += gain >> 1;
  } else {
    for (int n : {selectedBucket - 1, selectedBucket - 2, selectedBucket + 1, selectedBucket + 2})
      if (n >= 0 && n < kRefineBuckets) selectedRow[n].value += gain >> 1;
  }
  if (cell.shift < cell.limit && --cell.countdown == 0) {
    cell.value *= 2;
    cell.countdown = static_cast<uint16_t>(3 << cell.shift);
    ++cell.shift;
  }
}

}  // namespace vorn
