#include "model/allocate.h"

#include <cstdlib>
#include <new>

namespace vorn {

void* allocateZeroedBytes(std::size_t count, std::size_t size) {
  for (;;) {
    if (void* p = std::calloc(count, size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();  // either frees memory for another try or ends the process
  }
}

}  // namespace vorn
