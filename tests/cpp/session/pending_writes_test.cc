// Pending writes whose vectors lie in slabs land as the same writes given
// with their vectors do, including writes that name one node more than once.
#include <gtest/gtest.h>

#include "tavo/session/node_writes.h"
#include "testing/repo_helpers.h"

namespace tavo {
namespace {

using testing::f32_entry;
using testing::id_of;
using testing::make_node;
using testing::options;

NodeAddition addition(uint64_t n, int64_t v) {
  return NodeAddition{make_node(id_of(n), "Memory", {{"v", Value::integer(v)}}), std::nullopt};
}

// What a batch is made of: an addition (with its vector, or none), a revision
// keeping the embeddings, or a removal.
struct Step {
  enum Kind { kAdd, kRevise, kRemove } kind;
  uint64_t node;
  std::vector<float> vector;
};

// The roots a batch leaves, landed once from pending writes with the vectors
// in slabs and once as plain writes.
std::pair<Commit, Commit> land_both(const std::vector<Step>& steps) {
  auto land = [&](bool slabs) {
    testing::MemoryRepo m;
    RepoCell cell(m.repo);
    PendingWrites pending;
    std::vector<StagedWrite> writes;
    for (const Step& s : steps) {
      StagedWrite w;
      if (s.kind == Step::kAdd) {
        NodeAddition a = addition(s.node, static_cast<int64_t>(s.vector.size()));
        if (!slabs && !s.vector.empty()) a.embedding = f32_entry("m", s.vector);
        w = std::move(a);
      } else if (s.kind == Step::kRevise) {
        NodeEdit edit;
        edit.summary = "revised";
        edit.keep_embeddings = true;
        w = NodeRevision{id_of(s.node), std::move(edit)};
      } else {
        w = NodeRemoval{id_of(s.node), false};
      }
      if (!slabs) {
        writes.push_back(std::move(w));
        continue;
      }
      pending.add(std::move(w));
      if (s.kind == Step::kAdd && !s.vector.empty()) {
        EXPECT_TRUE(pending.attach_embedding_f32("m", s.vector));
      }
    }
    auto landed = slabs ? commit_writes(cell, options(), pending)
                        : commit_writes(cell, options(), std::move(writes));
    EXPECT_TRUE(landed && *landed);
    EXPECT_TRUE(pending.empty());
    return *(*landed)->repo.head_commit();
  };
  return {land(true), land(false)};
}

TEST(PendingWritesTest, VectorsInSlabsLandAsGivenOnes) {
  const std::vector<std::vector<Step>> batches = {
      // Many single additions: every bucket stored as it is staged.
      [] {
        std::vector<Step> s;
        for (uint64_t n = 1; n <= 3000; ++n) {
          s.push_back({Step::kAdd, n, {static_cast<float>(n), 0.5f, -1.0f}});
        }
        s.push_back({Step::kAdd, 5000, {}});  // no vector
        return s;
      }(),
      // One node named twice or more: added again with another vector,
      // revised keeping its embeddings, removed, removed then added.
      {{Step::kAdd, 1, {1, 1, 1}},
       {Step::kAdd, 2, {2, 2, 2}},
       {Step::kAdd, 1, {3, 3, 3}},
       {Step::kAdd, 3, {4, 4, 4}},
       {Step::kRevise, 3, {}},
       {Step::kAdd, 4, {5, 5, 5}},
       {Step::kRemove, 4, {}},
       {Step::kRemove, 6, {}},
       {Step::kAdd, 6, {6, 6, 6}}},
  };
  for (const auto& steps : batches) {
    auto [slabs, given] = land_both(steps);
    EXPECT_EQ(slabs.nodes, given.nodes);
    EXPECT_EQ(slabs.indexes, given.indexes);
    EXPECT_EQ(slabs.embeddings, given.embeddings);
    EXPECT_TRUE(slabs.embeddings.has_value());
  }
}

// Replacing the pending vector of an addition keeps only the last one.
TEST(PendingWritesTest, ALaterVectorReplacesTheEarlierOne) {
  testing::MemoryRepo m;
  RepoCell cell(m.repo);
  PendingWrites pending;
  EXPECT_FALSE(pending.attach_embedding_f32("m", std::vector<float>{1}));
  pending.add(addition(1, 1));
  EXPECT_TRUE(pending.attach_embedding_f32("m", std::vector<float>{1, 2}));
  EXPECT_TRUE(pending.attach_embedding_f32("m", std::vector<float>{3, 4, 5}));
  EXPECT_EQ(pending.dim_of("m"), 3u);
  auto landed = commit_writes(cell, options(), pending);
  ASSERT_TRUE(landed && *landed);

  testing::MemoryRepo other;
  RepoCell given(other.repo);
  std::vector<StagedWrite> writes;
  NodeAddition a = addition(1, 1);
  a.embedding = f32_entry("m", {3, 4, 5});
  writes.push_back(std::move(a));
  auto expected = commit_writes(given, options(), std::move(writes));
  ASSERT_TRUE(expected && *expected);
  EXPECT_EQ((*landed)->repo.head_commit()->embeddings, (*expected)->repo.head_commit()->embeddings);
}

}  // namespace
}  // namespace tavo
