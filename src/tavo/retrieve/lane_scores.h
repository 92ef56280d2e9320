// Score provenance: which stage gave a node which score. The lane-score map
// records it for the result; it never changes the ranking.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "tavo/base/ids.h"
#include "tavo/retrieve/ranked_list.h"

namespace tavo {

// Where a score came from; the numbers are part of the result records.
enum class LaneKind : uint8_t { kVector = 0, kSparse = 1, kGraph = 2, kRerank = 3 };

struct LaneScore {
  LaneKind lane = LaneKind::kVector;
  float score = 0;
  friend bool operator==(const LaneScore&, const LaneScore&) = default;
};

// Node id -> its lane scores in the order the stages added them.
using LaneScoreMap = std::unordered_map<StableId, std::vector<LaneScore>, Id16Hash>;

// Appends (lane, score) for every hit, in list order.
void record_lane(LaneScoreMap& map, LaneKind lane, const RankedList& hits);

// Removes the node's entry and returns it sorted by lane ascending (stable);
// empty when the node has none.
std::vector<LaneScore> take_lane_scores(LaneScoreMap& map, const StableId& id);

}  // namespace tavo
