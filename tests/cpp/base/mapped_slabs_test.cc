#include "tavo/base/mapped_slabs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tavo/base/chunked_list.h"

namespace tavo {
namespace {

// Runs keep their bytes while others come and go, and a slab is given back
// once its last run is done and no more are cut from it.
TEST(MappedSlabsTest, SlabsGoBackOnceEveryRunInThemIsDone) {
  MappedSlabs slabs(4096);
  std::vector<SlabRun> runs;
  for (int i = 0; i < 10; ++i) {  // 1,000 bytes each: four to a slab, 3 slabs
    SlabRun run = slabs.allocate(1000);
    std::memset(run.data, i, run.size);
    runs.push_back(run);
  }
  ASSERT_EQ(slabs.mapped_slabs(), 3u);
  EXPECT_EQ(runs[4].slab, 1u);
  // Out of order within a slab: it goes with its last run.
  for (int i : {1, 0, 3}) slabs.done(runs[i]);
  EXPECT_EQ(slabs.mapped_slabs(), 3u);
  slabs.done(runs[2]);
  EXPECT_EQ(slabs.mapped_slabs(), 2u);
  for (int i = 4; i < 10; ++i) {
    EXPECT_EQ(runs[i].bytes()[0], i);
    EXPECT_EQ(runs[i].bytes()[999], i);
  }
  // The slab runs are cut from stays while it may get more.
  slabs.done(runs[8]);
  slabs.done(runs[9]);
  EXPECT_EQ(slabs.mapped_slabs(), 2u);
  SlabRun more = slabs.allocate(1000);
  EXPECT_EQ(more.slab, 2u);
  // A run larger than a slab takes one of its own; the slab left behind goes
  // with its last run.
  SlabRun large = slabs.allocate(10000);
  std::memset(large.data, 7, large.size);
  EXPECT_EQ(large.slab, 3u);
  EXPECT_EQ(slabs.mapped_slabs(), 3u);
  slabs.done(more);
  EXPECT_EQ(slabs.mapped_slabs(), 2u);
  EXPECT_EQ(large.bytes()[9999], 7);
  // Moving hands the slabs over; the destructor unmaps what is left.
  MappedSlabs moved = std::move(slabs);
  EXPECT_EQ(moved.mapped_slabs(), 2u);
  EXPECT_EQ(slabs.mapped_slabs(), 0u);
}

// Slabs double from a few pages of the heap to mapped ones of full size; done
// in order, a load's runs leave only the slab still cut from.
TEST(MappedSlabsTest, SlabsGrowToFullSizeAndGoInOrder) {
  MappedSlabs slabs;
  std::vector<SlabRun> runs;
  for (uint32_t i = 0; i < 8000; ++i) {  // 12 MB of 1,536-byte vectors
    SlabRun run = slabs.allocate(1536);
    std::memcpy(run.data, &i, sizeof i);
    runs.push_back(run);
  }
  EXPECT_EQ(runs.front().slab, 0u);
  EXPECT_LT(runs.back().slab, 14u);  // 8 KiB doubling to 4 MiB, then full slabs
  for (uint32_t i = 0; i < runs.size(); ++i) {
    uint32_t seen = 0;
    std::memcpy(&seen, runs[i].data, sizeof seen);
    ASSERT_EQ(seen, i);
    slabs.done(runs[i]);
  }
  EXPECT_EQ(slabs.mapped_slabs(), 1u);
}

TEST(ChunkedListTest, ReleasedChunksLeaveLaterElementsIntact) {
  ChunkedList<std::vector<int>, 4> list(std::vector<std::vector<int>>{{1}, {2, 2}});
  for (int i = 3; i <= 10; ++i) list.push_back(std::vector<int>(static_cast<size_t>(i), i));
  ASSERT_EQ(list.size(), 10u);
  list.release_before(3);  // within the first chunk: nothing goes
  EXPECT_EQ(list[0], std::vector<int>{1});
  list.release_before(9);  // the first two chunks go
  for (size_t at = 8; at < 10; ++at) {
    EXPECT_EQ(list[at], std::vector<int>(at + 1, static_cast<int>(at + 1)));
  }
  list.release_before(5);  // behind what went: no change
  list.release_before(100);
  EXPECT_EQ(list.size(), 10u);
}

}  // namespace
}  // namespace tavo
