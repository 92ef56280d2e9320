/*
 * Extends the fused list with nodes that share a community with one of its leading hits. The
 * leading hits are first reduced to distinct communities, then each community's members are
 * appended in turn, so additions come out grouped by community.
 */
#include "tavo/retrieve/community.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <utility>

namespace tavo {

void expand_communities(RankedList& fused, const CommunityIndex& index,
                        const CommunityOptions& options) {
  if (!options.expand || fused.empty() || options.seeds == 0 || options.members == 0) return;

  // Distinct communities in first-seen order, each with its best seed score.
  std::vector<std::pair<uint32_t, float>> best;
  size_t seeds = std::min(options.seeds, fused.size());
  for (size_t i = 0; i < seeds; ++i) {
    std::optional<uint32_t> c = index.community_of(fused[i].id);
    if (!c) continue;
    auto it = std::find_if(best.begin(), best.end(), [&](const auto& b) { return b.first == *c; });
    if (it == best.end()) {
      best.emplace_back(*c, fused[i].score);
    } else {
      it->second = std::fmax(it->second, fused[i].score);
    }
  }
  if (best.empty()) return;

  float factor = std::clamp(options.decay, 0.0f, 1.0f);
  // This covers every fused hit, not just the seeds, so existing hits keep their own scores. With
  // decay 0.85, a best seed of 0.8 gives new members 0.68.
  std::unordered_set<StableId, Id16Hash> seen;
  for (const ScoredId& hit : fused) seen.insert(hit.id);
  for (const auto& [community, top] : best) {
    float score = top * factor;
    size_t taken = 0;
    for (const StableId& member : index.members(community)) {
      if (taken == options.members) break;
      // Members already present do not use up the community's allowance.
      if (!seen.insert(member).second) continue;
      fused.push_back({member, score});
      ++taken;
    }
  }
}

}  // namespace tavo
