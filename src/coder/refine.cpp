#include "coder/refine.h"

#include <bit>
#include <cstring>

namespace vorn {

static_assert(sizeof(RefineCell) * kRefineRows * kRefineColumns == 2 << 20);

void Refinement::fillRow(int row) {
  RefineCell* cells = rowCells(row);
  // The columns of no bucket: any valid shift and rate keep their decay defined.
  for (int c = 0; c < kRefineColumns; ++c) cells[c] = refineCell(0, 4, 8);
  for (int b = 0; b < kRefineBuckets; ++b)
    if (refineColumn(b) != kRefineUntouched)
      cells[refineColumn(b)] = refineCell(b * 1024 + 512, 4, 8);
  filled_[row >> 6] |= uint64_t{1} << (row & 63);
}

void Refinement::restart() {
  for (int word = 0; word < kRefineRows / 64; ++word) {
    for (uint64_t rows = filled_[word]; rows != 0; rows &= rows - 1)
      std::memset(static_cast<void*>(rowCells(word * 64 + std::countr_zero(rows))), 0,
                  sizeof(RefineCell) * kRefineColumns);
    filled_[word] = 0;
  }
}

}  // namespace vorn
