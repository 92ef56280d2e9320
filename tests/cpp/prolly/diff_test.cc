// The tree diff: equal to comparing the two trees' full entry lists, for
// random edits of every kind and trees of different heights, while reading
// only the chunks on the paths to the changes.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "prolly_test_util.h"
#include "tavo/prolly/cursor.h"
#include "tavo/prolly/diff.h"
#include "tavo/prolly/rewrite.h"
#include "tavo/prolly/tree_build.h"

namespace tavo {
namespace {

using test::CountingBlockstore;
using test::fixture_entries;
using test::fixture_value;
using test::random_key;

// The reference: both trees read whole and compared key by key.
std::vector<TreeChange> full_diff(const Blockstore& store, const std::optional<Cid>& a,
                                  const std::optional<Cid>& b) {
  std::map<ProllyKey, std::pair<std::optional<Cid>, std::optional<Cid>>> by_key;
  if (a) {
    std::vector<TreeEntry> entries = read_tree(store, *a).value();
    for (const auto& [k, v] : entries) by_key[k].first = v;
  }
  if (b) {
    std::vector<TreeEntry> entries = read_tree(store, *b).value();
    for (const auto& [k, v] : entries) by_key[k].second = v;
  }
  std::vector<TreeChange> out;
  for (const auto& [k, vs] : by_key) {
    if (vs.first != vs.second) out.push_back({k, vs.first, vs.second});
  }
  return out;
}

TEST(TreeDiff, EqualsAComparisonOfFullScans) {
  std::mt19937_64 rng(11);
  CountingBlockstore store;
  std::vector<TreeEntry> entries = fixture_entries(3000);
  Cid base = build_tree(store, entries).value();
  // Edits from one key to most of the tree, so that heights differ too.
  for (size_t edits : {1u, 2u, 10u, 200u, 2900u}) {
    for (int round = 0; round < 6; ++round) {
      std::map<ProllyKey, Cid> upserts;
      std::vector<ProllyKey> removals;
      for (size_t i = 0; i < edits; ++i) {
        switch (rng() % 3) {
          case 0:
            upserts[random_key(rng)] = fixture_value(rng());
            break;
          case 1:
            upserts[entries[rng() % entries.size()].first] = fixture_value(rng());
            break;
          default:
            removals.push_back(entries[rng() % entries.size()].first);
        }
      }
      std::sort(removals.begin(), removals.end());
      removals.erase(std::unique(removals.begin(), removals.end()), removals.end());
      std::vector<TreeEntry> ups(upserts.begin(), upserts.end());
      Cid edited = rewrite_tree(store, base, ups, removals).value();
      EXPECT_EQ(diff_trees(store, base, edited).value(), full_diff(store, base, edited));
      EXPECT_EQ(diff_trees(store, edited, base).value(), full_diff(store, edited, base));
    }
  }
  // The empty tree on either side, and a tree against itself.
  EXPECT_EQ(diff_trees(store, std::nullopt, base).value().size(), entries.size());
  EXPECT_EQ(diff_trees(store, base, std::nullopt).value(), full_diff(store, base, std::nullopt));
  EXPECT_TRUE(diff_trees(store, base, base).value().empty());
}

TEST(TreeDiff, OneChangeInALargeTreeReadsAFewChunks) {
  CountingBlockstore store;
  std::vector<TreeEntry> entries = fixture_entries(100000);
  Cid base = build_tree(store, entries).value();
  TreeEntry changed{entries[54321].first, fixture_value(7)};
  Cid edited = rewrite_tree(store, base, std::span(&changed, 1), {}).value();
  store.gets = 0;
  std::vector<TreeChange> diff = diff_trees(store, base, edited).value();
  ASSERT_EQ(diff.size(), 1u);
  EXPECT_EQ(diff[0].key, changed.first);
  EXPECT_EQ(diff[0].after, changed.second);
  // Two root-to-leaf paths (the first children read for the heights too).
  EXPECT_LT(store.gets.load(), 20u);
}

}  // namespace
}  // namespace tavo
