// A list of many sizeable elements that is filled, then taken in order: the
// elements lie in chunks mapped from the system, and a chunk goes back to it
// once every element in it is taken, so that a large batch shrinks as it is
// worked off instead of leaving holes in the heap until its end.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "tavo/base/mapped_slabs.h"

namespace tavo {

namespace chunked_list_detail {

template <class T>
struct PagesAllocator {
  static_assert(alignof(T) <= alignof(std::max_align_t), "pages are aligned as malloc's memory");
  using value_type = T;
  PagesAllocator() = default;
  template <class U>
  PagesAllocator(const PagesAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(take_pages(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { release_pages(p, n * sizeof(T)); }
  friend bool operator==(const PagesAllocator&, const PagesAllocator&) = default;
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
  using Chunk = std::vector<T, chunked_list_detail::PagesAllocator<T>>;
  std::vector<Chunk> chunks_;
  size_t size_ = 0;
  size_t released_ = 0;  // chunks before this one are given back
};

}  // namespace tavo
