// ZeroedArray: the models' fixed tables, allocated once and filled with zero bytes.
//
// Every table of the models starts as all-zero bytes (empty Counters, empty position entries, a
// zero history), so the memory comes straight from the kernel as fresh zero pages, mapped only
// when first touched: a small run does not pay for the whole 49 MiB.
//
// Tables of 2 MiB and more are placed on 2 MiB boundaries and, when huge pages are preferred,
// offered to the kernel for huge pages. The context tables are read at scattered places on every
// bit, so with 4 KiB pages nearly every lookup of a new byte misses the TLB, and on a virtual
// machine a first touch of a page is costly: huge pages make a run of even a few hundred bytes
// faster. Only for the smallest inputs, which touch few pages, does zeroing whole 2 MiB pages cost
// more than it saves; the driver turns the preference off for them.
//
// A failed allocation goes to the process's allocation-failure handler, like a failed new.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>

namespace vorn {

// Whether tables allocated from now on ask for huge pages (the default). A hint: where the system
// has none, the tables get ordinary pages and everything works the same.
void preferHugePages(bool prefer);
bool hugePagesPreferred();

// Zero-filled memory for count elements of size bytes. Calls the installed new-handler (which, in
// the program, prints "Out of memory" and exits), or throws std::bad_alloc when none is installed.
void* allocateZeroedBytes(std::size_t count, std::size_t size);
// Returns memory from allocateZeroedBytes(count, size), with the same count and size.
void releaseZeroedBytes(void* p, std::size_t count, std::size_t size);
// Makes memory from allocateZeroedBytes(count, size) all zero bytes again, as it was allocated.
// Mapped memory is handed back to the kernel, which maps fresh zero pages where it is next
// touched, so the pages never touched since cost nothing; the rest is overwritten.
void rezeroBytes(void* p, std::size_t count, std::size_t size);

template <class T>
class ZeroedArray {
  static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_copyable_v<T>,
                "elements must be valid as all-zero bytes");

 public:
  explicit ZeroedArray(std::size_t n)
      : data_(static_cast<T*>(allocateZeroedBytes(n, sizeof(T))), Free{n}) {}
  ZeroedArray(const ZeroedArray&) = delete;
  ZeroedArray& operator=(const ZeroedArray&) = delete;

  T& operator[](std::size_t i) { return data_.get()[i]; }
  const T& operator[](std::size_t i) const { return data_.get()[i]; }
  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  std::size_t size() const { return data_.get_deleter().n; }

  // Every element zero again, as allocated.
  void clear() { rezeroBytes(data(), size(), sizeof(T)); }
  // Elements first .. first + count - 1 zero again.
  void clear(std::size_t first, std::size_t count) {
    std::memset(static_cast<void*>(data() + first), 0, count * sizeof(T));
  }

 private:
  struct Free {
    std::size_t n;  // the element count, which the release needs too
    void operator()(T* p) const { releaseZeroedBytes(p, n, sizeof(T)); }
  };
  std::unique_ptr<T, Free> data_;
};

}  // namespace vorn
