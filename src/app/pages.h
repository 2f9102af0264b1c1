// The choice of page size for the model tables, by the size of the run's input.
#pragma once

#include <cstdint>
#include <vector>

#include "app/header.h"
#include "model/allocate.h"

namespace vorn {

// Huge pages for the model tables pay from some tens of input bytes on (measured: worse for one
// byte, better for a hundred); below that, the few pages a run touches cost less as ordinary
// pages than zeroing a 2 MiB page for each.
inline void choosePages(const std::vector<int64_t>& sizes) {
  preferHugePages(totalBytes(sizes) >= 64);
}

}  // namespace vorn
