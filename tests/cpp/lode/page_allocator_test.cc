// Buddy allocation: alignment, merging of freed buddies, growth of the layout and
// the checks made on loaded allocation state.
#include "lode/page_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace lode_test {
namespace {

using lode::Geometry;
using lode::PageAllocator;
using lode::PageNumber;

Geometry small_geometry() {
  return *Geometry::for_new_file(512, 16 << 10);
}  // 32 pages a region

uint64_t first_page(const PageNumber& p) {
  return uint64_t{p.index} << p.order;
}

// Random allocations and frees never hand out overlapping pages, keep pages
// aligned to their size, and give all space back as whole regions at the end.
TEST(PageAllocator, RandomAllocationsNeverOverlap) {
  auto a = *PageAllocator::from_allocated(small_geometry(), {});
  std::mt19937_64 rng(2);
  std::vector<PageNumber> live;
  std::set<std::pair<uint32_t, uint64_t>> used;  // (region, data page)
  for (int i = 0; i < 4000; ++i) {
    if (live.empty() || rng() % 3) {
      uint32_t order = rng() % 6 == 0 ? static_cast<uint32_t>(rng() % 5) : 0;
      PageNumber p = *a.allocate(order);
      ASSERT_EQ(p.order, order);
      ASSERT_TRUE(a.geometry().contains(p));
      for (uint64_t d = 0; d < (uint64_t{1} << order); ++d) {
        ASSERT_TRUE(used.insert({p.region, first_page(p) + d}).second) << "page handed out twice";
      }
      ASSERT_FALSE(a.overlaps_free(p));
      live.push_back(p);
    } else {
      size_t k = rng() % live.size();
      PageNumber p = live[k];
      live.erase(live.begin() + static_cast<long>(k));
      a.free(p);
      ASSERT_TRUE(a.overlaps_free(p));
      for (uint64_t d = 0; d < (uint64_t{1} << p.order); ++d)
        used.erase({p.region, first_page(p) + d});
    }
  }
  for (const PageNumber& p : live) a.free(p);
  // Everything merged back: one free block per region, each the whole region.
  auto blocks = a.free_blocks();
  const Geometry& g = a.geometry();
  ASSERT_GT(g.region_count(), 1u);
  uint64_t total = 0;
  for (const PageNumber& b : blocks) total += uint64_t{1} << b.order;
  uint64_t pages = 0;
  for (uint32_t r = 0; r < g.region_count(); ++r) pages += g.region_pages(r);
  EXPECT_EQ(total, pages);
  EXPECT_LE(blocks.size(), g.region_count() * 6u);  // a partial trailing region splits into a few
}

TEST(PageAllocator, ReserveSplitsTheBlockAroundAPage) {
  Geometry g = small_geometry();
  g.trailing_pages = 16;
  auto a = *PageAllocator::from_allocated(g, {});
  ASSERT_TRUE(a.reserve(PageNumber{0, 5, 0}));
  EXPECT_FALSE(a.reserve(PageNumber{0, 5, 0}));
  EXPECT_FALSE(a.reserve(PageNumber{0, 2, 1}));  // covers pages 4-5
  EXPECT_TRUE(a.reserve(PageNumber{0, 3, 1}));   // pages 6-7
  // Lowest first: pages 0.. are handed out before anything past page 7.
  EXPECT_EQ(*a.allocate(2), (PageNumber{0, 0, 2}));
  EXPECT_EQ(*a.allocate(0), (PageNumber{0, 4, 0}));
  EXPECT_EQ(*a.allocate(3), (PageNumber{0, 1, 3}));
}

// The layout grows only once no free block fits, and then by the missing page
// (with what aligning it skips, which stays free); a page that no longer fits in
// the trailing region closes it and starts the next.
TEST(PageAllocator, GrowsByTheMissingPageOnly) {
  Geometry g = small_geometry();
  g.trailing_pages = 6;
  auto a = *PageAllocator::from_allocated(g, {PageNumber{0, 0, 2}, PageNumber{0, 4, 0}});
  EXPECT_EQ(*a.allocate(0), (PageNumber{0, 5, 0}));
  EXPECT_EQ(a.geometry().trailing_pages, 6u);
  EXPECT_EQ(*a.allocate(2), (PageNumber{0, 2, 2}));  // pages 8-11; 6-7 stay free
  EXPECT_EQ(a.geometry().trailing_pages, 12u);
  EXPECT_EQ(a.free_pages(), 2u);
  EXPECT_EQ(*a.allocate(1), (PageNumber{0, 3, 1}));
  EXPECT_EQ(*a.allocate(0), (PageNumber{0, 12, 0}));
  EXPECT_EQ(a.geometry().trailing_pages, 13u);
  EXPECT_EQ(*a.allocate(4), (PageNumber{0, 1, 4}));  // pages 16-31 end the region
  EXPECT_EQ(a.geometry().full_regions, 1u);
  EXPECT_EQ(*a.allocate(4), (PageNumber{1, 0, 4}));
  EXPECT_EQ(a.geometry().trailing_pages, 16u);
}

// Loaded free space is what freeing its blocks one by one leaves: the same
// largest blocks, whatever blocks it was stored as.
TEST(PageAllocator, LoadedFreeSpaceMergesLikeFreeing) {
  Geometry g = *Geometry::for_new_file(512, 64 << 10);  // 128 pages a region
  g.trailing_pages = 100;
  g.full_regions = 2;
  std::mt19937_64 rng(5);
  for (int round = 0; round < 200; ++round) {
    std::vector<PageNumber> free;
    for (uint32_t r = 0; r <= g.full_regions; ++r) {
      uint64_t pages = g.region_pages(r);
      for (uint64_t at = 0; at < pages;) {
        uint32_t order = static_cast<uint32_t>(rng() % 4);
        while (order > 0 &&
               (at % (uint64_t{1} << order) != 0 || at + (uint64_t{1} << order) > pages)) {
          --order;
        }
        if (rng() % 3 != 0) {
          free.push_back(
              PageNumber{r, static_cast<uint32_t>(at >> order), static_cast<uint8_t>(order)});
        }
        at += uint64_t{1} << order;
      }
    }
    std::shuffle(free.begin(), free.end(), rng);
    auto loaded = PageAllocator::from_free(g, free);
    ASSERT_TRUE(loaded.has_value());
    auto freed = *PageAllocator::from_free(g, {});
    for (const PageNumber& p : free) freed.free(p);
    ASSERT_EQ(loaded->free_blocks(), freed.free_blocks()) << round;
  }
}

TEST(PageAllocator, LoadedStateIsChecked) {
  Geometry g = small_geometry();
  g.trailing_pages = 16;
  EXPECT_FALSE(PageAllocator::from_free(g, {PageNumber{0, 0, 2}, PageNumber{0, 1, 1}}));  // overlap
  EXPECT_FALSE(PageAllocator::from_free(g, {PageNumber{0, 2, 3}}));  // past the trailing pages
  EXPECT_FALSE(PageAllocator::from_free(g, {PageNumber{1, 0, 0}}));  // no such region
  EXPECT_FALSE(PageAllocator::from_allocated(g, {PageNumber{0, 5, 0}, PageNumber{0, 1, 2}}));
  auto a = *PageAllocator::from_allocated(g, {PageNumber{0, 3, 0}});
  EXPECT_FALSE(a.overlaps_free(PageNumber{0, 3, 0}));
  EXPECT_TRUE(a.overlaps_free(PageNumber{0, 0, 2}));
}

}  // namespace
}  // namespace lode_test
