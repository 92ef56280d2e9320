/*
 * Hands out byte runs by advancing an offset through the last slab and counts the runs still live
 * in each slab. allocate() adds a slab when the last one cannot fit a run, and done() releases an
 * older slab once its count reaches zero. Released slabs keep their entry in the vector, because a
 * SlabRun names its slab by index.
 */
#include "tavo/base/mapped_slabs.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

namespace tavo {
namespace {

constexpr size_t kFirstSlab = size_t{8} << 10;
// take_pages() and release_pages() both choose heap or mapping by this size, so a release must
// pass the size that was taken.
constexpr size_t kMapFrom = size_t{256} << 10;

}  // namespace

void* take_pages(size_t bytes) {
  if (bytes < kMapFrom) {
    // malloc(0) may return null, which would look like exhaustion.
    void* p = std::malloc(std::max<size_t>(bytes, 1));
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void release_pages(void* p, size_t bytes) noexcept {
  if (bytes < kMapFrom) {
    std::free(p);
  } else {
    munmap(p, bytes);
  }
}

MappedSlabs::MappedSlabs(size_t slab_bytes) : slab_bytes_(slab_bytes) {}

MappedSlabs::MappedSlabs(MappedSlabs&& other) noexcept
    : slab_bytes_(other.slab_bytes_),
      slabs_(std::exchange(other.slabs_, {})),
      used_(std::exchange(other.used_, 0)) {}

MappedSlabs& MappedSlabs::operator=(MappedSlabs&& other) noexcept {
  if (this != &other) {
    release_all();
    slab_bytes_ = other.slab_bytes_;
    slabs_ = std::exchange(other.slabs_, {});
    used_ = std::exchange(other.used_, 0);
  }
  return *this;
}

MappedSlabs::~MappedSlabs() {
  release_all();
}

// Frees slabs even if runs in them are still live, so those runs dangle afterwards.
void MappedSlabs::release_all() {
  for (Slab& s : slabs_) unmap(s);
  slabs_.clear();
  used_ = 0;
}

void MappedSlabs::unmap(Slab& slab) {
  if (slab.base == nullptr) return;
  release_pages(slab.base, slab.size);
  slab.base = nullptr;
}

SlabRun MappedSlabs::allocate(size_t size) {
  // SlabRun holds its size in 32 bits.
  if (size > UINT32_MAX) throw std::bad_alloc();
  // Runs stay 8-byte aligned, whatever their elements.
  size_t rounded = (size + 7) & ~size_t{7};
  if (slabs_.empty() || slabs_.back().base == nullptr || used_ + rounded > slabs_.back().size) {
    // The slab left behind goes as soon as its last run is done.
    if (!slabs_.empty() && slabs_.back().live == 0) unmap(slabs_.back());
    // Slabs double up to their full size, so that a few vectors take a few
    // pages of the heap.
    size_t bytes = std::min(slab_bytes_, slabs_.empty() ? kFirstSlab : 2 * slabs_.back().size);
    // An oversized run raises the slab to its rounded size; the floor of 8 keeps a slab from being
    // empty.
    bytes = std::max<size_t>({bytes, rounded, 8});
    slabs_.push_back(Slab{static_cast<uint8_t*>(take_pages(bytes)), bytes, 0});
    used_ = 0;
  }
  Slab& slab = slabs_.back();
  SlabRun run{slab.base + used_, static_cast<uint32_t>(size),
              static_cast<uint32_t>(slabs_.size() - 1)};
  used_ += rounded;
  ++slab.live;
  return run;
}

void MappedSlabs::done(const SlabRun& run) {
  Slab& slab = slabs_.at(run.slab);
  // The last slab stays even with no live runs, since allocate() may still cut from it. Finishing
  // a run twice would miscount and could free memory another run uses.
  if (--slab.live == 0 && run.slab + 1 < slabs_.size()) unmap(slab);
}

size_t MappedSlabs::mapped_slabs() const {
  size_t n = 0;
  for (const Slab& s : slabs_) n += s.base != nullptr ? 1 : 0;
  return n;
}

}  // namespace tavo
