// Greedy budget packing: walks the candidates in rank order, renders each,
// and keeps every one that still fits the item limit and the token budget
// (skip and continue, so a later, smaller candidate may still fit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavo/model/node.h"
#include "tavo/retrieve/candidate.h"
#include "tavo/retrieve/lane_scores.h"
#include "tavo/retrieve/token_estimator.h"

namespace tavo {

// The budget reported, and used, when none is set.
inline constexpr uint32_t kUnlimitedTokens = std::numeric_limits<uint32_t>::max();

struct RetrievedItem {
  std::shared_ptr<const Node> node;
  std::string rendered;
  std::vector<LaneScore> lane_scores;  // by lane ascending
  uint32_t tokens = 0;
  float score = 0;
};

struct PackResult {
  std::vector<RetrievedItem> items;
  uint32_t tokens_used = 0;
  uint32_t tokens_budget = kUnlimitedTokens;
  uint32_t dropped = 0;  // saturating
};

// Packs `candidates` in order. Each packed node's lane scores are moved out of
// `lane_scores`. Candidates beyond `limit` are counted as dropped unrendered.
PackResult pack(std::vector<Candidate> candidates, LaneScoreMap& lane_scores,
                std::optional<size_t> limit, std::optional<uint32_t> token_budget,
                const TokenEstimator& estimator);

}  // namespace tavo
