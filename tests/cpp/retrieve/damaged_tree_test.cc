// A head commit whose node tree is damaged (keys out of order, as a faulty
// writer or a damaged disk could leave it): every reader and the next commit
// report a corrupt block instead of breaking an invariant of their own.
#include <gtest/gtest.h>

#include "tavo/index/index_build.h"
#include "tavo/model/commit.h"
#include "tavo/model/operation.h"
#include "tavo/prolly/tree_build.h"
#include "tavo/query/query.h"
#include "tavo/retrieve/retriever.h"
#include "tavo/retrieve/sparse_build.h"
#include "tavo/retrieve/vector_build.h"
#include "testing/repo_helpers.h"

namespace tavo {
namespace {

using testing::f32_entry;
using testing::id_of;
using testing::make_node;

// SetUp publishes an operation whose head commit has the damaged node tree, and the tests then
// read or extend that commit through `repo`.
class DamagedTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Blockstore& store = *m.blocks;
    // Two real nodes with embeddings, listed in the wrong order.
    std::vector<TreeEntry> entries;
    std::map<ProllyKey, Cid> buckets;
    // The vector keeps this descending order for the node leaf, while the `buckets` map sorts its
    // own keys, so the embeddings tree stays well formed.
    for (uint64_t n : {2, 1}) {
      Node node = make_node(id_of(n), "Memory");
      // The names "v" here and "m" below are the ones the tests ask for, so the index builds have
      // matching embeddings to look for.
      node.sparse_embed = SparseEmbedding{{1}, {1.0f}, "v"};
      Cid cid = *put_block(store, encode_node(node));
      entries.emplace_back(ProllyKey(node.id), cid);
      EmbeddingBucket bucket;
      bucket.upsert(f32_entry("m", {1, 0}));
      buckets[embedding_key(cid)] = *put_block(store, encode_embedding_bucket(bucket));
    }
    // The leaf is encoded by hand and stored directly, so that its entries stay in the wrong
    // order.
    Block leaf = encode_leaf(entries);
    ASSERT_TRUE(store.put_unverified(leaf.cid, leaf.bytes));
    bad_leaf = leaf.cid;
    // The commit's other trees are empty or properly built, so an error can only come from the
    // node leaf.
    Cid empty = *build_empty_tree(store);
    Commit commit = new_commit(ChangeId::mint(), leaf.cid, empty, empty, "t", 1, "damaged");
    commit.embeddings = *build_tree(store, std::vector<TreeEntry>(buckets.begin(), buckets.end()));
    Cid commit_cid = *put_block(store, encode_commit(commit));
    View view = m.repo.view();
    view.heads = {commit_cid};
    Cid view_cid = *put_block(store, encode_view(view));
    Operation op = new_operation(view_cid, "t", 1, "damaged");
    op.parents = {m.repo.op_id()};
    Cid op_id = *put_block(store, encode_operation(op));
    const Cid base = m.repo.op_id();
    // The new operation takes the place of the repository's current one, leaving a single
    // operation head. The second test relies on that.
    ASSERT_TRUE(m.op_heads->update(op_id, std::span<const Cid>(&base, 1)));
    // Loading succeeds, because the damage shows only once the node tree is read.
    repo = *ReadonlyRepo::load_at(m.blocks, m.op_heads, op_id);
  }

  // A template, since every reader returns a Result of a different type. The message must name the
  // bad leaf itself, not the commit or another block.
  template <class T>
  void expect_corrupt(const Result<T>& r) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "store: corrupt block: " + bad_leaf.to_string());
  }

  // `m` must come before `repo`, which is first initialised from it and then replaced in SetUp.
  testing::MemoryRepo m;
  ReadonlyRepo repo = m.repo;
  Cid bad_leaf;
};

TEST_F(DamagedTreeTest, EveryReaderReportsTheCorruptBlock) {
  expect_corrupt(build_vector_index(repo, "m"));
  expect_corrupt(build_sparse_index(repo, "v"));
  expect_corrupt(run_query(repo, StructuredQuery{}));
  // This builder takes the tree roots directly instead of the repository.
  expect_corrupt(build_index_set(*m.blocks, repo.head_commit()->nodes, repo.head_commit()->edges));
  Retriever retriever(repo);
  retriever.set_vector_query("m", {1, 0});
  expect_corrupt(std::move(retriever).execute());
}

TEST_F(DamagedTreeTest, TheNextCommitFailsAndLeavesTheHeads) {
  Transaction tx(repo);
  ASSERT_TRUE(tx.add_node(make_node(id_of(3), "Memory")));
  // Node 9 is not in the tree; the removal is there for the kind of index build it causes.
  tx.remove_node(id_of(9));  // a full index build
  auto committed = std::move(tx).commit(testing::options());
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().category(), ErrorCategory::kStore);
  // The failed commit must not publish its operation: the only head is still the one the
  // transaction started from.
  EXPECT_EQ(*m.op_heads->heads(), std::vector<Cid>{repo.op_id()});
}

}  // namespace
}  // namespace tavo
