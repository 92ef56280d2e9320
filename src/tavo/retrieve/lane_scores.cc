/*
 * Appends each stage's hits to a per-node list and later hands that list over, ordered by lane.
 */
#include "tavo/retrieve/lane_scores.h"

#include <algorithm>

namespace tavo {

void record_lane(LaneScoreMap& map, LaneKind lane, const RankedList& hits) {
  for (const ScoredId& hit : hits) map[hit.id].push_back({lane, hit.score});
}

std::vector<LaneScore> take_lane_scores(LaneScoreMap& map, const StableId& id) {
  auto it = map.find(id);
  if (it == map.end()) return {};
  // Moved out first, because the erase below destroys the mapped vector.
  std::vector<LaneScore> scores = std::move(it->second);
  map.erase(it);
  std::stable_sort(scores.begin(), scores.end(),
                   [](const LaneScore& a, const LaneScore& b) { return a.lane < b.lane; });
  return scores;
}

}  // namespace tavo
