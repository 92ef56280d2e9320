// Buddy allocation of pages inside the regions; grows the layout when full.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "lode/error.h"
#include "lode/format.h"

namespace lode {

// A page of order k occupies 2^k data pages aligned to 2^k inside its region. Free
// space is kept as maximal free buddy blocks per region and order; the lowest
// address of the smallest fitting order is handed out first, which keeps files compact.
// The layout grows only when no free block fits.
class PageAllocator {
 public:
  PageAllocator() = default;

  // Every data page of `g` free except the listed pages. Fails (corruption) when a
  // page lies outside the layout or two pages overlap.
  static Result<PageAllocator> from_allocated(const Geometry& g, std::vector<PageNumber> used);
  // Exactly the listed blocks free. Fails (corruption) on blocks outside the layout
  // or overlapping each other.
  static Result<PageAllocator> from_free(const Geometry& g, std::vector<PageNumber> free);

  // A page of `order`, growing the layout when no free block fits. Fails when the
  // order exceeds a region or the address space is exhausted.
  Result<PageNumber> allocate(uint32_t order);
  // A page of `order` from existing free space only.
  std::optional<PageNumber> allocate_existing(uint32_t order);
  // Returns a page to the free space, merging it with free buddies.
  void free(PageNumber p);
  // Marks a page that lies in free space as allocated; false when it does not.
  bool reserve(PageNumber p);

  // Removes the free space at and after data page `from` of `region` (and in every
  // later region) and returns it as blocks, for free() to give back later.
  std::vector<PageNumber> take_free_after(uint32_t region, uint64_t from);
  // Drops the free space at the end of the layout from it: the layout ends after
  // its last allocated page. Returns true when it shrank.
  bool trim_free_tail();

  // True when any part of `p` is free space.
  bool overlaps_free(PageNumber p) const;
  // Grows the layout to at least `g` (same region geometry); the new pages are free.
  void extend_to(const Geometry& g);
  const Geometry& geometry() const { return geometry_; }
  std::vector<PageNumber> free_blocks() const;
  // Data pages that are free.
  uint64_t free_pages() const;

 private:
  struct Region {
    std::array<std::set<uint32_t>, kMaxOrder + 1> free;  // block indices per order
  };

  explicit PageAllocator(const Geometry& g);
  void free_range(uint32_t region, uint64_t first, uint64_t end);
  void grow(uint32_t order);

  Geometry geometry_;
  std::vector<Region> regions_;
};

}  // namespace lode
