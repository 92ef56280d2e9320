// The union merge of trees, checked against a tree built from scratch out of
// the expected entries.
#include "tavo/repo/tree_merge.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "tavo/prolly/cursor.h"
#include "tavo/prolly/tree_build.h"
#include "tavo/store/memory_stores.h"
#include "testing/repo_helpers.h"

namespace tavo {
namespace {

using testing::id_of;
using Entries = std::map<uint64_t, uint64_t>;  // key number -> value number

Cid value_of(uint64_t v) {
  return Cid::mint(std::vector<uint8_t>{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
}

class TreeMergeTest : public ::testing::Test {
 protected:
  Cid build(const Entries& entries) {
    std::map<ProllyKey, Cid> tree;
    for (const auto& [k, v] : entries) tree.emplace(ProllyKey(id_of(k)), value_of(v));
    return *build_tree(*store_, tree);
  }

  // Checks the merge of `inputs` against the union built directly: every
  // key, the greatest of its values by CID, and its distinct values when
  // there are several.
  void expect_merge(const std::vector<Entries>& inputs, const char* name) {
    std::map<ProllyKey, std::set<Cid>> values;
    std::vector<Cid> roots;
    for (const Entries& e : inputs) {
      roots.push_back(build(e));
      for (const auto& [k, v] : e) values[ProllyKey(id_of(k))].insert(value_of(v));
    }
    std::map<ProllyKey, Cid> kept;
    std::map<ProllyKey, std::vector<Cid>> conflicts;
    for (const auto& [k, vs] : values) {
      kept.emplace(k, *vs.rbegin());
      if (vs.size() > 1) conflicts.emplace(k, std::vector<Cid>(vs.begin(), vs.end()));
    }
    auto merged = merge_trees(*store_, roots);
    ASSERT_TRUE(merged.has_value()) << name << ": " << merged.error().message();
    EXPECT_EQ(merged->root, *build_tree(*store_, kept)) << name;
    EXPECT_EQ(merged->conflicts, conflicts) << name;
    std::vector<TreeEntry> read = *read_tree(*store_, merged->root);
    EXPECT_EQ(read, std::vector<TreeEntry>(kept.begin(), kept.end())) << name;
  }

  std::shared_ptr<MemoryBlockstore> store_ = std::make_shared<MemoryBlockstore>();
};

TEST_F(TreeMergeTest, SmallCases) {
  const Entries abc{{1, 1}, {2, 2}, {3, 3}};
  const struct {
    const char* name;
    std::vector<Entries> inputs;
  } cases[] = {
      {"no trees", {}},
      {"one tree", {abc}},
      {"the same tree twice", {abc, abc}},
      {"empty and non-empty", {{}, abc}},
      {"disjoint", {abc, {{4, 4}, {5, 5}}}},
      {"overlapping with equal values", {abc, {{2, 2}, {9, 9}}}},
      {"a key deleted on one side is kept", {abc, {{1, 1}, {3, 3}}}},
      {"one key with two values", {abc, {{1, 1}, {2, 20}, {3, 3}}}},
      {"three values and a shared one", {abc, {{2, 20}, {3, 3}}, {{2, 21}, {4, 4}}, abc}},
      {"every key in conflict", {abc, {{1, 10}, {2, 20}, {3, 30}}}},
  };
  for (const auto& c : cases) expect_merge(c.inputs, c.name);
}

TEST_F(TreeMergeTest, RandomEditsOfLargeTrees) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 6; ++round) {
    Entries base;
    for (uint64_t k = 0; k < 3000; ++k) base.emplace(k * 3, k);
    std::vector<Entries> inputs;
    const size_t sides = 2 + rng() % 3;
    for (size_t s = 0; s < sides; ++s) {
      Entries e = base;
      const size_t edits = rng() % 4 == 0 ? 0 : 1 + rng() % 200;
      for (size_t i = 0; i < edits; ++i) {
        uint64_t k = rng() % 9100;
        switch (rng() % 3) {
          case 0:
            e.erase(k);
            break;
          case 1:
            e[k] = 10000 + rng() % 3;
            break;  // few values: some sides agree
          default:
            e[k] = k / 3;
            break;
        }
      }
      inputs.push_back(std::move(e));
    }
    expect_merge(inputs, ("round " + std::to_string(round)).c_str());
  }
}

// A tree from another writer whose leaves contradict the boundaries above
// them reads out of key order; it is merged by its entries, without a fault.
// A tree whose keys do not ascend breaks the chunk format: the merge reports
// it as a corrupt block instead of merging whatever order it holds.
TEST_F(TreeMergeTest, TreeOutOfKeyOrder) {
  auto put = [&](Block b) {
    EXPECT_TRUE(store_->put_unverified(b.cid, b.bytes).has_value());
    return b.cid;
  };
  const TreeEntry high{ProllyKey(id_of(50)), value_of(50)};
  const TreeEntry low{ProllyKey(id_of(1)), value_of(1)};
  Cid left = put(encode_leaf(std::vector<TreeEntry>{high}));
  Cid right = put(encode_leaf(std::vector<TreeEntry>{low}));
  Cid odd = put(
      encode_internal(std::vector<TreeEntry>{{high.first, left}, {ProllyKey(id_of(60)), right}}));
  const std::string corrupt = "store: corrupt block: " + right.to_string();
  EXPECT_EQ(read_tree(*store_, odd).error().message(), corrupt);

  Cid other = build({{1, 2}, {7, 7}});
  auto merged = merge_trees(*store_, std::vector<Cid>{odd, other});
  ASSERT_FALSE(merged.has_value());
  EXPECT_EQ(merged.error().message(), corrupt);
}

TEST_F(TreeMergeTest, MissingChunkFails) {
  Cid a = build({{1, 1}});
  Cid missing = Cid::mint(std::vector<uint8_t>{42});
  auto merged = merge_trees(*store_, std::vector<Cid>{a, missing});
  ASSERT_FALSE(merged.has_value());
  EXPECT_EQ(merged.error().message(), "store: not found: " + missing.to_string());
}

}  // namespace
}  // namespace tavo
