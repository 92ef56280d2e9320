// Merging concurrent heads on open: the merge commit, view and operation,
// conflicts, refs, determinism, failures that leave the heads alone, and
// long histories.
#include "tavo/repo/merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tavo/index/index_build.h"
#include "tavo/prolly/cursor.h"
#include "tavo/repo/commit_merge.h"
#include "testing/fixtures.h"
#include "testing/repo_helpers.h"

namespace tavo {
namespace {

using testing::add_ok;
using testing::commit_ok;
using testing::id_of;
using testing::make_edge;
using testing::make_node;
using testing::options;

using Stage = std::function<void(Transaction&)>;

// The same id with another summary gives another CID under the same tree key, which is how the
// tests below make two sides conflict.
Node node(uint64_t id, std::string summary = "s") {
  Node n = make_node(id_of(id), "Memory", {{"topic", Value("t")}});
  n.summary = std::move(summary);
  return n;
}

// A CID for refs to point at. No commit block is stored for it, so it must not be loaded.
Cid fake_commit(uint8_t n) {
  return Cid::mint(std::vector<uint8_t>{0xc0, n});
}

// Merges list parents and heads in ascending CID order, so expected lists are sorted before they
// are compared.
std::vector<Cid> sorted(std::vector<Cid> v) {
  std::ranges::sort(v);
  return v;
}

// A repository whose base commit holds nodes 1 and 2; sides commit from that
// base without linearize and so leave concurrent heads.
class MergeTest : public ::testing::Test {
 protected:
  // Some tests replace `m` and call this again for each case, so everything that depends on `m`
  // has to be set here. The commit time of 1000 also matters: later checks derive the merge time
  // from it.
  void SetUp() override {
    Transaction tx(m.repo);
    add_ok(tx, node(1));
    add_ok(tx, node(2));
    base = commit_ok(std::move(tx), options("base", 1000));
  }

  // Starts from `base`, which it does not advance, so two calls in a row give siblings and not a
  // chain.
  ReadonlyRepo side(const Stage& stage, uint64_t time) {
    Transaction tx(*base);
    stage(tx);
    return commit_ok(std::move(tx), options("side", time));
  }

  // Opening is not read-only here: with several heads it writes the merge and replaces them. It
  // throws on failure because an ASSERT cannot be used in a function that returns a value; the
  // test framework reports the exception.
  ReadonlyRepo open() {
    auto r = ReadonlyRepo::open(m.blocks, m.op_heads);
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
  }

  std::vector<Cid> heads() const { return *m.op_heads->heads(); }
  Commit commit_at(const Cid& cid) const { return *decode_commit(**m.blocks->get_required(cid)); }
  std::map<ProllyKey, Cid> tree(const Cid& root) const {
    auto entries = *read_tree(*m.blocks, root);
    return {entries.begin(), entries.end()};
  }

  // Puts an operation with the given view and parents.
  Cid put_op(const Cid& view, std::vector<Cid> parents, uint64_t time) {
    // Only writes the block. The operation becomes a head when the caller updates the op-heads
    // store.
    Operation op = new_operation(view, "t", time, "fabricated");
    op.parents = std::move(parents);
    Block b = *encode_operation(op);
    EXPECT_TRUE(m.blocks->put_unverified(b.cid, b.bytes).has_value());
    return b.cid;
  }

  testing::MemoryRepo m;
  std::optional<ReadonlyRepo> base;
};

TEST(MergeChangeId, MatchesAnIndependentBlake3) {
  // Computed with the PyPI blake3 package over the domain text followed by
  // the binary CIDs of SHA2-256 over the single bytes 1 and 2.
  Cid one = Cid::mint(std::vector<uint8_t>{1}), two = Cid::mint(std::vector<uint8_t>{2});
  // The expected strings have 32 hex digits, so a change id is 16 bytes long.
  EXPECT_EQ(testing::to_hex(merge_change_id(std::vector<Cid>{one, two}).bytes()),
            "6b35e2cbb1cfec0b9269e5dd0d82cd65");
  // A repeated parent counts: this list has the same members as the first one but another id.
  EXPECT_EQ(testing::to_hex(merge_change_id(std::vector<Cid>{two, one, two}).bytes()),
            "4276fa202f57482d80cfe9d3fc8ecbe3");
  EXPECT_EQ(testing::to_hex(merge_change_id({}).bytes()), "af23f34532c770c6e9950a1fba40de45");
}

TEST_F(MergeTest, DisjointAdditionsMergeOnOpen) {
  EmbeddingEntry e;
  e.model = e.embedding.model = "m";
  e.embedding.dim = 1;
  e.embedding.vector = {0, 0, 128, 63};
  ReadonlyRepo a = side(
      [&](Transaction& tx) { ASSERT_TRUE(tx.add_embedding(add_ok(tx, node(3)), e).has_value()); },
      2000);
  ReadonlyRepo b = side([&](Transaction& tx) { add_ok(tx, node(4)); }, 3000);
  // Neither commit replaced the other's head, so the merge has two heads to work on.
  ASSERT_EQ(heads(), sorted({a.op_id(), b.op_id()}));
  // Makes sure one side really has embeddings, so that their absence from the merge commit below
  // means something.
  ASSERT_TRUE(a.head_commit()->embeddings.has_value());

  ReadonlyRepo merged = open();
  EXPECT_EQ(heads(), std::vector<Cid>{merged.op_id()});
  // The first open already replaced both heads, so this one finds the merge and must not add
  // another operation on top.
  EXPECT_EQ(open().op_id(), merged.op_id()) << "a single head opens without merging";

  // The operation.
  const Operation& op = merged.operation();
  std::vector<Cid> op_parents = sorted({a.op_id(), b.op_id()});
  EXPECT_EQ(op.parents, op_parents);
  EXPECT_EQ(op.author, "tavo");
  // One more than the newest head, max(2000, 3000) + 1. No clock is involved, so merging the same
  // heads again gives the same block.
  EXPECT_EQ(op.time, 3001u);
  EXPECT_EQ(op.description,
            "merge 2 op-heads: " + op_parents[0].to_string() + " " + op_parents[1].to_string());
  EXPECT_FALSE(op.agent_id || op.task_id || op.host || op.predecessors || op.signature);
  EXPECT_TRUE(op.extra.empty());

  // The view: the merge commit is its only head; the refs are the base's.
  const Cid commit_cid = *merged.head_commit_cid();
  EXPECT_EQ(merged.view().heads, std::vector<Cid>{commit_cid});
  EXPECT_EQ(merged.view().refs, base->view().refs);

  // The commit.
  const Commit& c = *merged.head_commit();
  std::vector<Cid> parents = sorted({*a.head_commit_cid(), *b.head_commit_cid()});
  EXPECT_EQ(c.parents, parents);
  EXPECT_EQ(c.change_id, merge_change_id(parents));
  EXPECT_EQ(c.author, "tavo");
  EXPECT_EQ(c.message, "tavo merge commit");
  EXPECT_EQ(c.time, 3001u);
  EXPECT_EQ(c.schema, base->head_commit()->schema);
  // Side `a` had an embedding tree, but the merge commit carries none.
  EXPECT_FALSE(c.embeddings.has_value());
  EXPECT_FALSE(c.delta || c.agent_id || c.task_id || c.signature);
  EXPECT_TRUE(c.extra.empty()) << "no conflicts";

  std::map<ProllyKey, Cid> nodes = tree(a.head_commit()->nodes);
  // `merge` keeps the entry already present for an equal key. That loses nothing here, since nodes
  // 1 and 2 are the same on both sides.
  nodes.merge(tree(b.head_commit()->nodes));
  EXPECT_EQ(tree(c.nodes), nodes);
  EXPECT_EQ(nodes.size(), 4u);
  EXPECT_EQ(c.edges, base->head_commit()->edges);
  ASSERT_TRUE(c.indexes.has_value());
  // Each side's index set lacks the node the other side added, so neither can be reused and a new
  // one has to be built.
  EXPECT_NE(c.indexes, a.head_commit()->indexes);
  EXPECT_NE(c.indexes, b.head_commit()->indexes);
  EXPECT_EQ(c.indexes, *build_index_set(*m.blocks, c.nodes, c.edges));
}

TEST_F(MergeTest, ConflictsKeepTheGreatestCidAndRecordAllCandidates) {
  const struct {
    const char* name;
    bool nodes;
    bool edges;
  } cases[] = {{"nodes", true, false}, {"edges", false, true}, {"both", true, true}};
  for (const auto& t : cases) {
    // Each case needs a fresh repository, as the merge of the previous case is still in the old
    // one. `m` must be replaced before SetUp, which commits into it.
    m = testing::MemoryRepo();
    SetUp();
    // Filled in by the stages through reference captures. In a case that leaves out nodes or
    // edges, the matching pair stays at its default and is not used.
    Cid node_a, node_b, edge_a, edge_b;
    ReadonlyRepo a = side(
        [&](Transaction& tx) {
          if (t.nodes) node_a = add_ok(tx, node(1, "left"));
          if (t.edges) edge_a = add_ok(tx, make_edge(id_of(9), "x", id_of(1), id_of(2)));
        },
        2000);
    // Both sides commit at time 2000, so time cannot settle the conflict and only the CIDs can.
    ReadonlyRepo b = side(
        [&](Transaction& tx) {
          if (t.nodes) node_b = add_ok(tx, node(1, "right"));
          if (t.edges) edge_b = add_ok(tx, make_edge(id_of(9), "y", id_of(1), id_of(2)));
        },
        2000);
    ReadonlyRepo merged = open();
    const Commit& c = *merged.head_commit();

    ValueMap want;
    // The expected record for one key: its 16 raw bytes and both candidate CIDs in ascending
    // order, whichever side each came from.
    auto conflict = [](uint64_t key, Cid x, Cid y) {
      Id16 k = id_of(key).bytes();
      return Value(ValueList{ValueMap{{"key", Bytes(k.begin(), k.end())},
                                      {"candidates", ValueList{std::min(x, y), std::max(x, y)}}}});
    };
    if (t.nodes) {
      want.emplace("nodes", conflict(1, node_a, node_b));
      EXPECT_EQ(tree(c.nodes).at(ProllyKey(id_of(1))), std::max(node_a, node_b)) << t.name;
    }
    if (t.edges) {
      want.emplace("edges", conflict(9, edge_a, edge_b));
      EXPECT_EQ(tree(c.edges).at(ProllyKey(id_of(9))), std::max(edge_a, edge_b)) << t.name;
    }
    // Only the kinds that conflict get an entry, so the "nodes" case must have no "edges" key, not
    // even an empty one.
    EXPECT_EQ(c.extra, (ValueMap{{"_merge_conflicts", want}})) << t.name;
    EXPECT_EQ(c.indexes, *build_index_set(*m.blocks, c.nodes, c.edges)) << t.name;
  }
}

TEST_F(MergeTest, DeletionsAreNotCarriedAndAnEqualSideLendsItsIndexSet) {
  ReadonlyRepo a = side(
      [&](Transaction& tx) {
        tx.remove_node(id_of(1));
        tx.add_tombstone(id_of(1), "gone");
      },
      2000);
  // This side only sets a ref, so its node and edge trees are still those of the base.
  ReadonlyRepo b =
      side([&](Transaction& tx) { tx.set_ref("refs/heads/b", RefTarget::normal(fake_commit(1))); },
           3000);
  // Confirms that side `a` did drop the node, so its presence after the merge comes from the
  // merge.
  ASSERT_EQ(tree(a.head_commit()->nodes).size(), 1u);

  ReadonlyRepo merged = open();
  const Commit& c = *merged.head_commit();
  // The merge takes the union of the sides. Node 1 is absent from `a` but still in `b`, and
  // absence on one side does not count as a deletion.
  EXPECT_EQ(c.nodes, base->head_commit()->nodes) << "node 1 is kept";
  // Only b's trees equal the merged ones, so b's index set is reused.
  EXPECT_EQ(c.indexes, b.head_commit()->indexes);
  // The tombstone does survive, so the merged view marks node 1 as gone while the tree still holds
  // it.
  EXPECT_EQ(merged.view().tombstones.size(), 1u);
  EXPECT_EQ(merged.view().tombstones.at(id_of(1)).reason, "gone");
  EXPECT_EQ(merged.view().refs.at("refs/heads/b"), RefTarget::normal(fake_commit(1)));
}

TEST_F(MergeTest, RefsOfTheHeads) {
  const std::string main = "refs/heads/main";
  const Cid c1 = fake_commit(1), c2 = fake_commit(2);
  using Action = std::optional<std::optional<Cid>>;  // none: leave; inner none: delete
  // The outer optional says whether to act at all and the inner one what to set. `remove` is
  // therefore an outer value that holds an empty inner one, which differs from the wholly empty
  // `leave`.
  const Action leave, remove = std::optional<Cid>();
  const struct {
    const char* name;
    Action a, b;
    // Takes the base commit as an argument because each case sets up its repository first and
    // learns that CID only then.
    std::function<std::optional<RefTarget>(const Cid& c0)> want;
  } cases[] = {
      {"one side moved", Action(c1), leave, [&](const Cid&) { return RefTarget::normal(c1); }},
      {"both moved to the same", Action(c2), Action(c2),
       [&](const Cid&) { return RefTarget::normal(c2); }},
      {"both moved apart", Action(c1), Action(c2),
       [&](const Cid& c0) {
         // The conflict keeps both new targets in CID order and, apart from them, the base target
         // c0 they both moved away from.
         return RefTarget::conflicted(sorted({c1, c2}), {c0});
       }},
      {"one side deleted", leave, remove, [&](const Cid&) { return std::nullopt; }},
      {"neither changed", leave, leave, [&](const Cid& c0) { return RefTarget::normal(c0); }},
  };
  for (const auto& t : cases) {
    m = testing::MemoryRepo();
    SetUp();
    const Cid c0 = *base->head_commit_cid();
    // The base commit has put the ref on itself. All the cases rely on this as the common starting
    // point.
    ASSERT_EQ(base->view().refs.at(main), RefTarget::normal(c0));
    auto stage = [&](const Action& action) {
      // The inner lambda runs after `stage` has returned, so it holds its own copy of the action.
      return [&, action](Transaction& tx) {
        if (!action) return;
        if (*action) {
          tx.set_ref(main, RefTarget::normal(**action));
        } else {
          tx.delete_ref(main);
        }
      };
    };
    side(stage(t.a), 2000);
    side(stage(t.b), 3000);
    ReadonlyRepo merged = open();
    const RefMap& refs = merged.view().refs;
    auto it = refs.find(main);
    // A missing ref becomes nullopt so that a deletion can be compared like any other outcome.
    // Unlike a node removed on one side, a ref deleted on one side stays deleted.
    std::optional<RefTarget> got =
        it == refs.end() ? std::nullopt : std::optional<RefTarget>(it->second);
    EXPECT_EQ(got, t.want(c0)) << t.name;
  }
}

TEST_F(MergeTest, SameHeadsInAnyOrderGiveTheSameBlocks) {
  std::vector<Cid> ops;
  // This side and the next change node 1 differently at the same time, so the merge has a conflict
  // whose result must not depend on head order.
  ops.push_back(side([&](Transaction& tx) { add_ok(tx, node(1, "x")); }, 2000).op_id());
  ops.push_back(side([&](Transaction& tx) { add_ok(tx, node(1, "y")); }, 2000).op_id());
  ops.push_back(side([&](Transaction& tx) { add_ok(tx, node(5)); }, 1500).op_id());

  std::optional<Cid> first;
  // `next_permutation` stops when it wraps around to sorted order, so starting sorted is what
  // makes the loop cover all six orders.
  std::ranges::sort(ops);
  do {
    // Each order gets its own op-heads store, while the blocks are shared. The heads in
    // `m.op_heads` stay as they were.
    MemoryOpHeadsStore op_heads;
    for (const Cid& op : ops) ASSERT_TRUE(op_heads.update(op, {}).has_value());
    auto merged = merge_heads(*m.blocks, op_heads, ops);
    ASSERT_TRUE(merged.has_value()) << merged.error().message();
    EXPECT_EQ(*op_heads.heads(), std::vector<Cid>{*merged});
    if (!first) first = *merged;
    EXPECT_EQ(*merged, *first);
  } while (std::ranges::next_permutation(ops).found);

  // Equal operation ids mean equal views and commits; check the chain once.
  ReadonlyRepo opened = open();
  // `m.op_heads` still held the three heads, so this open did its own merge and arrived at the
  // same operation.
  EXPECT_EQ(opened.op_id(), *first);
  EXPECT_EQ(opened.operation().description.rfind("merge 3 op-heads: ", 0), 0u);
  EXPECT_EQ(opened.head_commit()->parents.size(), 3u);
  // Nodes 1, 2 and 5. The conflict over node 1 leaves a single entry in the tree.
  EXPECT_EQ(tree(opened.head_commit()->nodes).size(), 3u);
}

TEST_F(MergeTest, HeadsWithoutACommonAncestorFailAndStay) {
  m.init();  // a second, unrelated root operation
  std::vector<Cid> before = heads();
  // The new root joined the existing head instead of replacing it, so the two heads share no
  // history.
  ASSERT_EQ(before.size(), 2u);
  auto r = ReadonlyRepo::open(m.blocks, m.op_heads);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "repo: op-DAG has no common ancestor across the current heads");
  EXPECT_EQ(heads(), before);
}

TEST_F(MergeTest, MissingBlocksFailAndLeaveTheHeads) {
  ReadonlyRepo a = side([&](Transaction& tx) { add_ok(tx, node(3)); }, 2000);
  side([&](Transaction& tx) { add_ok(tx, node(4)); }, 3000);
  std::vector<Cid> before = heads();
  // The operation block stays, so the history can still be walked and the failure comes when the
  // view is read.
  ASSERT_TRUE(m.blocks->delete_block(a.operation().view).has_value());
  auto r = ReadonlyRepo::open(m.blocks, m.op_heads);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "store: not found: " + a.operation().view.to_string());
  // The heads may be replaced only once the merge is complete. Otherwise a failed open would lose
  // track of the sides.
  EXPECT_EQ(heads(), before);
}

TEST_F(MergeTest, HeadsWithoutCommitsOrWithTheSameCommit) {
  // Two heads that both still show the base commit: it is a parent twice.
  const Cid base_view = base->operation().view;
  Cid x = put_op(base_view, {base->op_id()}, 5000);
  Cid y = put_op(base_view, {base->op_id()}, 6000);
  // `x` takes the place of the base operation, and `y` is then added without replacing anything,
  // which leaves exactly these two heads.
  ASSERT_TRUE(m.op_heads->update(x, std::vector<Cid>{base->op_id()}).has_value());
  ASSERT_TRUE(m.op_heads->update(y, {}).has_value());
  ReadonlyRepo merged = open();
  const Commit& c = *merged.head_commit();
  const Cid c0 = *base->head_commit_cid();
  // One parent per head, with no removal of duplicates. The change id is then computed over the
  // repeated list as well.
  EXPECT_EQ(c.parents, (std::vector<Cid>{c0, c0}));
  EXPECT_EQ(c.change_id, merge_change_id(c.parents));
  EXPECT_EQ(c.nodes, base->head_commit()->nodes);
  EXPECT_EQ(c.indexes, base->head_commit()->indexes);
  // The two times come from different sources: the commit's from the newest parent commit, 1000 +
  // 1, and the operation's from the newest head operation, 6000 + 1.
  EXPECT_EQ(c.time, 1001u);
  EXPECT_EQ(merged.operation().time, 6001u);

  // Two heads whose views have no commit: no merge commit, no heads.
  auto op_heads = std::make_shared<MemoryOpHeadsStore>();
  ReadonlyRepo root = *ReadonlyRepo::init(m.blocks, op_heads);
  Cid p = put_op(root.operation().view, {root.op_id()}, 7);
  Cid q = put_op(root.operation().view, {root.op_id()}, 8);
  // The heads are passed as an argument and in the order q, p. The parents below must come out
  // sorted all the same.
  auto id = merge_heads(*m.blocks, *op_heads, std::vector<Cid>{q, p});
  ASSERT_TRUE(id.has_value()) << id.error().message();
  // Loads the merge by its id, so the result does not depend on what the op-heads store holds.
  auto repo = ReadonlyRepo::load_at(m.blocks, op_heads, *id);
  EXPECT_TRUE(repo->view().heads.empty());
  EXPECT_EQ(repo->head_commit(), nullptr);
  EXPECT_EQ(repo->operation().parents, sorted({p, q}));
}

TEST_F(MergeTest, ThreeHeads) {
  std::vector<Cid> ops;
  for (uint64_t n : {3, 4, 5}) {
    // The times are 1003, 1004 and 1005, which gives the merge commit 1006 below.
    ops.push_back(side([&](Transaction& tx) { add_ok(tx, node(n)); }, 1000 + n).op_id());
  }
  ReadonlyRepo merged = open();
  ops = sorted(ops);
  EXPECT_EQ(merged.operation().description, "merge 3 op-heads: " + ops[0].to_string() + " " +
                                                ops[1].to_string() + " " + ops[2].to_string());
  EXPECT_EQ(merged.operation().parents, ops);
  EXPECT_EQ(merged.head_commit()->parents.size(), 3u);
  // Nodes 1 and 2 from the base and one from each of the three sides.
  EXPECT_EQ(tree(merged.head_commit()->nodes).size(), 5u);
  EXPECT_EQ(merged.head_commit()->time, 1006u);
  EXPECT_EQ(heads(), std::vector<Cid>{merged.op_id()});
}

TEST_F(MergeTest, LongHistory) {
  // 12,000 operations above the base commit, then two sides.
  Cid tip = base->op_id();
  // Each operation has the previous one as its only parent and shows the same view, so the history
  // grows while the commit stays the same.
  for (uint64_t i = 0; i < 12000; ++i) tip = put_op(base->operation().view, {tip}, 2000 + i);
  ASSERT_TRUE(m.op_heads->update(tip, std::vector<Cid>{base->op_id()}).has_value());
  // `side` commits from `base`, so moving it to the tip makes both sides fork above the long chain
  // rather than below it.
  base = *ReadonlyRepo::load_at(m.blocks, m.op_heads, tip);
  side([&](Transaction& tx) { add_ok(tx, node(3)); }, 20000);
  side([&](Transaction& tx) { add_ok(tx, node(4)); }, 20001);
  ReadonlyRepo merged = open();
  EXPECT_EQ(tree(merged.head_commit()->nodes).size(), 4u);
  EXPECT_EQ(heads(), std::vector<Cid>{merged.op_id()});
}

}  // namespace
}  // namespace tavo
