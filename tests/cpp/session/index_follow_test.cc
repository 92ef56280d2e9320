// The session's node catalog across long random histories: every commit's
// index set equals what the pipeline without a catalog gives (the full build,
// or the append where the pipeline appends), the catalog equals one built
// afresh from the head, and label-less filtered queries equal the scan. The
// writes are staged on the transaction itself or as a batch of node writes,
// whose revisions hand the commit the versions they replace.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "tavo/index/index_build.h"
#include "tavo/prolly/lookup.h"
#include "tavo/query/query.h"
#include "tavo/repo/merge.h"
#include "tavo/session/catalog_follow.h"
#include "tavo/session/node_writes.h"
#include "tavo/session/read_path.h"
#include "tavo/session/write_path.h"
#include "testing/repo_helpers.h"

namespace tavo {
namespace {

using testing::id_of;
using testing::now_options;

std::vector<StableId> ids_of(const std::vector<std::shared_ptr<const Node>>& nodes) {
  std::vector<StableId> out;
  for (const auto& n : nodes) out.push_back(n->id);
  return out;
}

class RandomHistory {
 public:
  explicit RandomHistory(uint64_t seed) : rng_(seed) {}

  // One random write through the cell; returns the index path it took.
  IndexPath step() {
    ReadonlyRepo base = cell_->snapshot().value().repo;
    std::map<StableId, Cid> appended;  // the ids an append would add
    std::shared_ptr<NodeCatalog> kept = RepoCell::Guard(*cell_).catalog();
    std::optional<FullIndexMark> mark = RepoCell::Guard(*cell_).full_index();
    bool patchable = (kept != nullptr && kept->index_is_full_build()) ||
                     (mark && mark->commit == base.head_commit_cid());
    kept.reset();
    int ops = pick(1, 4);
    testing::SpanRecorder spans;
    auto r = write(*cell_, now_options(), [&](Transaction& tx) -> Result<bool> {
      for (int i = 0; i < ops; ++i) stage_one(tx);
      appended = tx.added_nodes();
      return true;
    });
    EXPECT_TRUE(r.has_value() && r->has_value());
    // A catalog that knows the base's index set to be a full build spares
    // every full build.
    if (patchable) {
      EXPECT_FALSE(spans.saw("build_index_set"));
    }
    ReadonlyRepo head = cell_->snapshot().value().repo;
    return check(base, head, appended);
  }

  // One random batch of node writes (additions, revisions, removals), as the
  // handle's writes stage them.
  IndexPath step_writes() {
    ReadonlyRepo base = cell_->snapshot().value().repo;
    std::vector<StagedWrite> writes;
    std::vector<StableId> touched;  // ids written in this batch, to revise again
    std::vector<StableId> added;
    for (int i = 0, count = pick(1, 4); i < count; ++i) {
      int op = pick(0, 5);
      if (op <= 1 || nodes_.empty()) {
        StableId id = id_of(2000 + (++next_));
        Node n = random_node(id);
        nodes_.insert_or_assign(id, n);
        writes.push_back(NodeAddition{std::move(n), std::nullopt});
        touched.push_back(id);
        added.push_back(id);
      } else if (op <= 4) {
        StableId id = !touched.empty() && pick(0, 2) == 0 ? touched[pick(0, touched.size() - 1)]
                                                          : any_key(nodes_);
        if (!nodes_.contains(id)) id = any_key(nodes_);
        Node& n = nodes_.at(id);
        NodeEdit edit;
        int kind = pick(0, 4);
        if (kind <= 1) edit.summary = kind == 0 ? "changed" : n.summary;  // or the same
        if (kind == 2) edit.props = random_node(id).props;
        if (kind == 3) {
          edit.props = ValueMap{{"n", random_value()}};
          edit.props_merge = true;
        }
        if (edit.summary) n.summary = *edit.summary;
        if (edit.props && edit.props_merge) {
          for (const auto& [k, v] : *edit.props) n.props.insert_or_assign(k, v);
        } else if (edit.props) {
          n.props = *edit.props;
        }
        writes.push_back(NodeRevision{id, std::move(edit)});
        touched.push_back(id);
      } else {
        StableId id = any_key(nodes_);
        nodes_.erase(id);
        std::erase(touched, id);
        std::erase(added, id);
        writes.push_back(NodeRemoval{id, false});
      }
    }
    auto r = commit_writes(*cell_, now_options(), std::move(writes));
    EXPECT_TRUE(r.has_value() && r->has_value());
    ReadonlyRepo head = cell_->snapshot().value().repo;
    std::map<StableId, Cid> appended;
    for (const StableId& id : added) {
      std::optional<Cid> cid =
          lookup(*m_.blocks, head.head_commit()->nodes, ProllyKey(id), nullptr).value();
      if (cid) appended.emplace(id, *cid);
    }
    return check(base, head, appended);
  }

  // Two writers from the same head, then a reopen that merges their heads.
  void fork_and_merge() {
    ReadonlyRepo base = cell_->snapshot().value().repo;
    Transaction side(base);
    stage_one(side);
    stage_one(side);
    ASSERT_TRUE(std::move(side).commit(now_options()).has_value());
    step();  // the cell's own commit, from the same base
    ReadonlyRepo merged = ReadonlyRepo::open(m_.blocks, m_.op_heads).value();
    cell_ = std::make_unique<RepoCell>(merged);
    nodes_.clear();
    std::vector<std::shared_ptr<const Node>> all = run_query(merged, StructuredQuery{}).value();
    for (const auto& n : all) nodes_.emplace(n->id, *n);
    check_queries();  // builds the new cell's catalog
  }

  // Label-less filtered queries through the catalog equal the scan.
  void check_queries() {
    ReadonlyRepo head = cell_->snapshot().value().repo;
    for (int i = 0; i < 4; ++i) {
      StructuredQuery q;
      if (pick(0, 1) == 0) {
        q.where_eq = std::pair(std::string("n"), random_value());
      } else {
        FilterOp ops[] = {FilterOp::kEq, FilterOp::kGt, FilterOp::kLte, FilterOp::kIn,
                          FilterOp::kNe};
        FilterOp op = ops[pick(0, 4)];
        Condition c{pick(0, 1) ? "n" : "topic", op, {random_value()}};
        if (op == FilterOp::kIn) c.values.push_back(random_value());
        q.where = Filter{{{c}}};
        if (pick(0, 2) == 0) q.where->any_of.push_back({Condition{"flag", FilterOp::kEq, {true}}});
      }
      if (pick(0, 3) == 0) q.limit = pick(0, 3);
      auto scan = run_query(head, q).value();
      auto served = query(*cell_, q).value();
      EXPECT_EQ(ids_of(served), ids_of(scan));
      if (q.where && !q.limit && !q.where_eq) {
        // The ids a filtered retrieval ranks among.
        EXPECT_EQ(*matching_ids(*cell_, head, *q.where).value(), ids_of(scan));
        check_meets(*q.where);
      }
    }
  }

  // What the catalog tells of each node against `where` is what checking
  // the node gives; it tells for every condition here but `$ne`.
  void check_meets(const Filter& where) {
    std::shared_ptr<NodeCatalog> catalog = RepoCell::Guard(*cell_).catalog();
    ASSERT_NE(catalog, nullptr);
    bool tells = std::all_of(where.any_of.begin(), where.any_of.end(), [](const auto& clause) {
      return std::none_of(clause.begin(), clause.end(),
                          [](const Condition& c) { return c.op == FilterOp::kNe; });
    });
    std::optional<NodeCatalog::FilterCheck> check = catalog->check_of(where);
    ASSERT_EQ(check.has_value(), tells);
    if (!check) return;
    for (const auto& [id, node] : nodes_) {
      EXPECT_EQ(check->meets(id), matches(node, where)) << id.to_string();
    }
    EXPECT_FALSE(check->meets(id_of(99999)));
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  Value random_value() {
    switch (pick(0, 5)) {
      case 0:
        return Integer::from_i64(pick(0, 3));
      case 1:
        return static_cast<double>(pick(0, 3));
      case 2:
        return -0.0;
      case 3:
        return std::string(pick(0, 1) ? "x" : "y");
      case 4:
        return pick(0, 1) == 0;
      default:
        return ValueList{Integer::from_i64(pick(0, 1))};
    }
  }

  Node random_node(const StableId& id) {
    Node n = testing::make_node(id, pick(0, 3) ? "A" : "B");
    if (pick(0, 3)) n.props.emplace("n", random_value());
    if (pick(0, 1)) n.props.emplace("topic", std::string(pick(0, 1) ? "x" : "y"));
    if (pick(0, 2) == 0) n.props.emplace("flag", pick(0, 1) == 0);
    n.summary = "s" + std::to_string(pick(0, 2));
    return n;
  }

  template <class Map>
  StableId any_key(const Map& m) {
    auto it = m.begin();
    std::advance(it, pick(0, static_cast<int>(m.size()) - 1));
    return it->first;
  }

  void stage_one(Transaction& tx) {
    int op = pick(0, 11);
    if (op <= 3 || nodes_.empty()) {
      // New ids ascend, except now and then one below the existing ones, whose
      // append keeps it over an older holder of the same value.
      StableId id = pick(0, 5) == 0 ? id_of(1000 - (++low_)) : id_of(2000 + (++next_));
      Node n = random_node(id);
      ASSERT_TRUE(tx.add_node(n).has_value());
      nodes_.insert_or_assign(id, n);
    } else if (op <= 5) {
      // Update: summary only, same props, or changed props (or label).
      Node n = nodes_.at(any_key(nodes_));
      int kind = pick(0, 3);
      if (kind == 0) n.summary = "changed";
      if (kind == 2) n = random_node(n.id);
      if (kind == 3) n.ntype = n.ntype == "A" ? "B" : "A";
      ASSERT_TRUE(tx.add_node(Node(n)).has_value());
      nodes_.insert_or_assign(n.id, n);
    } else if (op <= 7) {
      StableId id = any_key(nodes_);
      tx.remove_node(id);
      nodes_.erase(id);
    } else if (op == 8) {
      Edge e = testing::make_edge(id_of(5000 + (++next_)), pick(0, 1) ? "a" : "b", any_key(nodes_),
                                  any_key(nodes_));
      ASSERT_TRUE(tx.add_edge(e).has_value());
      edges_.insert_or_assign(e.id, e);
    } else if (op == 9 && !edges_.empty()) {
      StableId id = any_key(edges_);
      tx.remove_edge(id);
      edges_.erase(id);
    } else if (op == 10 && !edges_.empty()) {
      // An edge moved to other nodes.
      Edge e = edges_.at(any_key(edges_));
      e.dst = any_key(nodes_);
      ASSERT_TRUE(tx.add_edge(e).has_value());
      edges_.insert_or_assign(e.id, e);
    } else {
      tx.add_tombstone(any_key(nodes_), "gone");
    }
  }

  IndexPath check(const ReadonlyRepo& base, const ReadonlyRepo& head,
                  const std::map<StableId, Cid>& appended) {
    Blockstore& store = *m_.blocks;
    const Commit& commit = *head.head_commit();
    // The catalog, once there is one (the first commit starts none), equals
    // one built afresh, apart from what it knows of the index set.
    std::shared_ptr<NodeCatalog> catalog = RepoCell::Guard(*cell_).catalog();
    if (catalog != nullptr) {
      std::unique_ptr<NodeCatalog> fresh = build_catalog(head, nullptr).value();
      fresh->set_index_is_full_build(catalog->index_is_full_build());
      EXPECT_TRUE(*catalog == *fresh);
    }

    Cid full = build_index_set(store, commit.nodes, commit.edges).value();
    const Commit* base_commit = base.head_commit().get();
    IndexPath path = IndexPath::kFullBuild;
    if (base_commit != nullptr && commit.indexes != full) {
      // Only an append may differ from the full build, and then it equals
      // the append of the staged nodes.
      path = IndexPath::kAppend;
      EXPECT_EQ(commit.indexes,
                incremental_append_indexes(store, *base_commit->indexes, appended).value());
    } else {
      EXPECT_EQ(commit.indexes, full);
    }
    if (catalog != nullptr && catalog->index_is_full_build()) {
      EXPECT_EQ(commit.indexes, full);
    }
    // So does the cell's mark, found without a catalog.
    std::optional<FullIndexMark> mark = RepoCell::Guard(*cell_).full_index();
    if (mark && mark->commit == head.head_commit_cid()) {
      EXPECT_EQ(commit.indexes, full);
    }
    return path;
  }

  testing::MemoryRepo m_;
  std::unique_ptr<RepoCell> cell_ = std::make_unique<RepoCell>(m_.repo);
  std::mt19937_64 rng_;
  std::map<StableId, Node> nodes_;
  std::map<StableId, Edge> edges_;
  uint64_t next_ = 0;
  uint64_t low_ = 0;
};

TEST(IndexFollowTest, RandomHistoriesKeepTheFullBuildsIndexSet) {
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    RandomHistory h(seed);
    for (int i = 0; i < 120; ++i) {
      if (i % 3 == 2) {
        h.step_writes();
      } else {
        h.step();
      }
      if (i % 10 == 0) h.check_queries();
      if (i % 40 == 39) h.fork_and_merge();
    }
  }
}

}  // namespace
}  // namespace tavo
