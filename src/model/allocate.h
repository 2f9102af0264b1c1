// ZeroedArray: the models' fixed tables, allocated once and filled with zero bytes.
//
// Every table of the models starts as all-zero bytes (empty Counters, empty position entries, a
// zero history), so the memory comes from calloc: large blocks arrive as fresh zero pages that the
// kernel maps only when first touched, which keeps a small run from paying for the whole 49 MiB.
// A failed allocation goes to the process's allocation-failure handler, like a failed new.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>

namespace vorn {

// Calls the installed new-handler (which, in the program, prints "Out of memory" and exits), or
// throws std::bad_alloc when none is installed.
void* allocateZeroedBytes(std::size_t count, std::size_t size);

template <class T>
class ZeroedArray {
  static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_copyable_v<T>,
                "elements must be valid as all-zero bytes");

 public:
  explicit ZeroedArray(std::size_t n)
      : data_(static_cast<T*>(allocateZeroedBytes(n, sizeof(T)))), size_(n) {}
  ZeroedArray(const ZeroedArray&) = delete;
  ZeroedArray& operator=(const ZeroedArray&) = delete;

  T& operator[](std::size_t i) { return data_.get()[i]; }
  const T& operator[](std::size_t i) const { return data_.get()[i]; }
  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  std::size_t size() const { return size_; }

 private:
  struct Free {
    void operator()(T* p) const { std::free(p); }
  };
  std::unique_ptr<T, Free> data_;
  std::size_t size_;
};

}  // namespace vorn
