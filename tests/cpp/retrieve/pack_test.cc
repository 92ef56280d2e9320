/*
 * Checks the token estimate for a text and the greedy packing of ranked candidates into a token
 * budget. The packing tests replace the real estimator by a cost table keyed by rendered text, so
 * a test sets the cost of each node directly. Candidates are taken in the order given, and one
 * that does not fit is passed over while later ones are still tried. Packing also changes the lane
 * score map it is handed: the entries of packed nodes are taken out of it.
 */
#include "tavo/retrieve/pack.h"

#include <gtest/gtest.h>

#include <map>

#include "retrieve/test_ids.h"
#include "tavo/retrieve/render.h"

namespace tavo {
namespace {

using testing::id_of;

TEST(HeuristicEstimator, Counts) {
  HeuristicEstimator est;
  struct Case {
    std::string text;
    uint32_t tokens;
  };
  // ASCII characters count a quarter token each and others 1 / 1.5, each sum rounded up.
  // Characters are counted, not bytes: the three two-byte ones below give 2, where their 6 bytes
  // would give 4.
  const Case cases[] = {
      {"", 0},
      {"a", 1},
      {"abcdefgh", 2},
      {"abcdefghi", 3},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2},  // 3 non-ASCII: ceil(3 / 1.5)
      {"\xf0\x9f\x98\x80", 1},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe6\x96\x87", 3},  // 4 / 1.5 = 2.67
      {"ab\xc3\xa9", 2},                                        // 1 + 1
      {std::string(1000, 'x'), 250},
      {std::string(1001, 'x'), 251},
  };
  for (const Case& c : cases) EXPECT_EQ(est.estimate(c.text), c.tokens) << c.text;

  // Single precision: 2^24 + 1 ASCII characters count as 2^24 before scaling.
  std::string big((1u << 24) + 1, 'a');
  // A float cannot hold 2^24 + 1 and rounds it to 2^24, so the result is 2^24 / 4 = 2^22. Exact
  // arithmetic would round up to one more.
  EXPECT_EQ(est.estimate(big), (1u << 22));
}

// Costs each text by a table, so packing is tested apart from rendering.
class TableEstimator : public TokenEstimator {
 public:
  std::map<std::string, uint32_t> costs;
  mutable int calls = 0;
  uint32_t estimate(std::string_view text) const override {
    ++calls;
    // Throws for a text not in the table, so a test fails if packing estimates anything but the
    // rendered node.
    return costs.at(std::string(text));
  }
};

struct Fixture {
  std::vector<Candidate> candidates;
  TableEstimator estimator;
  // Call in falling score order, as the candidates are not sorted here. Two nodes that rendered
  // alike would share one cost, the later one.
  void add(unsigned n, float score, uint32_t cost) {
    auto node = std::make_shared<Node>();
    node->id = id_of(n);
    node->ntype = "t";
    candidates.push_back({id_of(n), score, node});
    estimator.costs[render(*node)] = cost;
  }
};

std::vector<StableId> packed_ids(const PackResult& r) {
  std::vector<StableId> out;
  for (const RetrievedItem& item : r.items) out.push_back(item.node->id);
  return out;
}

TEST(Pack, SkipsWhatDoesNotFitAndContinues) {
  Fixture f;
  f.add(1, 0.9f, 8);
  f.add(2, 0.8f, 5);
  f.add(3, 0.7f, 2);
  LaneScoreMap lanes;
  lanes[id_of(3)] = {{LaneKind::kSparse, 1.5f}, {LaneKind::kVector, 0.7f}};
  lanes[id_of(2)] = {{LaneKind::kVector, 0.8f}};
  // Node 1 uses 8 of 10. Node 2 would make 13 and is dropped; node 3 makes exactly 10, which still
  // fits.
  PackResult r = pack(f.candidates, lanes, std::nullopt, 10, f.estimator);
  EXPECT_EQ(packed_ids(r), (std::vector<StableId>{id_of(1), id_of(3)}));
  EXPECT_EQ(r.tokens_used, 10u);
  EXPECT_EQ(r.tokens_budget, 10u);
  EXPECT_EQ(r.dropped, 1u);
  ASSERT_EQ(r.items.size(), 2u);
  const RetrievedItem& third = r.items[1];
  EXPECT_EQ(third.rendered, render(*third.node));
  EXPECT_EQ(third.tokens, 2u);
  EXPECT_EQ(third.score, 0.7f);
  // The lanes were filed sparse first but come out vector first, so packing puts them in order.
  EXPECT_EQ(third.lane_scores,
            (std::vector<LaneScore>{{LaneKind::kVector, 0.7f}, {LaneKind::kSparse, 1.5f}}));
  EXPECT_TRUE(r.items[0].lane_scores.empty());
  EXPECT_FALSE(lanes.contains(id_of(3)));
  EXPECT_TRUE(lanes.contains(id_of(2))) << "a dropped node keeps its entry";
}

TEST(Pack, LimitDropsTheRestUnrendered) {
  Fixture f;
  f.add(1, 0.9f, 1);
  f.add(2, 0.8f, 1);
  f.add(3, 0.7f, 1);
  LaneScoreMap lanes;
  PackResult r = pack(f.candidates, lanes, 1, std::nullopt, f.estimator);
  EXPECT_EQ(packed_ids(r), (std::vector<StableId>{id_of(1)}));
  EXPECT_EQ(r.dropped, 2u);
  EXPECT_EQ(r.tokens_budget, kUnlimitedTokens);
  // Only the packed node was estimated; the two beyond the limit are just counted as dropped.
  EXPECT_EQ(f.estimator.calls, 1);

  // A limit of 0 means no items, unlike an absent limit, which means no bound.
  PackResult none = pack(f.candidates, lanes, 0, std::nullopt, f.estimator);
  EXPECT_TRUE(none.items.empty());
  EXPECT_EQ(none.dropped, 3u);
}

TEST(Pack, TokenCountsSaturate) {
  Fixture f;
  f.add(1, 0.9f, 4'000'000'000u);
  f.add(2, 0.8f, 4'000'000'000u);  // the sum saturates at the unlimited budget: fits
  f.add(3, 0.7f, 0);
  LaneScoreMap lanes;
  PackResult r = pack(f.candidates, lanes, std::nullopt, std::nullopt, f.estimator);
  EXPECT_EQ(r.items.size(), 3u);
  EXPECT_EQ(r.tokens_used, kUnlimitedTokens);
  EXPECT_EQ(r.dropped, 0u);

  // Node 2 would bring the sum to 8,000,000,000. Wrapped to 32 bits that is 3,705,032,704, which
  // would seem to fit; saturated, it is over the budget. Node 3 costs 0 and fits a full budget.
  PackResult tight = pack(f.candidates, lanes, std::nullopt, 4'000'000'000u, f.estimator);
  EXPECT_EQ(packed_ids(tight), (std::vector<StableId>{id_of(1), id_of(3)}));
  EXPECT_EQ(tight.dropped, 1u);
}

}  // namespace
}  // namespace tavo
