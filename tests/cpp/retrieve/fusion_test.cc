/*
 * Checks how ranked lists from several lanes are fused into one, and how the score each lane gave
 * a node is kept beside the result. With the first option true, fuse_lanes scales each lane's
 * scores by their minimum and maximum; with false it uses reciprocal ranks and the constant k.
 * Both modes add up weighted contributions per node and sort by the sum. Scores are compared bit
 * by bit, so the order of the 32-bit float operations is part of what is tested.
 */
#include "tavo/retrieve/fusion.h"

#include <gtest/gtest.h>

#include <limits>

#include "retrieve/test_ids.h"
#include "tavo/retrieve/lane_scores.h"

namespace tavo {
namespace {

using testing::bits;
using testing::id_of;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

RankedList list(std::initializer_list<std::pair<unsigned, float>> entries) {
  RankedList out;
  for (auto [id, score] : entries) out.push_back({id_of(id), score});
  return out;
}

// Comparing bits lets an expected NaN match, which == never would, and catches a difference in the
// last place. The size is asserted first so that the indexing stays in range.
void expect_list(const RankedList& got, const RankedList& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].id, want[i].id);
    EXPECT_EQ(bits(got[i].score), bits(want[i].score)) << got[i].score << " vs " << want[i].score;
  }
}

TEST(Fusion, NoLaneGivesNothingAndOneLanePassesThroughUnweighted) {
  EXPECT_TRUE(fuse_lanes({}, {}).empty());
  for (bool score_fusion : {true, false}) {
    // A weight of 0, a NaN score and an unsorted order would each change the result if a single
    // lane were fused like several; here all three must come back untouched.
    FusionLane lane{list({{3, 0.9f}, {1, 0.2f}, {2, kNaN}}), 0.0f};
    RankedList fused = fuse_lanes({&lane, 1}, {score_fusion, 60.0f});
    expect_list(fused, lane.hits);
  }
}

TEST(Fusion, ReciprocalRankFusion) {
  FusionLane vec{list({{1, 0.9f}, {2, 0.8f}}), 1.0f};
  FusionLane sparse{list({{2, 7.0f}, {3, 5.0f}}), 1.0f};
  FusionLane lanes[] = {vec, sparse};
  RankedList fused = fuse_lanes(lanes, {false, 60.0f});
  // The first hit of a weight-1 lane adds 1/61, the second 1/62.
  float first = 1.0f / 61.0f;
  float second = 1.0f / 62.0f;
  // Node 2 is second in one lane and first in the other, so it gets 1/62 + 1/61, about 0.0325, and
  // passes node 1 with 1/61 alone.
  expect_list(fused, list({{2, second + first}, {1, first}, {3, second}}));

  // The denominator is (k + r) + 1 in 32-bit floats: with k = 2^24 the
  // rank's +1 steps are lost to rounding one at a time.
  FusionLane long_lane{list({{1, 0}, {2, 0}}), 1.0f};
  FusionLane other{list({{3, 0}}), 1.0f};
  FusionLane big[] = {long_lane, other};
  // Adding rank and 1 together first would give 2^24 + 2 for the second hit, which a float can
  // hold, and so a smaller score than the one expected here.
  RankedList rounded = fuse_lanes(big, {false, 16777216.0f});
  float d0 = (16777216.0f + 0.0f) + 1.0f;  // 2^24 + 1 rounds to 2^24
  float d1 = (16777216.0f + 1.0f) + 1.0f;  // so does each step
  ASSERT_EQ(d0, 16777216.0f);
  ASSERT_EQ(d1, 16777216.0f);
  expect_list(rounded,
              list({{1, 1.0f / 16777216.0f}, {2, 1.0f / 16777216.0f}, {3, 1.0f / 16777216.0f}}));
}

TEST(Fusion, ZeroWeightLaneContributesNothingButNaNWeightDoes) {
  FusionLane vec{list({{1, 0.9f}, {2, 0.5f}}), 0.0f};
  FusionLane sparse{list({{2, 3.0f}, {3, 1.0f}}), 2.0f};
  FusionLane lanes[] = {vec, sparse};
  for (bool score_fusion : {true, false}) {
    RankedList fused = fuse_lanes(lanes, {score_fusion, 60.0f});
    // Node 2 is in both lanes and keeps only its sparse share. Zero weight drops a lane only when
    // there are several; a lone lane passes through whatever its weight.
    ASSERT_EQ(fused.size(), 2u) << "node 1 is only in the zero-weight lane";
    EXPECT_EQ(fused[0].id, id_of(2));
    EXPECT_EQ(fused[1].id, id_of(3));
  }
  // NaN does not compare equal to 0, so this lane is not skipped and node 1 enters the result.
  FusionLane nan_lane{list({{1, 0.9f}}), kNaN};
  FusionLane with_nan[] = {nan_lane, sparse};
  RankedList fused = fuse_lanes(with_nan, {false, 60.0f});
  ASSERT_EQ(fused.size(), 3u);
  EXPECT_EQ(fused.back().id, id_of(1));  // its NaN score ranks last
  EXPECT_TRUE(std::isnan(fused.back().score));
}

TEST(Fusion, MinMaxFusion) {
  FusionLane vec{list({{1, 0.9f}, {2, 0.3f}, {3, 0.1f}, {4, kNaN}}), 1.0f};
  FusionLane sparse{list({{3, 4.0f}, {5, 2.0f}}), 0.5f};
  FusionLane lanes[] = {vec, sparse};
  RankedList fused = fuse_lanes(lanes, {true, 60.0f});
  // Vector lane: min 0.1 and max 0.9 ignore the NaN; range 0.8. Sparse lane:
  // min 2, max 4; its hits add 0.5 * 1 and 0.5 * 0.
  float range = 0.9f - 0.1f;
  // These are written as the full arithmetic instead of 1, 0.25 and 0 so that they round as the
  // fused scores do.
  float v1 = 1.0f * ((0.9f - 0.1f) / range);
  float v2 = 1.0f * ((0.3f - 0.1f) / range);
  float v3 = 1.0f * ((0.1f - 0.1f) / range);
  // Node 3 is last in the vector lane but gets 0 + 0.5 and passes node 2 at about 0.25. Node 5
  // stays in the list with score 0, and the NaN hit sorts last.
  expect_list(fused, list({{1, v1}, {3, v3 + 0.5f * 1.0f}, {2, v2}, {5, 0.5f * 0.0f}, {4, kNaN}}));
}

TEST(Fusion, MinMaxFlatLaneGivesHalfWeight) {
  // Range below 1e-12 (as a 32-bit float): every hit counts 0.5.
  FusionLane flat{list({{1, 0.3f}, {2, 0.3f}}), 2.0f};
  // The range 1e-13 is under the limit, so both hits get 0.5 * 1. The lane `wide` has range 2e-12,
  // just over it, and is scaled normally to 1 and 0.
  FusionLane tiny{list({{3, 1e-13f}, {4, 0.0f}}), 1.0f};
  FusionLane wide{list({{5, 2e-12f}, {6, 0.0f}}), 1.0f};
  FusionLane first[] = {flat, tiny};
  expect_list(fuse_lanes(first, {true, 60.0f}), list({{1, 1.0f}, {2, 1.0f}, {3, 0.5f}, {4, 0.5f}}));
  FusionLane second[] = {flat, wide};
  expect_list(fuse_lanes(second, {true, 60.0f}),
              list({{1, 1.0f}, {2, 1.0f}, {5, 1.0f}, {6, 0.0f}}));
}

TEST(LaneScores, RecordedInStageOrderAndTakenSortedByLane) {
  LaneScoreMap map;
  record_lane(map, LaneKind::kSparse, list({{1, 3.0f}, {2, 1.0f}}));
  record_lane(map, LaneKind::kVector, list({{1, 0.5f}}));
  map[id_of(1)].push_back({LaneKind::kRerank, 9.0f});
  map[id_of(1)].push_back({LaneKind::kVector, 0.25f});

  // Sparse was recorded first but comes out after vector. The two vector scores keep the order in
  // which they were recorded, 0.5 before 0.25.
  std::vector<LaneScore> got = take_lane_scores(map, id_of(1));
  std::vector<LaneScore> want = {{LaneKind::kVector, 0.5f},
                                 {LaneKind::kVector, 0.25f},
                                 {LaneKind::kSparse, 3.0f},
                                 {LaneKind::kRerank, 9.0f}};
  EXPECT_EQ(got, want);
  // Taking the scores removes the node's entry, so a second take gives an empty list, while node 2
  // keeps its own.
  EXPECT_FALSE(map.contains(id_of(1)));
  EXPECT_TRUE(take_lane_scores(map, id_of(1)).empty());
  EXPECT_EQ(take_lane_scores(map, id_of(2)), (std::vector<LaneScore>{{LaneKind::kSparse, 1.0f}}));
}

}  // namespace
}  // namespace tavo
