// The tree checker: trees the builder makes pass, and each rule a stored tree
// can break is reported against the chunk that breaks it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "prolly_test_util.h"
#include "tavo/prolly/tree_build.h"
#include "tavo/prolly/tree_check.h"

namespace tavo {
namespace {

using test::fixture_entries;

std::vector<std::string> check(const Blockstore& store, const Cid& root, size_t* chunks = nullptr) {
  std::vector<std::string> problems;
  TreeChecker checker(store, [&](std::string line) { problems.push_back(std::move(line)); });
  checker.check(root);
  if (chunks) *chunks = checker.chunks();
  return problems;
}

Cid put(MemoryBlockstore& store, Block block) {
  return put_block(store, std::move(block)).value();
}

TEST(TreeCheck, BuiltTreesPass) {
  MemoryBlockstore store;
  for (uint32_t n : {0u, 1u, 15u, 600u, 5000u}) {
    Cid root = build_tree(store, fixture_entries(n)).value();
    size_t chunks = 0;
    EXPECT_EQ(check(store, root, &chunks), std::vector<std::string>{}) << n;
    EXPECT_GE(chunks, n > 600 ? 10u : 1u);
  }
}

TEST(TreeCheck, ReportsEachBrokenRule) {
  MemoryBlockstore store;
  std::vector<TreeEntry> entries = fixture_entries(40);
  auto leaf = [&](size_t from, size_t to) {
    return put(store, encode_leaf(std::span(entries).subspan(from, to - from)));
  };
  auto internal = [&](std::vector<TreeEntry> refs) { return put(store, encode_internal(refs)); };
  auto only = [&](const Cid& root, const Cid& culprit, std::string_view what) {
    std::vector<std::string> problems = check(store, root);
    ASSERT_EQ(problems.size(), 1u) << ::testing::PrintToString(problems);
    EXPECT_EQ(problems[0].rfind(culprit.to_string() + ": ", 0), 0u) << problems[0];
    EXPECT_NE(problems[0].find(what), std::string::npos) << problems[0];
  };

  // A chunk cut short of a boundary (10 items, not the last of its level).
  Cid a = leaf(0, 10), b = leaf(10, 25);  // too short to be cut inside
  only(internal({{entries[0].first, a}, {entries[10].first, b}}), a, "does not cut");

  // Keys out of order inside a leaf.
  std::vector<TreeEntry> swapped(entries.begin(), entries.begin() + 5);
  std::swap(swapped[1], swapped[2]);
  Cid bad = put(store, encode_leaf(swapped));
  only(bad, bad, "out of order");

  // A boundary that is not the first key under its child, which puts the
  // child's first key outside the range its parent gives it.
  MemoryBlockstore big;
  std::vector<TreeEntry> many = fixture_entries(3000);
  Cid root = build_tree(big, many).value();
  Chunk top = decode_chunk(*big.get(root).value()).value();
  ASSERT_FALSE(top.leaf);
  top.items[1].first = many.back().first;
  Cid moved = put_block(big, encode_chunk(top)).value();
  std::vector<std::string> problems = check(big, moved);
  EXPECT_TRUE(std::ranges::any_of(problems, [](const std::string& p) {
    return p.find("differs from the first key") != std::string::npos;
  }));

  // A missing child.
  Cid gone = leaf(10, 24);
  Cid parent = internal({{entries[0].first, a}, {entries[10].first, gone}});
  ASSERT_TRUE(store.delete_block(gone));
  EXPECT_TRUE(std::ranges::any_of(check(store, parent), [&](const std::string& p) {
    return p == gone.to_string() + ": missing tree chunk";
  }));
}

}  // namespace
}  // namespace tavo
