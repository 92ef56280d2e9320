// Fusing the ranked lists of the similarity lanes into one list: one lane
// passes through with its own scores; two lanes fuse by reciprocal rank or by
// min-max normalised weighted scores, in 32-bit arithmetic.
#pragma once

#include <span>

#include "tavo/retrieve/ranked_list.h"

namespace tavo {

struct FusionLane {
  RankedList hits;  // in ranked order
  float weight = 1.0f;
};

struct FusionOptions {
  bool score_fusion = true;  // false: reciprocal rank fusion
  float rrf_k = 60.0f;
};

// The fused list in ranked order. `lanes` holds the configured lanes, vector
// lane first; a configured lane counts even without hits.
RankedList fuse_lanes(std::span<const FusionLane> lanes, const FusionOptions& options);

}  // namespace tavo
