// Allocator for large flat arrays of plain numbers that are filled right
// after they are sized: a resize leaves new elements uninitialised instead of
// zeroing memory about to be overwritten, and blocks of 2 MiB and more are
// aligned to huge pages and advised as such, so that filling them takes a
// fraction of the page faults and scanning them fewer address-translation
// misses.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavo {

template <class T>
class BulkAllocator {
  static_assert(std::is_trivially_default_constructible_v<T>);

 public:
  using value_type = T;

  BulkAllocator() = default;
  template <class U>
  BulkAllocator(const BulkAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    size_t bytes = n * sizeof(T);
    if (bytes < kHugePage) {
      if (void* p = std::malloc(bytes)) return static_cast<T*>(p);
      throw std::bad_alloc();
    }
    void* p = nullptr;
    if (posix_memalign(&p, kHugePage, bytes) != 0) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    // Only advice: without huge pages the memory works the same.
    (void)madvise(p, bytes, MADV_HUGEPAGE);
#endif
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) noexcept {
    std::free(p);
  }

  // Value-initialisation (`resize(n, T{})`) still zeroes; plain `resize(n)`
  // does not.
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      ::new (static_cast<void*>(p)) U;
    } else {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  }

  template <class U>
  bool operator==(const BulkAllocator<U>&) const noexcept {
    return true;
  }

 private:
  static constexpr size_t kHugePage = size_t{2} << 20;
};

// A vector of plain numbers with that allocator.
template <class T>
using BulkVector = std::vector<T, BulkAllocator<T>>;

}  // namespace tavo
