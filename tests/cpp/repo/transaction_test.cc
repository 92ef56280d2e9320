// The commit pipeline: staging, the commit's blocks, views and op heads.
#include "tavo/repo/transaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "tavo/index/index_build.h"
#include "tavo/prolly/cursor.h"
#include "tavo/prolly/lookup.h"
#include "tavo/prolly/tree_build.h"
#include "testing/repo_helpers.h"

namespace tavo {
namespace {

using testing::add_ok;
using testing::commit_ok;
using testing::f32_entry;
using testing::id_of;
using testing::make_edge;
using testing::make_node;
using testing::options;

// Drives transactions against an in-memory repository and checks what a commit leaves behind:
// trees, index sets, embedding buckets, views, operations and op heads. A test stages changes on a
// Transaction built from a base repo, moves it into commit, and uses the returned repo as the base
// of the next one, so history grows along these handles. The fixture's helpers read results back
// through the shared block store and op heads rather than from the transaction. Where the choice
// of index build matters, a span recorder shows which path ran.
class TransactionTest : public ::testing::Test {
 protected:
  const Blockstore& store() const { return *m.blocks; }
  std::vector<TreeEntry> entries(const Cid& root) const { return *read_tree(store(), root); }
  // The outer dereference unwraps the lookup result and leaves the optional CID, so nullopt means
  // the id is not in the tree. The repo must already have a head commit, because head_commit() is
  // dereferenced unchecked.
  std::optional<Cid> node_in(const ReadonlyRepo& r, StableId id) const {
    return *lookup(store(), r.head_commit()->nodes, ProllyKey(id));
  }
  // The embedding bucket of a node version, or nullopt.
  std::optional<EmbeddingBucket> bucket_of(const ReadonlyRepo& r, const Cid& node_cid) const {
    // The embeddings root is optional: a commit whose history never gained an embedding has none,
    // and there is no tree to search.
    const auto& root = r.head_commit()->embeddings;
    if (!root) return std::nullopt;
    // Buckets are keyed by the CID of a node version, not by the node id. A changed node therefore
    // finds no bucket under its new CID, while the old version's bucket stays reachable.
    auto cid = *lookup(store(), *root, embedding_key(node_cid));
    if (!cid) return std::nullopt;
    return *decode_embedding_bucket(**store().get_required(*cid));
  }
  // Read from the op head store itself, so a test sees what was published and not what a repo
  // handle remembers.
  std::vector<Cid> heads() const { return *m.op_heads->heads(); }

  testing::MemoryRepo m;
};

TEST_F(TransactionTest, FirstAndSecondCommit) {
  // Blocks are addressed by content, so this root equals that of any empty tree the commit writes;
  // it serves below as the expected schema and edges root.
  Cid empty = *build_empty_tree(*m.blocks);
  Transaction tx(m.repo);
  Node a = make_node(id_of(1), "Memory");
  add_ok(tx, a);
  ReadonlyRepo first = commit_ok(std::move(tx), options("first", 111));

  const Commit& c1 = *first.head_commit();
  Cid c1_cid = *first.head_commit_cid();
  EXPECT_TRUE(c1.parents.empty());
  EXPECT_EQ(c1.schema, empty);
  EXPECT_EQ(c1.edges, empty);
  EXPECT_EQ(c1.author, "tester");
  EXPECT_EQ(c1.message, "first");
  EXPECT_EQ(c1.time, 111u);
  EXPECT_TRUE(c1.indexes.has_value());
  EXPECT_FALSE(c1.embeddings.has_value());
  EXPECT_EQ(first.view().heads, std::vector<Cid>{c1_cid});
  // The first commit creates the main ref by itself; no ref update was staged.
  EXPECT_EQ(first.view().refs, (RefMap{{"refs/heads/main", RefTarget::normal(c1_cid)}}));
  // The commit has no parent, but its operation does: the one that initialised the repository.
  EXPECT_EQ(first.operation().parents, std::vector<Cid>{m.repo.op_id()});
  EXPECT_EQ(first.operation().author, "tester");
  EXPECT_EQ(first.operation().time, 111u);
  EXPECT_EQ(heads(), std::vector<Cid>{first.op_id()});

  Transaction tx2(first);
  add_ok(tx2, make_node(id_of(2), "Memory"));
  ReadonlyRepo second = commit_ok(std::move(tx2), options("second", 222));
  Cid c2_cid = *second.head_commit_cid();
  EXPECT_EQ(second.head_commit()->parents, std::vector<Cid>{c1_cid});
  EXPECT_EQ(second.head_commit()->schema, empty);
  EXPECT_EQ(second.view().heads, std::vector<Cid>{c2_cid});
  // Main still names the first commit. Later commits move the view's heads but do not advance the
  // ref.
  EXPECT_EQ(second.view().refs, (RefMap{{"refs/heads/main", RefTarget::normal(c1_cid)}}));
  EXPECT_EQ(second.operation().parents, std::vector<Cid>{first.op_id()});
  EXPECT_EQ(heads(), std::vector<Cid>{second.op_id()});
  EXPECT_EQ(entries(second.head_commit()->nodes).size(), 2u);
  // The returned handle is what opening the stores gives.
  EXPECT_EQ(ReadonlyRepo::open(m.blocks, m.op_heads)->op_id(), second.op_id());
}

// The description is the prefix "commit: " of 8 characters followed by the 4 of "seed", which
// makes 12.
TEST_F(TransactionTest, SeedMessageGivesTheTwelveCharacterDescription) {
  ReadonlyRepo r = commit_ok(Transaction(m.repo), options("seed"));
  EXPECT_EQ(r.operation().description, "commit: seed");
  EXPECT_EQ(r.operation().description.size(), 12u);
  EXPECT_EQ(r.head_commit()->message, "seed");
}

TEST_F(TransactionTest, DefaultTimeAndChangeId) {
  CommitOptions o;
  o.author = "a";
  o.message = "m";
  // Neither time nor change id is set in the options, so the commit must take its time from the
  // clock. The two readings around it bound the value without depending on how long the commit
  // takes.
  uint64_t before = now_micros();
  ReadonlyRepo r = commit_ok(Transaction(m.repo), o);
  uint64_t after = now_micros();
  EXPECT_GE(r.head_commit()->time, before);
  EXPECT_LE(r.head_commit()->time, after);
  EXPECT_EQ(r.operation().time, r.head_commit()->time);
  ReadonlyRepo r2 = commit_ok(Transaction(r), o);
  // The same options object is used twice, so a differing change id can only come from a fresh one
  // being generated per commit.
  EXPECT_NE(r2.head_commit()->change_id, r.head_commit()->change_id);

  ChangeId fixed = id_of(77);
  o.change_id = fixed;
  EXPECT_EQ(commit_ok(Transaction(r2), o).head_commit()->change_id, fixed);
}

// The base holds a node, an edge and an embedding, so that each root compared below belongs to a
// tree with content; equality of empty trees would prove little.
TEST_F(TransactionTest, EmptyCommitKeepsRootsAndRebuildsIndexes) {
  Transaction tx(m.repo);
  Cid a = add_ok(tx, make_node(id_of(1), "Memory", {{"k", Value("v")}}));
  add_ok(tx, make_edge(id_of(9), "r", id_of(1), id_of(1)));
  ASSERT_TRUE(tx.add_embedding(a, f32_entry("m", {1, 2})));
  ReadonlyRepo base = commit_ok(std::move(tx));

  // Created after the base commit, so only the spans of the empty commit are recorded.
  testing::SpanRecorder rec;
  ReadonlyRepo r = commit_ok(Transaction(base), options("nothing", 5));
  // Operation and commit are new objects even though nothing was staged; only the tree roots carry
  // over.
  EXPECT_NE(r.op_id(), base.op_id());
  EXPECT_NE(*r.head_commit_cid(), *base.head_commit_cid());
  EXPECT_EQ(r.head_commit()->nodes, base.head_commit()->nodes);
  EXPECT_EQ(r.head_commit()->edges, base.head_commit()->edges);
  EXPECT_EQ(r.head_commit()->embeddings, base.head_commit()->embeddings);
  EXPECT_EQ(r.head_commit()->indexes, base.head_commit()->indexes);
  // With no added nodes the incremental path is not taken. The full build runs over unchanged
  // trees and so arrives at the same index set as the base.
  EXPECT_TRUE(rec.saw("build_index_set"));
  EXPECT_FALSE(rec.saw("incremental_append_indexes"));

  // On a repository without commits there are no embeddings at all.
  testing::MemoryRepo fresh;
  ReadonlyRepo e = commit_ok(Transaction(fresh.repo));
  EXPECT_FALSE(e.head_commit()->embeddings.has_value());
  // Both trees are empty, and equal content has an equal CID.
  EXPECT_EQ(e.head_commit()->nodes, e.head_commit()->edges);
}

TEST_F(TransactionTest, AddThenRemoveAndRemoveThenAdd) {
  Transaction seed(m.repo);
  Node kept = make_node(id_of(2), "Memory");
  add_ok(seed, kept);
  ReadonlyRepo base = commit_ok(std::move(seed));

  Transaction tx(base);
  Node gone = make_node(id_of(1), "Memory");
  Cid gone_cid = add_ok(tx, gone);
  ASSERT_TRUE(tx.add_embedding(gone_cid, f32_entry("m", {1})));
  // Removing a node staged in this same transaction also discards the embedding staged for its
  // version; otherwise the commit would write a bucket for a node it does not contain.
  tx.remove_node(gone.id);
  EXPECT_TRUE(tx.staged_embeddings().empty());
  tx.remove_node(kept.id);
  Cid kept_cid = add_ok(tx, kept);
  // The two orders end differently. Add then remove leaves the id in the removed set, even though
  // the base never had it; remove then add takes the id out again, so that the node survives the
  // commit.
  EXPECT_TRUE(tx.removed_nodes().contains(gone.id));
  EXPECT_FALSE(tx.removed_nodes().contains(kept.id));
  ReadonlyRepo r = commit_ok(std::move(tx));

  EXPECT_EQ(node_in(r, gone.id), std::nullopt);
  EXPECT_EQ(node_in(r, kept.id), kept_cid);
  EXPECT_FALSE(r.head_commit()->embeddings.has_value());
}

// Staging is keyed by id, so the second add replaces the first and the tree gets one entry, with
// the CID of the version where v is 2.
TEST_F(TransactionTest, TwoVersionsOfOneIdCommitTheSecond) {
  Transaction tx(m.repo);
  add_ok(tx, make_node(id_of(1), "Memory", {{"v", Value::integer(1)}}));
  Cid second = add_ok(tx, make_node(id_of(1), "Memory", {{"v", Value::integer(2)}}));
  ReadonlyRepo r = commit_ok(std::move(tx));
  EXPECT_EQ(entries(r.head_commit()->nodes),
            (std::vector<TreeEntry>{{ProllyKey(id_of(1)), second}}));
}

TEST_F(TransactionTest, IndexPathChoice) {
  Transaction seed(m.repo);
  add_ok(seed, make_node(id_of(1), "Memory", {{"k", Value("a")}}));
  ReadonlyRepo base = commit_ok(std::move(seed));

  // A case stages its changes on the same base, which holds only node 1, and states whether the
  // commit may append to the base's indexes instead of rebuilding them.
  struct Case {
    const char* name;
    std::function<void(Transaction&)> stage;
    bool incremental;
  };
  // Appending is expected only when the staged changes consist of nodes whose ids are new to the
  // base. An update would leave entries of the old version behind, and the other cases go beyond
  // adding nodes.
  const std::vector<Case> cases = {
      {"only new nodes", [](Transaction& tx) { add_ok(tx, make_node(id_of(5), "Place")); }, true},
      {"update", [](Transaction& tx) { add_ok(tx, make_node(id_of(1), "Memory")); }, false},
      {"new node and removal",
       [](Transaction& tx) {
         add_ok(tx, make_node(id_of(5), "Place"));
         // The base has no node 8. A staged removal rules out the incremental path even when it
         // removes nothing, because the choice looks at what was staged and not at its effect.
         tx.remove_node(id_of(8));
       },
       false},
      {"new node and edge",
       [](Transaction& tx) {
         add_ok(tx, make_node(id_of(5), "Place"));
         add_ok(tx, make_edge(id_of(20), "r", id_of(1), id_of(5)));
       },
       false},
      {"new node and edge removal",
       [](Transaction& tx) {
         add_ok(tx, make_node(id_of(5), "Place"));
         // As with the node above, edge 20 does not exist in the base, yet its staged removal is
         // enough to force the full build.
         tx.remove_edge(id_of(20));
       },
       false},
      {"only a tombstone", [](Transaction& tx) { tx.add_tombstone(id_of(1), "r"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transaction tx(base);
    c.stage(tx);
    // Started after staging, so the recorded spans belong to the commit alone.
    testing::SpanRecorder rec;
    ReadonlyRepo r = commit_ok(std::move(tx));
    EXPECT_EQ(rec.saw("incremental_append_indexes"), c.incremental);
    EXPECT_EQ(rec.saw("build_index_set"), !c.incremental);
    // Either path gives the index set of a full build over the new trees.
    const Commit& head = *r.head_commit();
    // This is what makes the shortcut acceptable: an incremental result that differed from a full
    // build would give the same trees two different index CIDs.
    EXPECT_EQ(head.indexes, *build_index_set(*m.blocks, head.nodes, head.edges));
  }

  // The first commit of a repository always builds in full.
  testing::MemoryRepo fresh;
  // Only a new node is staged, which would qualify for the incremental path, but there is no
  // earlier commit whose indexes could be extended.
  Transaction tx(fresh.repo);
  add_ok(tx, make_node(id_of(5), "Place"));
  testing::SpanRecorder rec;
  commit_ok(std::move(tx));
  EXPECT_TRUE(rec.saw("build_index_set"));
}

// The commit reports every staged id with its versions before and after,
// and the embedding buckets it wrote.
TEST_F(TransactionTest, CommitReportsWhatChanged) {
  Transaction seed(m.repo);
  Cid v1 = add_ok(seed, make_node(id_of(1), "Memory"));
  Cid v2 = add_ok(seed, make_node(id_of(2), "Memory"));
  Cid same = add_ok(seed, make_node(id_of(3), "Memory"));
  Cid e1 = add_ok(seed, make_edge(id_of(50), "knows", id_of(1), id_of(2)));
  // Calls commit directly because the change report is part of Committed, while commit_ok hands
  // back only the repo.
  Committed first = *std::move(seed).commit(options());
  EXPECT_FALSE(first.changes.base_commit.has_value());
  EXPECT_EQ(first.changes.commit, *first.repo.head_commit_cid());
  // Without a base commit the before side is nullopt for each of them.
  EXPECT_EQ(first.changes.nodes, (std::vector<VersionChange>{{id_of(1), std::nullopt, v1},
                                                             {id_of(2), std::nullopt, v2},
                                                             {id_of(3), std::nullopt, same}}));
  EXPECT_EQ(first.changes.edges, (std::vector<VersionChange>{{id_of(50), std::nullopt, e1}}));

  Transaction tx(first.repo);
  // The added property changes the encoded bytes and thus the CID, so the report has to show v1
  // before and v1b after.
  Cid v1b = add_ok(tx, make_node(id_of(1), "Memory", {{"k", "v"}}));  // superseded
  tx.remove_node(id_of(2));                                           // removed
  add_ok(tx, make_node(id_of(3), "Memory"));                          // identical again
  tx.remove_node(id_of(9));                                           // never there
  Cid v4 = add_ok(tx, make_node(id_of(4), "Memory"));                 // added
  tx.remove_edge(id_of(50));
  ASSERT_TRUE(tx.add_embedding(v4, f32_entry("m", {1, 2})));
  Committed second = *std::move(tx).commit(options());
  EXPECT_EQ(second.changes.base_commit, first.changes.commit);
  // Id 9 is left out because it has a version neither before nor after. Id 3 is listed with the
  // same CID on both sides, so a consumer that wants real changes must compare the two. The order
  // follows the ids, not the staging calls: the removed id 2 sits between added ones.
  EXPECT_EQ(second.changes.nodes, (std::vector<VersionChange>{{id_of(1), v1, v1b},
                                                              {id_of(2), v2, std::nullopt},
                                                              {id_of(3), same, same},
                                                              {id_of(4), std::nullopt, v4}}));
  EXPECT_EQ(second.changes.edges, (std::vector<VersionChange>{{id_of(50), e1, std::nullopt}}));
  ASSERT_EQ(second.changes.embeddings.size(), 1u);
  EXPECT_EQ(second.changes.embeddings.begin()->first, v4);
  // The report gives the model name and the dimension, here 2 for the vector {1, 2}, rather than
  // the vector itself.
  EXPECT_EQ(second.changes.embeddings.begin()->second, (EmbeddedModel{"m", 2}));
  EXPECT_EQ(*bucket_of(second.repo, v4), (EmbeddingBucket{{f32_entry("m", {1, 2})}, {}}));
}

TEST_F(TransactionTest, EmbeddingsReplacedPerModelAndNeverDeleted) {
  Transaction tx(m.repo);
  Node n = make_node(id_of(1), "Memory", {{"v", Value::integer(1)}});
  Node other = make_node(id_of(2), "Memory");
  Cid v1 = add_ok(tx, n);
  Cid other_cid = add_ok(tx, other);
  ASSERT_TRUE(tx.add_embedding(v1, f32_entry("a", {1, 2})));
  ASSERT_TRUE(tx.add_embedding(v1, f32_entry("b", {3})));
  // A second entry for model "a" on the same version replaces {1, 2} with {5, 6}; the entry for
  // "b" is left alone, so the bucket ends with two entries and not three.
  ASSERT_TRUE(tx.add_embedding(v1, f32_entry("a", {5, 6})));
  ASSERT_TRUE(tx.add_embedding(other_cid, f32_entry("a", {7})));
  ReadonlyRepo r1 = commit_ok(std::move(tx));
  auto bucket = bucket_of(r1, v1);
  ASSERT_TRUE(bucket.has_value());
  EXPECT_EQ(bucket->entries,
            (std::vector<EmbeddingEntry>{f32_entry("a", {5, 6}), f32_entry("b", {3})}));

  // An update starts the new version without embeddings; the old bucket stays.
  Transaction update(r1);
  Cid v2 = add_ok(update, make_node(id_of(1), "Memory", {{"v", Value::integer(2)}}));
  ReadonlyRepo r2 = commit_ok(std::move(update));
  EXPECT_EQ(bucket_of(r2, v2), std::nullopt);
  EXPECT_EQ(bucket_of(r2, v1), bucket);
  // No embedding was staged, so the whole tree is carried over, shown by its unchanged root.
  EXPECT_EQ(r2.head_commit()->embeddings, r1.head_commit()->embeddings);

  // An update that changes nothing keeps the same CID and so its embeddings.
  Transaction same(r2);
  // Identical content encodes to the same CID, which is also the bucket's key; that is why the
  // embedding is still found after the commit.
  EXPECT_EQ(add_ok(same, other), other_cid);
  ReadonlyRepo r3 = commit_ok(std::move(same));
  EXPECT_TRUE(bucket_of(r3, other_cid).has_value());

  // Removing a node leaves its buckets too.
  Transaction remove(r3);
  remove.remove_node(n.id);
  remove.remove_node(other.id);
  ReadonlyRepo r4 = commit_ok(std::move(remove));
  EXPECT_EQ(entries(r4.head_commit()->nodes).size(), 0u);
  EXPECT_EQ(r4.head_commit()->embeddings, r1.head_commit()->embeddings);

  // A new bucket for a version replaces the stored one under the same key.
  Transaction again(r4);
  // The node of v1 was removed in the previous commit, yet an embedding can still be staged for
  // it, since a bucket needs only the CID as its key.
  ASSERT_TRUE(again.add_embedding(v1, f32_entry("c", {9})));
  ReadonlyRepo r5 = commit_ok(std::move(again));
  // Replacement per model holds within one transaction. Across commits the new bucket takes the
  // place of the whole stored one, so "a" and "b" are gone and "c" alone remains.
  EXPECT_EQ(bucket_of(r5, v1)->entries, std::vector<EmbeddingEntry>{f32_entry("c", {9})});
  EXPECT_TRUE(bucket_of(r5, other_cid).has_value());
}

TEST_F(TransactionTest, EmbeddingOfTheWrongSizeIsNotStaged) {
  Transaction tx(m.repo);
  EmbeddingEntry e = f32_entry("m", {1, 2, 3});
  // The vector keeps its 3 floats of 4 bytes, 12 in all, while the declared dimension of 4 calls
  // for 16.
  e.embedding.dim = 4;
  auto r = tx.add_embedding(Cid::mint(as_bytes("n")), e);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "object: embedding size mismatch: expected 16 bytes, got 12");
  EXPECT_TRUE(tx.staged_embeddings().empty());
}

// Buckets stored as they are staged commit as those the commit stores: the
// same trees and the same reported embeddings, in CID order among the others;
// a removed version drops its stored bucket.
TEST_F(TransactionTest, BucketsStoredAsStagedCommitAsStagedOnes) {
  Transaction seed(m.repo);
  Cid old = add_ok(seed, make_node(id_of(100), "Memory"));
  ASSERT_TRUE(seed.add_embedding(old, f32_entry("m", {0, 0})));
  ReadonlyRepo base = commit_ok(std::move(seed));

  // Both runs stage the same nodes and embeddings on the same base and differ only in how some
  // buckets reach the store. Tree roots are compared afterwards rather than commit CIDs, as those
  // also cover metadata.
  auto load = [&](bool store_early) {
    Transaction tx(base);
    for (uint64_t n = 1; n <= 40; ++n) {
      Cid cid = add_ok(tx, make_node(id_of(n), "Memory", {{"n", Value::integer(n)}}));
      EmbeddingEntry e = f32_entry("m", {static_cast<float>(n), 1});
      // Of the 40 nodes, 8 are multiples of 5 and get two models. Of the other 32, the 16 even
      // ones are stored at once when store_early is set, and the 16 odd ones are staged.
      if (n % 5 == 0) {
        // Two models: staged for the commit either way.
        EXPECT_TRUE(tx.add_embedding(cid, e));
        EXPECT_TRUE(tx.add_embedding(cid, f32_entry("b", {2})));
      } else if (store_early && n % 2 == 0) {
        EXPECT_TRUE(tx.store_embedding(cid, EmbeddingBucket{{e}, {}}));
      } else {
        EXPECT_TRUE(tx.add_embedding(cid, e));
      }
    }
    // Node 4 is even and not a multiple of 5, so this removal hits a bucket already stored in the
    // early run and one still staged in the other. Neither may appear in the commit.
    tx.remove_node(id_of(4));
    // In the run that stages everything, 40 versions less the removed one leave 39; a version with
    // two models counts once.
    EXPECT_TRUE(tx.staged_embeddings().size() < 40);
    return *std::move(tx).commit(options());
  };
  Committed staged = load(false);
  Committed early = load(true);
  const Commit& a = *staged.repo.head_commit();
  const Commit& b = *early.repo.head_commit();
  EXPECT_EQ(b.nodes, a.nodes);
  EXPECT_EQ(b.indexes, a.indexes);
  // Equal roots show that neither the route of a bucket nor the order in which it was written
  // affects the tree.
  EXPECT_EQ(b.embeddings, a.embeddings);
  EXPECT_EQ(early.changes.embeddings, staged.changes.embeddings);
  // The report has one item per version and model: 39 remaining versions, plus a second model for
  // 8 of them, give 47.
  EXPECT_EQ(early.changes.embeddings.size(), 39u + 8u);  // 8 two-model buckets
  // The comparison is strict and on the CID alone, so the two items of a version with two models
  // may stand next to each other.
  EXPECT_TRUE(std::is_sorted(early.changes.embeddings.begin(), early.changes.embeddings.end(),
                             [](const auto& x, const auto& y) { return x.first < y.first; }));
  // The bucket from the base must survive the merge of new ones into its tree.
  EXPECT_TRUE(bucket_of(early.repo, old).has_value());

  Transaction wrong(base);
  EmbeddingEntry e = f32_entry("m", {1, 2, 3});
  e.embedding.dim = 4;
  auto r = wrong.store_embedding(old, EmbeddingBucket{{e}, {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "object: embedding size mismatch: expected 16 bytes, got 12");
  // The refused bucket leaves no trace: the transaction can still be committed and keeps the
  // base's embeddings root.
  EXPECT_EQ(commit_ok(std::move(wrong)).head_commit()->embeddings, base.head_commit()->embeddings);
}

TEST_F(TransactionTest, LinearizeRefusesAStaleBase) {
  ReadonlyRepo base = commit_ok(Transaction(m.repo));
  // Moves the op head past base, which makes base stale for the transaction created from it next.
  ReadonlyRepo winner = commit_ok(Transaction(base), options("winner"));

  Transaction late(base);
  add_ok(late, make_node(id_of(1), "Memory"));
  CommitOptions o = options("late");
  o.linearize = true;
  auto stale = std::move(late).commit(o);
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(stale.error().is(RepoErrorKind::kStale));
  EXPECT_EQ(stale.error().message(), "repo: stale: observed state is no longer current");
  // The refusal comes before the heads are touched, so the winner's operation is still the only
  // one.
  EXPECT_EQ(heads(), std::vector<Cid>{winner.op_id()});

  // Without linearize both land and the store holds two heads.
  ReadonlyRepo other = commit_ok(Transaction(base), options("other"));
  std::vector<Cid> want = {winner.op_id(), other.op_id()};
  // The store returns heads in CID order, which is unrelated to the order of the commits, so the
  // expected list is sorted to match.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(heads(), want);

  // On a current base linearize lets the commit land.
  testing::MemoryRepo fresh;
  CommitOptions lin = options();
  lin.linearize = true;
  ReadonlyRepo ok = commit_ok(Transaction(fresh.repo), lin);
  EXPECT_EQ(*fresh.op_heads->heads(), std::vector<Cid>{ok.op_id()});
}

TEST_F(TransactionTest, MainRefOnlyOnTheFirstCommit) {
  // A first commit that sets main itself keeps that target.
  Cid elsewhere = Cid::mint(as_bytes("elsewhere"));
  Transaction tx(m.repo);
  tx.set_ref("refs/heads/main", RefTarget::normal(elsewhere));
  tx.set_ref("refs/tags/t", RefTarget::conflicted({elsewhere}, {}));
  ReadonlyRepo r1 = commit_ok(std::move(tx));
  EXPECT_EQ(r1.view().refs.at("refs/heads/main"), RefTarget::normal(elsewhere));
  EXPECT_EQ(r1.view().refs.at("refs/tags/t"), RefTarget::conflicted({elsewhere}, {}));

  // Later commits leave main as the updates have it, deleted included.
  Transaction del(r1);
  // Updates to one ref apply in order, so the later delete wins over this set. Deleting a ref that
  // does not exist is accepted and changes nothing.
  del.set_ref("refs/heads/main", RefTarget::normal(*r1.head_commit_cid()));
  del.delete_ref("refs/heads/main");
  del.delete_ref("refs/heads/absent");
  ReadonlyRepo r2 = commit_ok(std::move(del));
  EXPECT_EQ(r2.view().refs, (RefMap{{"refs/tags/t", RefTarget::conflicted({elsewhere}, {})}}));
  // Main is missing here, and a commit that is not the first does not create it again.
  ReadonlyRepo r3 = commit_ok(Transaction(r2));
  EXPECT_FALSE(r3.view().refs.contains("refs/heads/main"));

  // A first commit that deletes main still gets it: it is added after the updates.
  testing::MemoryRepo fresh;
  Transaction first(fresh.repo);
  first.delete_ref("refs/heads/main");
  ReadonlyRepo f = commit_ok(std::move(first));
  EXPECT_EQ(f.view().refs.at("refs/heads/main"), RefTarget::normal(*f.head_commit_cid()));
}

TEST_F(TransactionTest, TombstonesTakeTheCommitTime) {
  Transaction tx(m.repo);
  tx.add_tombstone(id_of(2), "first reason");
  tx.add_tombstone(id_of(1), "dup");
  // The second tombstone for the same id replaces the first, so its reason is the one kept. Both
  // ids get the time 500 from the commit options, since staging takes no time.
  tx.add_tombstone(id_of(2), "second reason");
  ReadonlyRepo r1 = commit_ok(std::move(tx), options("t", 500));
  EXPECT_EQ(r1.view().tombstones,
            (std::map<StableId, Tombstone>{{id_of(1), {id_of(1), "dup", 500, {}}},
                                           {id_of(2), {id_of(2), "second reason", 500, {}}}}));

  Transaction tx2(r1);
  tx2.add_tombstone(id_of(1), "again");
  ReadonlyRepo r2 = commit_ok(std::move(tx2), options("t", 900));
  // A tombstone staged again overwrites reason and time, here 500 by 900, while the one for id 2
  // is carried over with its old time.
  EXPECT_EQ(r2.view().tombstones.at(id_of(1)), (Tombstone{id_of(1), "again", 900, {}}));
  EXPECT_EQ(r2.view().tombstones.at(id_of(2)).tombstoned_at, 500u);
}

TEST_F(TransactionTest, EdgesStagedAddedAndRemoved) {
  Transaction tx(m.repo);
  Edge e1 = make_edge(id_of(10), "r", id_of(1), id_of(2));
  Edge e2 = make_edge(id_of(11), "r", id_of(2), id_of(1));
  Cid c1 = add_ok(tx, e1);
  add_ok(tx, e2);
  // Edges follow the same rule as nodes: a removal withdraws an add staged earlier in the
  // transaction, so e2 never reaches the tree.
  tx.remove_edge(e2.id);
  EXPECT_FALSE(tx.added_edges().contains(e2.id));
  ReadonlyRepo r1 = commit_ok(std::move(tx));
  EXPECT_EQ(entries(r1.head_commit()->edges), (std::vector<TreeEntry>{{ProllyKey(e1.id), c1}}));
  // The tree entry leads to a stored block that holds exactly the encoding of the edge.
  EXPECT_EQ(**m.blocks->get_required(c1), encode_edge(e1)->bytes);

  Transaction tx2(r1);
  tx2.remove_edge(e1.id);
  Cid c2 = add_ok(tx2, e2);
  ReadonlyRepo r2 = commit_ok(std::move(tx2));
  EXPECT_EQ(entries(r2.head_commit()->edges), (std::vector<TreeEntry>{{ProllyKey(e2.id), c2}}));

  // Re-adding after a removal in the same transaction cancels the removal.
  Transaction tx3(r2);
  tx3.remove_edge(e2.id);
  add_ok(tx3, e2);
  EXPECT_TRUE(tx3.removed_edges().empty());
  ReadonlyRepo r3 = commit_ok(std::move(tx3));
  // With the removal cancelled, the same edge is added over itself and the root does not move.
  EXPECT_EQ(r3.head_commit()->edges, r2.head_commit()->edges);
}

TEST_F(TransactionTest, CommitSpanCarriesTheStagedSizes) {
  Transaction tx(m.repo);
  add_ok(tx, make_node(id_of(1), "Memory"));
  add_ok(tx, make_node(id_of(2), "Memory"));
  // Node 3 does not exist, yet it counts as one removed node: the span reports the sizes of the
  // staged sets, not the effect of the commit.
  tx.remove_node(id_of(3));
  add_ok(tx, make_edge(id_of(10), "r", id_of(1), id_of(2)));
  tx.add_tombstone(id_of(4), "x");
  tx.set_ref("refs/x", RefTarget::normal(Cid::mint(as_bytes("x"))));
  // A deletion counts as a ref update like the set before it, which gives the 2 expected below.
  tx.delete_ref("refs/y");
  testing::SpanRecorder rec;
  CommitOptions o = options();
  o.linearize = true;
  commit_ok(std::move(tx), o);
  // Takes the last record, so the commit's span must be recorded after those of the steps within
  // it.
  const TraceRecord& span = rec.spans.back();
  EXPECT_EQ(span.name, "commit");
  EXPECT_EQ(span.target, "tavo::repo::transaction");
  EXPECT_EQ(span.level, TraceLevel::kInfo);
  // Field order is part of the comparison. The linearize flag appears as the number 1 because the
  // fields hold unsigned integers.
  EXPECT_EQ(span.fields, (std::vector<std::pair<std::string_view, uint64_t>>{{"added_nodes", 2},
                                                                             {"removed_nodes", 1},
                                                                             {"added_edges", 1},
                                                                             {"removed_edges", 0},
                                                                             {"tombstones", 1},
                                                                             {"ref_updates", 2},
                                                                             {"linearize", 1}}));
}

TEST_F(TransactionTest, FailedCommitLeavesTheHeads) {
  ReadonlyRepo base = commit_ok(Transaction(m.repo));
  // A node block that vanished before the full index build.
  Transaction tx(base);
  Node n = make_node(id_of(1), "Memory");
  // Staging already writes the node's block to the store, which is what allows the test to delete
  // it before the commit runs.
  Cid cid = add_ok(tx, n);
  tx.remove_node(id_of(99));  // forces the full build
  ASSERT_TRUE(m.blocks->delete_block(cid));
  auto r = std::move(tx).commit(options());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(RepoErrorKind::kIndexCorruption)) << r.error().message();
  // The error arises while the indexes are built, before the new operation is published, so the
  // base remains the current head.
  EXPECT_EQ(heads(), std::vector<Cid>{base.op_id()});

  // A node that cannot be encoded is not staged.
  Transaction bad(base);
  // NaN has no valid encoding, so the add fails with a codec error before the node enters the
  // staged set.
  auto added = bad.add_node(make_node(id_of(2), "Memory", {{"x", Value(std::nan(""))}}));
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().category(), ErrorCategory::kCodec);
  EXPECT_TRUE(bad.added_nodes().empty());
}

TEST_F(TransactionTest, SharedChunkCacheGivesTheSameRoots) {
  // One cache serves all four rounds, so chunks met in one commit can be reused by the next.
  auto cache = std::make_shared<ChunkCache>();
  testing::MemoryRepo plain;
  ReadonlyRepo with = m.repo;
  ReadonlyRepo without = plain.repo;
  for (uint64_t round = 0; round < 4; ++round) {
    Transaction a(with, cache);
    Transaction b(without);
    for (uint64_t i = 0; i < 300; ++i) {
      // Ids are spaced 1000 apart per round, so the 300 nodes of a round are new to the
      // repository. The remainder by 17 makes many nodes share a property value.
      Node n = make_node(id_of(round * 1000 + i), "Memory", {{"i", Value::integer(i % 17)}});
      add_ok(a, n);
      add_ok(b, n);
    }
    // Id 5 was added in round 0, so this removes a real node. It also sends this round through the
    // full index build, whereas rounds 1 and 3 only add new nodes and can append.
    if (round == 2) {
      a.remove_node(id_of(5));
      b.remove_node(id_of(5));
    }
    with = commit_ok(std::move(a), options("m", round));
    without = commit_ok(std::move(b), options("m", round));
    EXPECT_EQ(with.head_commit()->nodes, without.head_commit()->nodes);
    EXPECT_EQ(with.head_commit()->indexes, without.head_commit()->indexes);
  }
  // Without at least one hit the equal roots above would say nothing about the cache, because it
  // might never have been used.
  EXPECT_GT(cache->stats().hits, 0u);
}

}  // namespace
}  // namespace tavo
