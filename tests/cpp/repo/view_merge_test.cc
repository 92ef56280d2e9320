// Merging views: refs through signed terms, heads, remote refs, working-copy
// commit, tombstones and the fields taken from the base.
#include "tavo/repo/view_merge.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/repo_helpers.h"

namespace tavo {
namespace {

using testing::id_of;

// Different numbers give different CIDs, but the CIDs need not sort in the order of the numbers.
Cid commit_cid(uint8_t n) {
  return Cid::mint(std::vector<uint8_t>{n});
}

// Each want follows from summing signed terms: the base, plus each side's value minus the base.
// For "both moved apart" that is c0 + (c2 - c0) + (c1 - c0) = c1 + c2 - c0, which is conflict12.
// Equal changes count once, so two sides moving to c1 give plain c1 and not a conflict.
TEST(MergeRef, Table) {
  // Four commits in CID order, whatever their numbers.
  std::vector<Cid> c{commit_cid(1), commit_cid(2), commit_cid(3), commit_cid(4)};
  // The expected conflicts list their terms in CID order. The sort lets the table write them by
  // index, and "both moved apart" passes n2 before n1 to show that the order of the sides does not
  // matter.
  std::ranges::sort(c);
  const RefTarget n0 = RefTarget::normal(c[0]), n1 = RefTarget::normal(c[1]),
                  n2 = RefTarget::normal(c[2]), n3 = RefTarget::normal(c[3]);
  const RefTarget* none = nullptr;
  // The first list holds the added terms and the second the removed ones, so this reads as c1 + c2
  // - c0.
  const RefTarget conflict12 = RefTarget::conflicted({c[1], c[2]}, {c[0]});

  // A null base or side means the ref does not exist there, and a want of nullopt means the merged
  // view has no such ref. The pointers refer to the locals above, which must outlive the table.
  struct Case {
    const char* name;
    const RefTarget* base;
    std::vector<const RefTarget*> sides;
    std::optional<RefTarget> want;
  };
  const Case cases[] = {
      {"unchanged everywhere", &n0, {&n0, &n0}, n0},
      {"absent everywhere", none, {none, none}, std::nullopt},
      {"one side moved", &n0, {&n1, &n0}, n1},
      {"the other side moved", &n0, {&n0, &n1}, n1},
      {"both moved to the same", &n0, {&n1, &n1}, n1},
      {"both moved apart", &n0, {&n2, &n1}, conflict12},
      {"one side deleted", &n0, {none, &n0}, std::nullopt},
      {"both deleted", &n0, {none, none}, std::nullopt},
      {"one deleted, one moved", &n0, {none, &n1}, RefTarget::conflicted({c[1]}, {c[0]})},
      {"created on one side", none, {&n1, none}, n1},
      {"created apart", none, {&n1, &n2}, RefTarget::conflicted({c[1], c[2]}, {})},
      {"three sides, two moved apart", &n0, {&n1, &n0, &n2}, conflict12},
      {"three sides, one moved", &n0, {&n0, &n3, &n0}, n3},
      {"a side resolves the base's conflict", &conflict12, {&conflict12, &n1}, n1},
      // Each side's change is taken on top of the other: the sum of the terms
      // is the base's own commit.
      {"both sides resolve it apart", &conflict12, {&n1, &n2}, n0},
  };
  for (const Case& t : cases) {
    EXPECT_EQ(merge_ref(t.base, t.sides), t.want) << t.name;
  }
}

TEST(MergeViews, FieldsOtherThanRefs) {
  const Cid c1 = commit_cid(1), c2 = commit_cid(2), c3 = commit_cid(3);
  // Only the reason differs between tombstones of the same id, so it shows which view's tombstone
  // was kept.
  auto tomb = [](uint64_t id, std::string reason) {
    return Tombstone{id_of(id), std::move(reason), 5, {}};
  };
  View base;
  base.heads = {c2};
  base.remote_refs["origin"]["refs/heads/main"] = RefTarget::normal(c1);
  base.wc_commit = c1;
  base.tombstones = {{id_of(1), tomb(1, "base")}, {id_of(2), tomb(2, "base")}};
  base.extra = {{"note", Value("from base")}};

  View s1;
  // The heads are given out of order and without the base's c2, so the check below covers both the
  // union and its sorting.
  s1.heads = {c3, c1};
  s1.tombstones = {{id_of(2), tomb(2, "first")}, {id_of(3), tomb(3, "first")}};
  s1.extra = {{"note", Value("from a side")}};
  View s2;
  s2.heads = {c2};
  s2.remote_refs["upstream"]["refs/heads/dev"] = RefTarget::normal(c3);
  s2.wc_commit = c3;
  s2.tombstones = {{id_of(3), tomb(3, "second")}};
  std::vector<View> sides{s1, s2};

  View merged = merge_views(base, sides);
  std::vector<Cid> heads{c1, c2, c3};
  std::ranges::sort(heads);
  EXPECT_EQ(merged.heads, heads);
  // The last side with any remote refs replaces the whole map: the base's "origin" entry is gone,
  // and the empty map of s1 has no effect.
  EXPECT_EQ(merged.remote_refs, s2.remote_refs);
  EXPECT_EQ(merged.wc_commit, c3);
  // Tombstones are a union in which later views win: id 1 survives from the base alone, s1
  // overrides the base for id 2, and s2 overrides s1 for id 3.
  EXPECT_EQ(merged.tombstones, (std::map<StableId, Tombstone>{{id_of(1), tomb(1, "base")},
                                                              {id_of(2), tomb(2, "first")},
                                                              {id_of(3), tomb(3, "second")}}));
  EXPECT_EQ(merged.extra, base.extra);

  // Sides without remote refs or working copy leave the base's.
  View plain;
  std::vector<View> plain_sides{plain, plain};
  View kept = merge_views(base, plain_sides);
  EXPECT_EQ(kept.remote_refs, base.remote_refs);
  EXPECT_EQ(kept.wc_commit, base.wc_commit);
  EXPECT_EQ(kept.tombstones, base.tombstones);
  EXPECT_EQ(kept.heads, base.heads);
}

TEST(MergeViews, RefsByName) {
  const Cid c0 = commit_cid(10), c1 = commit_cid(11);
  View base;
  base.refs = {{"refs/heads/main", RefTarget::normal(c0)},
               {"refs/tags/old", RefTarget::normal(c0)}};
  // The sides start as copies because a ref missing from a side counts as deleted there; an empty
  // view would drop both refs instead of leaving them alone.
  View s1 = base, s2 = base;
  s1.refs["refs/heads/main"] = RefTarget::normal(c1);
  s2.refs.erase("refs/tags/old");
  s2.refs["refs/heads/new"] = RefTarget::normal(c1);
  std::vector<View> sides{s1, s2};
  EXPECT_EQ(merge_views(base, sides).refs, (RefMap{{"refs/heads/main", RefTarget::normal(c1)},
                                                   {"refs/heads/new", RefTarget::normal(c1)}}));
}

}  // namespace
}  // namespace tavo
