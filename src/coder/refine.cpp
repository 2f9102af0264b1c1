#include "coder/refine.h"

#include <sys/mman.h>

#include <bit>
#include <cstring>

#include "model/allocate.h"

namespace vorn {

// Aligned to 2 MiB, its size, so that the table can live in one huge page when huge pages are
// preferred (see preferHugePages): its rows are then filled without a page fault each.
alignas(2 << 20) RefineCell refineTable[kRefineRows][kRefineColumns];
static_assert(sizeof refineTable == 2 << 20);
// On cache lines of their own: while packing runs on several threads, the coder's thread reads them
// on every bit, and a line shared with the models' data would move between the cores.
alignas(64) uint8_t bucketTable[256];
alignas(64) uint8_t columnTable[256];
alignas(64) uint64_t refineRowFilled[kRefineRows / 64];

void fillRefineRow(int row) {
  RefineCell* cells = refineTable[row];
  // The columns of no bucket: any valid shift and rate keep their decay defined.
  for (int c = 0; c < kRefineColumns; ++c) cells[c] = refineCell(0, 4, 8);
  for (int b = 0; b < kRefineBuckets; ++b)
    if (refineColumn(b) != kRefineUntouched)
      cells[refineColumn(b)] = refineCell(b * 1024 + 512, 4, 8);
  refineRowFilled[row >> 6] |= uint64_t{1} << (row & 63);
}

void initRefinement() {
  static const bool advised = [] {
    // A hint; no harm where refused.
    if (hugePagesPreferred()) ::madvise(refineTable, sizeof refineTable, MADV_HUGEPAGE);
    return true;
  }();
  (void)advised;
  for (int word = 0; word < kRefineRows / 64; ++word) {
    for (uint64_t rows = refineRowFilled[word]; rows != 0; rows &= rows - 1)
      std::memset(refineTable[word * 64 + std::countr_zero(rows)], 0, sizeof refineTable[0]);
    refineRowFilled[word] = 0;
  }
  refine_detail::selectedRow = refineTable[0];
  refine_detail::selectedColumn = refineColumn(0);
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
    columnTable[i] = static_cast<uint8_t>(refineColumn(b));
  }
}

}  // namespace vorn
