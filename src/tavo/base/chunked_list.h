// A list of many sizeable elements that is filled, then taken in order: the
// elements lie in chunks mapped from the system, and a chunk goes back to it
// once every element in it is taken, so that a large batch shrinks as it is
// worked off instead of leaving holes in the heap until its end.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace tavo {

namespace chunked_list_detail {

// Blocks under 256 KiB come from the heap, so that a short list maps nothing.
template <class T>
struct MappedAllocator {
  static constexpr size_t kMapFrom = size_t{256} << 10;
  using value_type = T;
  MappedAllocator() = default;
  template <class U>
  MappedAllocator(const MappedAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    if (n * sizeof(T) < kMapFrom) return std::allocator<T>().allocate(n);
    void* p =
        mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n * sizeof(T) < kMapFrom) {
      std::allocator<T>().deallocate(p, n);
    } else {
      munmap(p, n * sizeof(T));
    }
  }
  friend bool operator==(const MappedAllocator&, const MappedAllocator&) = default;
};

}  // namespace chunked_list_detail

template <class T, size_t kChunk = 1024>
class ChunkedList {
 public:
  ChunkedList() = default;
  explicit ChunkedList(std::vector<T> items) {
    for (T& item : items) push_back(std::move(item));
  }

  void push_back(T item) {
    // The first chunk grows as a vector does, so that a short list stays
    // small; the others take their full size at once.
    if (chunks_.empty()) {
      chunks_.emplace_back();
    } else if (chunks_.back().size() == kChunk) {
      chunks_.emplace_back().reserve(kChunk);
    }
    chunks_.back().push_back(std::move(item));
    ++size_;
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Element `at`; not one in a released chunk.
  T& operator[](size_t at) { return chunks_[at / kChunk][at % kChunk]; }
  const T& operator[](size_t at) const { return chunks_[at / kChunk][at % kChunk]; }
  // Gives back the chunks that hold only elements before `at`.
  void release_before(size_t at) {
    for (size_t c = released_; c < at / kChunk && c < chunks_.size(); ++c) chunks_[c] = Chunk();
    if (at / kChunk > released_) released_ = std::min(at / kChunk, chunks_.size());
  }

 private:
  using Chunk = std::vector<T, chunked_list_detail::MappedAllocator<T>>;
  std::vector<Chunk> chunks_;
  size_t size_ = 0;
  size_t released_ = 0;  // chunks before this one are given back
};

}  // namespace tavo
