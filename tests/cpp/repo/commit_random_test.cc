// Random add/update/delete sequences, committed and checked against a model:
// the node, edge and embedding trees equal trees built from the model, and
// the index set, appended to or built from staged nodes, equals a full build
// from the stored blocks.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "tavo/index/index_build.h"
#include "tavo/prolly/tree_build.h"
#include "testing/repo_helpers.h"

namespace tavo {
namespace {

using testing::id_of;

class RandomCommits {
 public:
  explicit RandomCommits(uint64_t seed) : rng_(seed) {}

  // One transaction of random changes; returns true when it appended.
  bool round(bool only_new_nodes) {
    Transaction tx(repo_, cache_);
    std::map<StableId, Node> staged_nodes = nodes_;
    std::map<StableId, Edge> staged_edges = edges_;
    std::map<Cid, EmbeddingBucket> staged_buckets;
    int ops = pick(1, 6);
    for (int i = 0; i < ops; ++i) {
      int op = only_new_nodes ? 0 : pick(0, 9);
      if (op <= 3) {
        Node n = random_node(id_of(++last_id_));
        Cid cid = add(tx, n, staged_nodes);
        if (pick(0, 1) == 0) embed(tx, cid, staged_buckets);
      } else if (op == 4 && !staged_nodes.empty()) {
        Node n = random_node(any_key(staged_nodes));
        Cid cid = add(tx, n, staged_nodes);
        if (pick(0, 2) == 0) embed(tx, cid, staged_buckets);
      } else if (op == 5 && !staged_nodes.empty()) {
        StableId id = any_key(staged_nodes);
        if (auto it = tx.added_nodes().find(id); it != tx.added_nodes().end()) {
          staged_buckets.erase(it->second);
        }
        tx.remove_node(id);
        staged_nodes.erase(id);
      } else if (op == 6) {
        // Added and removed again in one transaction: leaves no trace.
        StableId id = id_of(++last_id_);
        Cid cid = *tx.add_node(random_node(id));
        embed(tx, cid, staged_buckets);
        tx.remove_node(id);
        staged_buckets.erase(cid);
      } else if (op <= 8 && !staged_nodes.empty()) {
        Edge e = testing::make_edge(id_of(++last_id_), pick(0, 1) ? "a" : "b",
                                    any_key(staged_nodes), any_key(staged_nodes));
        EXPECT_TRUE(tx.add_edge(e).has_value());
        staged_edges[e.id] = e;
      } else if (!staged_edges.empty()) {
        StableId id = any_key(staged_edges);
        tx.remove_edge(id);
        staged_edges.erase(id);
      }
    }

    testing::SpanRecorder rec;
    repo_ = testing::commit_ok(std::move(tx));
    nodes_ = std::move(staged_nodes);
    edges_ = std::move(staged_edges);
    for (auto& [cid, bucket] : staged_buckets) buckets_.insert_or_assign(cid, std::move(bucket));
    return rec.saw("incremental_append_indexes");
  }

  void check() {
    Blockstore& store = *m_.blocks;
    const Commit& head = *repo_.head_commit();
    std::map<ProllyKey, Cid> want_nodes, want_edges, want_embeddings;
    for (const auto& [id, n] : nodes_) want_nodes[ProllyKey(id)] = encode_node(n)->cid;
    for (const auto& [id, e] : edges_) want_edges[ProllyKey(id)] = encode_edge(e)->cid;
    for (const auto& [cid, b] : buckets_) {
      want_embeddings[embedding_key(cid)] = encode_embedding_bucket(b)->cid;
    }
    EXPECT_EQ(head.nodes, *build_tree(store, want_nodes));
    EXPECT_EQ(head.edges, *build_tree(store, want_edges));
    if (buckets_.empty()) {
      EXPECT_FALSE(head.embeddings.has_value());
    } else {
      EXPECT_EQ(head.embeddings, *build_tree(store, want_embeddings));
    }
    // Appended or built in full from staged nodes, the index set is the one
    // a full build from the stored blocks makes.
    EXPECT_EQ(head.indexes, *build_index_set(store, head.nodes, head.edges));
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  template <class T>
  StableId any_key(const std::map<StableId, T>& m) {
    auto it = m.begin();
    std::advance(it, pick(0, static_cast<int>(m.size()) - 1));
    return it->first;
  }

  // A few labels and a small pool of values, so that values repeat.
  Node random_node(StableId id) {
    static const char* kLabels[] = {"Person", "Memory", "Place"};
    ValueMap props;
    for (const char* name : {"k", "n", "f"}) {
      switch (pick(0, 4)) {
        case 0:
          break;
        case 1:
          props[name] = Value::integer(pick(0, 3));
          break;
        case 2:
          props[name] = Value(pick(0, 1) ? 1.0 : 0.5);
          break;
        default:
          props[name] = Value(std::string(1, static_cast<char>('w' + pick(0, 3))));
      }
    }
    return testing::make_node(id, kLabels[pick(0, 2)], std::move(props));
  }

  // Half the nodes are given by value, so the commit's index build takes
  // them as they are instead of reading their blocks back.
  Cid add(Transaction& tx, const Node& n, std::map<StableId, Node>& staged) {
    auto cid = pick(0, 1) ? tx.add_node(n) : tx.add_node(Node(n));
    EXPECT_TRUE(cid.has_value());
    staged[n.id] = n;
    return *cid;
  }

  void embed(Transaction& tx, const Cid& cid, std::map<Cid, EmbeddingBucket>& staged) {
    EmbeddingEntry e;
    e.model = pick(0, 1) ? "m1" : "m2";
    e.embedding.model = e.model;
    e.embedding.dim = 1;
    e.embedding.dtype = DType::kI8;
    e.embedding.vector = {static_cast<uint8_t>(pick(0, 255))};
    EXPECT_TRUE(tx.add_embedding(cid, e).has_value());
    staged[cid].upsert(std::move(e));
  }

  std::mt19937_64 rng_;
  testing::MemoryRepo m_;
  ReadonlyRepo repo_ = m_.repo;
  std::shared_ptr<ChunkCache> cache_ = std::make_shared<ChunkCache>();
  uint64_t last_id_ = 0;
  std::map<StableId, Node> nodes_;
  std::map<StableId, Edge> edges_;
  std::map<Cid, EmbeddingBucket> buckets_;
};

TEST(RandomCommits, TreesMatchTheModelAndIndexSetsMatchFullBuilds) {
  for (uint64_t seed : {1, 2, 3}) {
    SCOPED_TRACE(seed);
    RandomCommits run(seed);
    int appended = 0;
    for (int round = 0; round < 40; ++round) {
      // Edge-free stretches keep the append path reachable.
      bool only_new = round % 3 != 0 || (seed % 2 == 0 && round < 20);
      bool did_append = run.round(only_new);
      appended += did_append;
      run.check();
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(appended, 8);
  }
}

}  // namespace
}  // namespace tavo
