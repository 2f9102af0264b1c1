#include "coder/refine.h"

#include <sys/mman.h>

#include <cstring>

namespace vorn {

// Aligned to 2 MiB, its own size, so that the table can live in one huge page: filling it at every
// construction then costs one page fault instead of 512, which is most of the start-up time of a
// small run.
alignas(2 << 20) RefineCell refineTable[kRefineRows][kRefineBuckets];
uint8_t bucketTable[256];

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
  refine_detail::selectedRow = refineTable[0];
  refine_detail::selectedBucket = 0;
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
}

}  // namespace vorn
