#include "lode/page_allocator.h"

#include <algorithm>
#include <bit>

namespace lode {

namespace {

// A page as a half-open range of data pages, so that pages of different orders can be compared. An
// order 2 page at index 3 covers 12 up to, not including, 16.
struct Span {
  uint32_t region;
  uint64_t first, end;  // data pages
  bool operator<(const Span& o) const {
    return region != o.region ? region < o.region : first < o.first;
  }
};

Result<std::vector<Span>> sorted_spans(const Geometry& g, const std::vector<PageNumber>& pages) {
  std::vector<Span> spans;
  spans.reserve(pages.size());
  for (const PageNumber& p : pages) {
    if (!g.contains(p)) return fail(Error::corrupted("page outside the file's regions"));
    uint64_t first = uint64_t{p.index} << p.order;
    spans.push_back(Span{p.region, first, first + (uint64_t{1} << p.order)});
  }
  std::sort(spans.begin(), spans.end());
  // After sorting by start, comparing neighbours is enough: if two spans of a region overlap, some
  // adjacent pair does too.
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].region == spans[i - 1].region && spans[i].first < spans[i - 1].end) {
      return fail(Error::corrupted("pages overlap"));
    }
  }
  return spans;
}

// Calls visit(order, index) for each of the largest aligned blocks that make
// up data pages [first, end) of a region, in ascending order.
template <class Visit>
void for_each_block(uint64_t first, uint64_t end, Visit visit) {
  while (first < end) {
    // The largest aligned block starting at `first` that fits before `end`.
    uint32_t order =
        first == 0 ? kMaxOrder : std::min<uint32_t>(std::countr_zero(first), kMaxOrder);
    while ((uint64_t{1} << order) > end - first) --order;
    visit(order, static_cast<uint32_t>(first >> order));
    first += uint64_t{1} << order;
  }
}

}  // namespace

PageAllocator::PageAllocator(const Geometry& g) : geometry_(g), regions_(g.region_count()) {}

Result<PageAllocator> PageAllocator::from_allocated(const Geometry& g,
                                                    std::vector<PageNumber> used) {
  auto spans = LODE_TRY(sorted_spans(g, used));
  PageAllocator a(g);
  size_t s = 0;
  for (uint32_t r = 0; r < g.region_count(); ++r) {
    uint64_t pos = 0;
    // `s` runs on across regions, as the spans are sorted by region. Each gap before a used span
    // becomes free, and so does the rest of the region after the last one.
    for (; s < spans.size() && spans[s].region == r; ++s) {
      a.free_range(r, pos, spans[s].first);
      pos = spans[s].end;
    }
    a.free_range(r, pos, g.region_pages(r));
  }
  return a;
}

Result<PageAllocator> PageAllocator::from_free(const Geometry& g, std::vector<PageNumber> free) {
  auto spans = LODE_TRY(sorted_spans(g, free));
  PageAllocator a(g);
  // Freeing the blocks one by one merges them into the largest aligned blocks
  // of each run of free pages; those are found from the runs directly, in
  // ascending order, so each goes in at the end of its set without a search.
  for (size_t s = 0; s < spans.size();) {
    Span run = spans[s];
    for (++s; s < spans.size() && spans[s].region == run.region && spans[s].first == run.end; ++s) {
      run.end = spans[s].end;
    }
    Region& r = a.regions_[run.region];
    for_each_block(run.first, run.end, [&](uint32_t order, uint32_t index) {
      r.free[order].insert(r.free[order].end(), index);
    });
  }
  return a;
}

void PageAllocator::free_range(uint32_t region, uint64_t first, uint64_t end) {
  for_each_block(first, end, [&](uint32_t order, uint32_t index) {
    free(PageNumber{region, index, static_cast<uint8_t>(order)});
  });
}

void PageAllocator::free(PageNumber p) {
  Region& r = regions_.at(p.region);
  uint32_t order = p.order;
  uint32_t index = p.index;
  // A buddy's index differs in the lowest bit alone. Freeing index 5 of order 0 while 4 is free
  // removes 4 and carries on with index 2 of order 1. Merging until no free buddy is left keeps
  // the blocks maximal.
  while (order < kMaxOrder && r.free[order].erase(index ^ 1u)) {
    index >>= 1;
    ++order;
  }
  r.free[order].insert(index);
}

bool PageAllocator::reserve(PageNumber p) {
  if (p.region >= regions_.size()) return false;
  Region& r = regions_[p.region];
  uint64_t first = uint64_t{p.index} << p.order;
  // Looks for the free block that holds the page, from its own order upwards. A page that is free
  // only as separate smaller pieces is not found and gives false.
  for (uint32_t order = p.order; order <= kMaxOrder; ++order) {
    uint32_t index = static_cast<uint32_t>(first >> order);
    if (!r.free[order].erase(index)) continue;
    // Split down to the wanted page, keeping the halves that do not hold it.
    while (order > p.order) {
      --order;
      index *= 2;
      uint32_t wanted = static_cast<uint32_t>(first >> order);
      r.free[order].insert(wanted == index ? index + 1 : index);
      index = wanted;
    }
    return true;
  }
  return false;
}

std::optional<PageNumber> PageAllocator::allocate_existing(uint32_t order) {
  // Regions are tried in order, so a larger block in an early region is split before an exact fit
  // in a later one is used. Splitting keeps the lower half and frees the upper one.
  for (uint32_t ri = 0; ri < regions_.size(); ++ri) {
    Region& r = regions_[ri];
    for (uint32_t o = order; o <= kMaxOrder; ++o) {
      if (r.free[o].empty()) continue;
      uint32_t index = *r.free[o].begin();
      r.free[o].erase(r.free[o].begin());
      while (o > order) {
        --o;
        index *= 2;
        r.free[o].insert(index + 1);
      }
      return PageNumber{ri, index, static_cast<uint8_t>(order)};
    }
  }
  return std::nullopt;
}

Result<PageNumber> PageAllocator::allocate(uint32_t order) {
  if (order > geometry_.max_order()) {
    return fail(Error::corrupted("page of order " + std::to_string(order) + " exceeds a region"));
  }
  // The first attempt does not grow. One growth may merely close the trailing region without
  // making room, so a further attempt is needed to open the next region.
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (attempt > 0) {
      if (geometry_.region_count() >= (1u << 20) - 1) break;
      grow(order);
    }
    if (auto p = allocate_existing(order)) return *p;
  }
  return fail(Error(ErrorKind::kIo, "I/O error: database file address space exhausted"));
}

void PageAllocator::grow(uint32_t order) {
  Geometry g = geometry_;
  uint64_t cap = g.region_capacity;
  uint64_t used = g.trailing_pages;
  uint64_t block = uint64_t{1} << order;
  uint64_t need = (used + block - 1) / block * block + block;
  if (need > cap) {
    // Close the trailing region; the next growth starts a new one.
    g.full_regions += 1;
    g.trailing_pages = 0;
    extend_to(g);
    return;
  }
  // Only the missing page is added: a page is asked for only once the free space
  // has none of its order, and what a larger step added would stay free at the
  // end of the file until the close cuts it. Pages written past the old end
  // extend the file as they are written, so the layout's many small steps cost
  // no resizes of their own.
  uint64_t target = std::min(cap, need);
  if (target == cap) {
    g.full_regions += 1;
    g.trailing_pages = 0;
  } else {
    g.trailing_pages = static_cast<uint32_t>(target);
  }
  extend_to(g);
}

uint64_t PageAllocator::free_pages() const {
  uint64_t pages = 0;
  for (const Region& r : regions_) {
    for (uint32_t o = 0; o <= kMaxOrder; ++o) pages += uint64_t{r.free[o].size()} << o;
  }
  return pages;
}

std::vector<PageNumber> PageAllocator::take_free_after(uint32_t region, uint64_t from) {
  std::vector<PageNumber> taken;
  for (uint32_t ri = region; ri < regions_.size(); ++ri) {
    uint64_t start = ri == region ? from : 0;
    Region& r = regions_[ri];
    for (uint32_t o = 0; o <= kMaxOrder; ++o) {
      // Blocks ending after `start`: the first one that may is the one holding it.
      auto it = r.free[o].lower_bound(static_cast<uint32_t>(start >> o));
      // Copied out first, because erasing from the set would invalidate the iterators in use.
      std::vector<uint32_t> hit(it, r.free[o].end());
      for (uint32_t index : hit) r.free[o].erase(index);
      for (uint32_t index : hit) {
        uint64_t first = uint64_t{index} << o, end = first + (uint64_t{1} << o);
        // The block straddles `start`, so its lower part goes back to the free space. For pages 0
        // to 15 and a start of 5, pages 0 to 4 return and 5, 6-7 and 8-15 are taken. The returned
        // pieces have smaller orders, already visited by this loop, so they are not met again.
        if (first < start) {
          free_range(ri, first, start);
          first = start;
        }
        // What lies past `start`, as aligned blocks.
        while (first < end) {
          uint32_t order =
              std::min<uint32_t>(std::countr_zero(first | (uint64_t{1} << kMaxOrder)), kMaxOrder);
          while ((uint64_t{1} << order) > end - first) --order;
          taken.push_back(
              PageNumber{ri, static_cast<uint32_t>(first >> order), static_cast<uint8_t>(order)});
          first += uint64_t{1} << order;
        }
      }
    }
  }
  return taken;
}

bool PageAllocator::trim_free_tail() {
  bool shrank = false;
  while (geometry_.region_count() > 0) {
    uint32_t ri = geometry_.region_count() - 1;
    Region& r = regions_[ri];
    uint64_t end = geometry_.region_pages(ri);
    // Walk the free blocks down from the region's end while they touch it.
    std::vector<std::pair<uint64_t, uint64_t>> blocks;  // first, end
    for (uint32_t o = 0; o <= kMaxOrder; ++o) {
      for (uint32_t i : r.free[o]) blocks.emplace_back(uint64_t{i} << o, (uint64_t{i} + 1) << o);
    }
    std::sort(blocks.begin(), blocks.end());
    uint64_t low = end;
    // Stops at the first gap, which is an allocated page. `low` ends as the start of a free block,
    // so no free block straddles the cut.
    for (auto it = blocks.rbegin(); it != blocks.rend() && it->second == low; ++it) low = it->first;
    if (low == end) break;
    // The returned blocks are dropped on purpose: these pages leave the layout and must not stay
    // in the free sets.
    take_free_after(ri, low);
    shrank = true;
    // A full region that loses its tail becomes the trailing region. If it is wholly free, `low`
    // is 0, the region disappears and the loop goes on with the one before it.
    if (ri < geometry_.full_regions) geometry_.full_regions = ri;
    geometry_.trailing_pages = static_cast<uint32_t>(low);
    if (low > 0) break;
    regions_.pop_back();
  }
  return shrank;
}

bool PageAllocator::overlaps_free(PageNumber p) const {
  if (p.region >= regions_.size()) return false;
  const Region& r = regions_[p.region];
  uint64_t first = uint64_t{p.index} << p.order;
  uint64_t end = first + (uint64_t{1} << p.order);
  for (uint32_t o = 0; o <= kMaxOrder; ++o) {
    // A free block of the same or a larger order can overlap only by holding the whole page, so
    // one lookup is enough. Smaller blocks overlap when their index falls in the page's range at
    // that order.
    if (o >= p.order) {
      if (r.free[o].count(static_cast<uint32_t>(first >> o))) return true;
    } else {
      auto it = r.free[o].lower_bound(static_cast<uint32_t>(first >> o));
      if (it != r.free[o].end() && *it < (end >> o)) return true;
    }
  }
  return false;
}

// `g` must not be smaller than the current layout. The old geometry is kept to tell which pages
// are new, and regions_ is resized before free_range puts blocks into it.
void PageAllocator::extend_to(const Geometry& g) {
  Geometry old = geometry_;
  geometry_ = g;
  regions_.resize(g.region_count());
  for (uint32_t r = 0; r < g.region_count(); ++r) {
    uint64_t before = r < old.region_count() ? old.region_pages(r) : 0;
    uint64_t after = g.region_pages(r);
    if (after > before) free_range(r, before, after);
  }
}

// Lists blocks by region, then order, then index. Because they do not overlap, from_free accepts
// the list together with the same geometry.
std::vector<PageNumber> PageAllocator::free_blocks() const {
  std::vector<PageNumber> out;
  for (uint32_t r = 0; r < regions_.size(); ++r) {
    for (uint32_t o = 0; o <= kMaxOrder; ++o) {
      for (uint32_t i : regions_[r].free[o])
        out.push_back(PageNumber{r, i, static_cast<uint8_t>(o)});
    }
  }
  return out;
}

}  // namespace lode
