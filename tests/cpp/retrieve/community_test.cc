/*
 * Checks expand_communities, which lengthens a fused result list in place with other members of
 * the communities its leading hits belong to. A map-backed index supplies the communities, so each
 * test sets membership and member order by hand. The tests cover the choice of seeds, the quota
 * for each community, the decayed score, the clamping of the decay and the inputs that must leave
 * the list as it was.
 */
#include "tavo/retrieve/community.h"

#include <gtest/gtest.h>

#include <map>

#include "retrieve/test_ids.h"

namespace tavo {
namespace {

using testing::id_of;

// The two maps are independent and need not agree: a test may list a node under a community that
// `of` does not give for it.
class MapCommunities : public CommunityIndex {
 public:
  std::map<unsigned, uint32_t> of;
  std::map<uint32_t, std::vector<unsigned>> member_lists;
  std::optional<uint32_t> community_of(const StableId& node) const override {
    for (const auto& [n, c] : of) {
      if (id_of(n) == node) return c;
    }
    return std::nullopt;
  }
  // The stored order is kept, since the quota takes the first eligible members. An unknown
  // community gives an empty list.
  std::vector<StableId> members(uint32_t community) const override {
    std::vector<StableId> out;
    auto it = member_lists.find(community);
    if (it != member_lists.end()) {
      for (unsigned n : it->second) out.push_back(id_of(n));
    }
    return out;
  }
};

RankedList list(std::initializer_list<std::pair<unsigned, float>> entries) {
  RankedList out;
  for (auto [id, score] : entries) out.push_back({id_of(id), score});
  return out;
}

TEST(Communities, AppendsNewMembersScoredFromTheBestSeed) {
  MapCommunities index;
  index.of = {{1, 7}, {2, 8}, {3, 7}, {4, 9}};
  // Members already fused (2, 3) or already appended (11) are skipped and
  // do not use up the quota of 2.
  index.member_lists = {{7, {2, 10, 3, 11, 12, 13}}, {8, {11, 14, 15, 16}}, {9, {20}}};
  // The scores are deliberately not descending. Node 4 has the highest but stands fourth, which
  // shows that seeds are taken by position and that the result is not sorted again. Community 7
  // adds 10 and 11 at 0.9 * 0.5 = 0.45, and community 8 adds 14 and 15 at 0.4 * 0.5 = 0.2.
  RankedList fused = list({{1, 0.5f}, {2, 0.4f}, {3, 0.9f}, {4, 1.0f}});
  CommunityOptions options{.expand = true, .seeds = 3, .members = 2, .decay = 0.5f};
  expand_communities(fused, index, options);
  // Community 7's best seed is node 3 (0.9); community 9 (node 4) is past
  // the three seeds.
  EXPECT_EQ(fused, list({{1, 0.5f},
                         {2, 0.4f},
                         {3, 0.9f},
                         {4, 1.0f},
                         {10, 0.45f},
                         {11, 0.45f},
                         {14, 0.2f},
                         {15, 0.2f}}));
}

TEST(Communities, SwitchesAndDecayClamp) {
  MapCommunities index;
  index.of = {{1, 7}};
  index.member_lists = {{7, {5}}};
  const RankedList fused = list({{1, 0.8f}});
  struct Case {
    CommunityOptions options;
    RankedList want;
  };
  // A decay of 2 acts as 1, so node 5 gets the seed's full 0.8. A decay of -1 acts as 0, and the
  // member is still appended, with score 0.
  const Case cases[] = {
      {{.expand = false}, fused},
      {{.expand = true, .seeds = 0}, fused},
      {{.expand = true, .members = 0}, fused},
      {{.expand = true, .decay = 2.0f}, list({{1, 0.8f}, {5, 0.8f}})},
      {{.expand = true, .decay = -1.0f}, list({{1, 0.8f}, {5, 0.0f}})},
  };
  for (const Case& c : cases) {
    RankedList got = fused;
    expand_communities(got, index, c.options);
    EXPECT_EQ(got, c.want);
  }
  RankedList empty;
  expand_communities(empty, index, {.expand = true});
  EXPECT_TRUE(empty.empty());
  MapCommunities no_communities;
  RankedList unchanged = fused;
  expand_communities(unchanged, no_communities, {.expand = true});
  EXPECT_EQ(unchanged, fused);
}

}  // namespace
}  // namespace tavo
