#include "app/threads.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>

namespace vorn {

namespace {

// The long model's address space, its tables (the refinement table included) and buffers, as
// measured, rounded up.
constexpr uint64_t kLongModelBytes = uint64_t{77} << 20;

unsigned availableCpus() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) return std::max(1, CPU_COUNT(&cpus));
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

}  // namespace

uint64_t threadBytes(uint32_t blockSize) { return kLongModelBytes + 2 * uint64_t{blockSize}; }

unsigned threadsAsked(int asked) {
  return asked > 0 ? static_cast<unsigned>(asked) : availableCpus();
}

unsigned blockThreads(int asked, std::size_t blocks, uint32_t blockSize) {
  uint64_t threads = threadsAsked(asked);
  threads = std::min<uint64_t>(threads, std::max<std::size_t>(blocks, 1));
  const long pages = ::sysconf(_SC_PHYS_PAGES), pageBytes = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageBytes > 0) {
    const uint64_t half = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageBytes) / 2;
    threads = std::min<uint64_t>(threads, std::max<uint64_t>(half / threadBytes(blockSize), 1));
  }
  return static_cast<unsigned>(threads);
}

}  // namespace vorn
