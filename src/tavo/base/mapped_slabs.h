// Bump allocation of many small byte runs that are all let go of in about
// the order they were made, in slabs mapped from the system: a slab goes back
// to the system once every run in it is done, so that freeing them leaves no
// holes in the heap between data that stays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavo {

// `bytes` of memory that go back to the system when released: mapped from it
// from 256 KiB on, taken from the heap below, so that a small user maps
// nothing. Throws std::bad_alloc when there is none; release with the same size.
void* take_pages(size_t bytes);
void release_pages(void* p, size_t bytes) noexcept;

// A run of bytes in a slab, and the slab it lies in.
struct SlabRun {
  uint8_t* data = nullptr;
  uint32_t size = 0;
  uint32_t slab = 0;
  std::span<const uint8_t> bytes() const { return {data, size}; }
};

class MappedSlabs {
 public:
  // Runs are cut from slabs of `slab_bytes` (a run larger than that gets a
  // slab of its own). Slabs start at 8 KiB and double up to that size, and
  // those under 256 KiB come from the heap: a small transaction maps nothing.
  explicit MappedSlabs(size_t slab_bytes = size_t{4} << 20);
  MappedSlabs(MappedSlabs&& other) noexcept;
  MappedSlabs& operator=(MappedSlabs&& other) noexcept;
  MappedSlabs(const MappedSlabs&) = delete;
  MappedSlabs& operator=(const MappedSlabs&) = delete;
  ~MappedSlabs();

  // A new run of `size` bytes (uninitialised, at most 2^32 - 1). Throws
  // std::bad_alloc when the system has no memory for a slab.
  SlabRun allocate(size_t size);
  // Marks `run` done; its slab goes back to the system when it was the last
  // live run there and no more runs are cut from it. Each run once.
  void done(const SlabRun& run);

  // Slabs still mapped (for tests).
  size_t mapped_slabs() const;

 private:
  struct Slab {
    uint8_t* base = nullptr;
    size_t size = 0;
    size_t live = 0;  // runs not done
  };
  void unmap(Slab& slab);
  void release_all();

  size_t slab_bytes_;
  std::vector<Slab> slabs_;
  size_t used_ = 0;  // bytes cut from the last slab
};

}  // namespace tavo
