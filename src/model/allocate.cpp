#include "model/allocate.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vorn {

namespace {

constexpr std::size_t kHugePage = std::size_t{1} << 21;
constexpr std::size_t kPage = 4096;

bool hugePages = true;

// Under AddressSanitizer the tables stay on the checked heap, where reads and writes past their
// ends are caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kChecked = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kChecked = true;
#else
constexpr bool kChecked = false;
#endif
#else
constexpr bool kChecked = false;
#endif

// Large tables are mapped directly, aligned to kHugePage so that every whole 2 MiB of them can be
// one huge page. The mapping is made one huge page longer and the ends beyond the aligned block
// are returned at once.
bool mapped(std::size_t bytes) { return !kChecked && bytes >= kHugePage; }

std::size_t mappedLength(std::size_t bytes) { return (bytes + kPage - 1) & ~(kPage - 1); }

void* mapAligned(std::size_t bytes) {
  const std::size_t length = mappedLength(bytes);
  void* m = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
  if (m == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(m);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) ::munmap(m, aligned - start);
  const std::uintptr_t end = start + length + kHugePage;
  if (end > aligned + length)
    ::munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
  void* p = reinterpret_cast<void*>(aligned);
  if (hugePages) ::madvise(p, length, MADV_HUGEPAGE);  // a hint; no harm where refused
  return p;
}

}  // namespace

void preferHugePages(bool prefer) { hugePages = prefer; }
bool hugePagesPreferred() { return hugePages; }

void* allocateZeroedBytes(std::size_t count, std::size_t size) {
  const std::size_t bytes = count * size;
  for (;;) {
    if (void* p = mapped(bytes) ? mapAligned(bytes) : std::calloc(count, size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();  // either frees memory for another try or ends the process
  }
}

void rezeroBytes(void* p, std::size_t count, std::size_t size) {
  const std::size_t bytes = count * size;
  // A private anonymous mapping reads as zeros wherever its pages have been dropped.
  if (!mapped(bytes) || ::madvise(p, mappedLength(bytes), MADV_DONTNEED) != 0)
    std::memset(p, 0, bytes);
}

void releaseZeroedBytes(void* p, std::size_t count, std::size_t size) {
  const std::size_t bytes = count * size;
  if (mapped(bytes))
    ::munmap(p, mappedLength(bytes));
  else
    std::free(p);
}

}  // namespace vorn
