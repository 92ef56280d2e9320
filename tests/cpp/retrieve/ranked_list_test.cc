#include "tavo/retrieve/ranked_list.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "retrieve/test_ids.h"

namespace tavo {
namespace {

using testing::id_of;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(RankedList, OrderIsScoreDescendingThenIdWithNaNLast) {
  struct Case {
    float a_score;
    unsigned a_id;
    float b_score;
    unsigned b_id;
    bool a_first;
  };
  const Case cases[] = {
      {0.9f, 5, 0.1f, 1, true},                               // higher score wins over a smaller id
      {0.1f, 1, 0.9f, 5, false},   {0.5f, 1, 0.5f, 2, true},  // equal scores: id ascending
      {0.5f, 2, 0.5f, 1, false},   {-0.0f, 2, 0.0f, 1, false},  // -0 and +0 are equal scores
      {0.0f, 1, -0.0f, 2, true},   {-1e30f, 9, kNaN, 1, true},  // any number before NaN
      {kNaN, 1, -1e30f, 9, false}, {kNaN, 1, kNaN, 2, true},    // NaNs among themselves by id
      {kNaN, 2, kNaN, 2, false},   {0.5f, 3, 0.5f, 3, false},   // irreflexive
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.a_score << "/" << c.a_id << " vs " << c.b_score << "/" << c.b_id);
    EXPECT_EQ(ranks_before(c.a_score, id_of(c.a_id), c.b_score, id_of(c.b_id)), c.a_first);
  }
}

TEST(RankedList, SortIsStableForEqualEntries) {
  struct Tagged {
    StableId id;
    float score;
    int tag;
  };
  std::vector<Tagged> items = {{id_of(2), 1.0f, 0},
                               {id_of(1), 1.0f, 1},
                               {id_of(2), 1.0f, 2},
                               {id_of(3), 2.0f, 3},
                               {id_of(2), 1.0f, 4}};
  sort_ranked(items);
  std::vector<int> tags;
  for (const Tagged& t : items) tags.push_back(t.tag);
  EXPECT_EQ(tags, (std::vector<int>{3, 1, 0, 2, 4}));
}

// top_k must give exactly what a full stable sort cut to k gives, on lists
// full of ties, NaNs and signed zeros, for every k around the heap/sort
// switch-over.
TEST(RankedList, TopKEqualsSortThenTruncate) {
  std::mt19937 rng(42);
  const float pool[] = {1.0f, 0.5f, 0.0f, -0.0f, -0.5f, kNaN, 0.25f, 3.0f};
  for (int round = 0; round < 200; ++round) {
    size_t n = rng() % 120;
    std::vector<StableId> ids;
    std::vector<float> scores;
    for (size_t i = 0; i < n; ++i) {
      ids.push_back(id_of(rng() % 50));
      scores.push_back(rng() % 3 == 0 ? pool[rng() % 8] : static_cast<float>(rng() % 7) / 4.0f);
    }
    RankedList all;
    for (size_t i = 0; i < n; ++i) all.push_back({ids[i], scores[i]});
    sort_ranked(all);
    for (size_t k : {size_t{0}, size_t{1}, size_t{3}, n / 4, n / 4 + 1, n / 2, n, n + 5}) {
      RankedList want(all.begin(), all.begin() + static_cast<ptrdiff_t>(std::min(k, n)));
      RankedList got = top_k(ids, scores, k);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].id, want[i].id) << "round " << round << " k " << k << " at " << i;
        EXPECT_EQ(testing::bits(got[i].score), testing::bits(want[i].score));
      }
    }
  }
}

}  // namespace
}  // namespace tavo
