// Community expansion: members of the communities of the best fused hits join
// the fused list, scored from their community's best seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tavo/base/ids.h"
#include "tavo/retrieve/ranked_list.h"

namespace tavo {

class CommunityIndex {
 public:
  CommunityIndex() = default;
  virtual ~CommunityIndex() = default;
  CommunityIndex(const CommunityIndex&) = delete;
  CommunityIndex& operator=(const CommunityIndex&) = delete;

  // The community of `node`, if it has one. Safe to call from several threads.
  virtual std::optional<uint32_t> community_of(const StableId& node) const = 0;
  // The members of `community`, in the order expansion should take them.
  virtual std::vector<StableId> members(uint32_t community) const = 0;
};

struct CommunityOptions {
  bool expand = false;
  size_t seeds = 3;     // top fused hits whose communities are expanded
  size_t members = 10;  // members taken per community
  float decay = 0.85f;  // factor on a community's best seed score
};

// Appends new community members after the fused hits (no re-sort). Does
// nothing unless `options.expand` is set, `fused` is not empty and both
// counts are above 0.
void expand_communities(RankedList& fused, const CommunityIndex& index,
                        const CommunityOptions& options);

}  // namespace tavo
