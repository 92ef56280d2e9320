/*
 * Fuses two lanes by summing per-id contributions in a hash map, so an id found by both lanes
 * collects from both. The map has no useful order; the final sort establishes the ranking.
 */
#include "tavo/retrieve/fusion.h"

#include <cmath>
#include <limits>
#include <unordered_map>

namespace tavo {
namespace {

// Lanes whose spread is below this count all their hits as the midpoint.
constexpr float kMinRange = 1e-12f;

using Sums = std::unordered_map<StableId, float, Id16Hash>;

// A NaN weight counts as non-zero.
bool contributes(float weight) {
  return !(weight == 0.0f);
}

void add_reciprocal_ranks(Sums& sums, const FusionLane& lane, float rrf_k) {
  for (size_t r = 0; r < lane.hits.size(); ++r) {
    // Ranks start at 0, hence the added 1: with rrf_k 60 and weight 1, the first hit adds 1/61.
    float denominator = (rrf_k + static_cast<float>(r)) + 1.0f;
    sums[lane.hits[r].id] += lane.weight / denominator;
  }
}

void add_min_max(Sums& sums, const FusionLane& lane) {
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  for (const ScoredId& hit : lane.hits) {
    // A NaN score is kept out of the bounds.
    if (std::isnan(hit.score)) continue;
    lo = std::min(lo, hit.score);
    hi = std::max(hi, hit.score);
  }
  float range = hi - lo;
  bool flat = std::fabs(range) < kMinRange;
  for (const ScoredId& hit : lane.hits) {
    // Scores 6, 4 and 2 become 1, 0.5 and 0. A lane with a single hit has no spread, and the flat
    // case avoids dividing zero by zero.
    float normalised = flat ? 0.5f : (hit.score - lo) / range;
    sums[hit.id] += lane.weight * normalised;
  }
}

}  // namespace

RankedList fuse_lanes(std::span<const FusionLane> lanes, const FusionOptions& options) {
  TAVO_ASSERT(lanes.size() <= 2, "fusion takes at most two lanes");
  if (lanes.empty()) return {};
  if (lanes.size() == 1) return lanes[0].hits;

  Sums sums;
  for (const FusionLane& lane : lanes) {
    // Skipping a zero-weight lane also keeps ids found only there out of the result, instead of
    // listing them with score 0.
    if (lane.hits.empty() || !contributes(lane.weight)) continue;
    if (options.score_fusion) {
      add_min_max(sums, lane);
    } else {
      add_reciprocal_ranks(sums, lane, options.rrf_k);
    }
  }
  RankedList fused;
  fused.reserve(sums.size());
  for (const auto& [id, score] : sums) fused.push_back({id, score});
  sort_ranked(fused);
  return fused;
}

}  // namespace tavo
