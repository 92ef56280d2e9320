/*
 * Renders candidates one at a time, estimates their tokens, and either moves them into the result
 * or counts them as dropped.
 */
#include "tavo/retrieve/pack.h"

#include "tavo/retrieve/render.h"

namespace tavo {
namespace {

uint32_t saturating_add(uint32_t a, uint32_t b) {
  // Unsigned addition wraps, so a sum below a means overflow: 4294967290 + 10 wraps to 4 and
  // yields the maximum.
  uint32_t sum = a + b;
  return sum < a ? kUnlimitedTokens : sum;
}

}  // namespace

PackResult pack(std::vector<Candidate> candidates, LaneScoreMap& lane_scores,
                std::optional<size_t> limit, std::optional<uint32_t> token_budget,
                const TokenEstimator& estimator) {
  PackResult result;
  result.tokens_budget = token_budget.value_or(kUnlimitedTokens);
  for (Candidate& candidate : candidates) {
    if (limit && result.items.size() >= *limit) {
      result.dropped = saturating_add(result.dropped, 1);
      continue;
    }
    std::string rendered = render(*candidate.node);
    uint32_t tokens = estimator.estimate(rendered);
    uint32_t next = saturating_add(result.tokens_used, tokens);
    // Without a budget even a saturated total passes. With a budget of 100 and 60 used, 50 tokens
    // are dropped but 40 still fit.
    if (next > result.tokens_budget) {
      result.dropped = saturating_add(result.dropped, 1);
      continue;
    }
    result.tokens_used = next;
    result.items.push_back({std::move(candidate.node), std::move(rendered),
                            take_lane_scores(lane_scores, candidate.id), tokens, candidate.score});
  }
  return result;
}

}  // namespace tavo
