// The full index build and the incremental append, over trees made directly.
#include "tavo/index/index_build.h"

#include <gtest/gtest.h>

#include <map>

#include "tavo/index/adjacency.h"
#include "tavo/index/index_set.h"
#include "tavo/index/value_key.h"
#include "tavo/prolly/cursor.h"
#include "tavo/prolly/lookup.h"
#include "tavo/prolly/tree_build.h"
#include "tavo/store/memory_stores.h"
#include "testing/fixtures.h"
#include "testing/object_builders.h"

namespace tavo {
namespace {

using testing::id_of;
using testing::make_edge;
using testing::make_node;

// Stores hand-made nodes and edges as blocks in an in-memory store, builds the id-to-CID trees
// over them, and checks the index sets that build_index_set and incremental_append_indexes derive.
// Data goes one way: objects are encoded and put, tree_of links their CIDs into a tree, full() or
// the append turns tree roots into an index set CID, and index_set() reads that back for
// inspection. Everything in a test shares one store, so a block has to be put before an index
// build can decode it. GoogleTest constructs a new fixture for each test, so no blocks carry over.
class IndexBuild : public ::testing::Test {
 protected:
  // Stores the blocks and returns the tree of id -> block CID.
  template <class T, class Encode>
  Cid tree_of(const std::vector<T>& objects, Encode encode) {
    // The map orders entries by key, so the order in which a test lists its objects has no effect
    // on the tree. Two objects with the same id would leave one entry, the later one, though both
    // blocks get stored.
    std::map<ProllyKey, Cid> entries;
    for (const T& o : objects) entries[ProllyKey(o.id)] = put(*encode(o));
    return *build_tree(*store, entries);
  }
  Cid nodes(const std::vector<Node>& ns) { return tree_of(ns, encode_node); }
  Cid edges(const std::vector<Edge>& es) { return tree_of(es, encode_edge); }
  Cid put(const Block& b) {
    EXPECT_TRUE(store->put_unverified(b.cid, b.bytes).has_value());
    return b.cid;
  }
  // Computes the CID by encoding alone and stores nothing, so it can state an expected value
  // without putting the block there itself.
  Cid cid_of(const Node& n) { return encode_node(n)->cid; }

  IndexSet index_set(const Cid& cid) {
    auto bytes = store->get_required(cid);
    EXPECT_TRUE(bytes.has_value());
    auto set = decode_index_set(**bytes);
    EXPECT_TRUE(set.has_value()) << set.error().message();
    return *set;
  }
  Cid full(const Cid& node_root, const Cid& edge_root) {
    auto r = build_index_set(*store, node_root, edge_root);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return *r;
  }
  std::vector<TreeEntry> entries(const Cid& root) { return *read_tree(*store, root); }
  Cid prop_root(const IndexSet& s, const std::string& label, const std::string& prop) {
    return s.nodes_by_prop.at(label).at(prop);
  }

  // Must stay declared before empty: members initialize in declaration order, and the initializer
  // of empty writes through this pointer.
  std::shared_ptr<MemoryBlockstore> store = std::make_shared<MemoryBlockstore>();
  Cid empty = *build_empty_tree(*store);
};

// Compares the raw encoded bytes rather than a decoded set, so an empty map or absent root written
// out as an extra field would fail here even if it decoded to the same value.
TEST_F(IndexBuild, EmptyTreesGiveTheIndexSetWithOnlyKind) {
  Cid cid = full(empty, empty);
  auto bytes = store->get_required(cid);
  // {"_kind": "index_set"} as the reference encoder writes it.
  EXPECT_EQ(testing::to_hex(**bytes), "a1655f6b696e6469696e6465785f736574");
}

TEST_F(IndexBuild, LabelAndPropertyTreesWithoutEdges) {
  Node a = make_node(id_of(1), "Person", {{"name", Value("Ann")}, {"age", Value::integer(30)}});
  Node b = make_node(id_of(2), "Memory", {{"topic", Value("x")}});
  Node c = make_node(id_of(3), "Person", {{"name", Value("Cy")}});
  Node d = make_node(id_of(4), "Bare");
  // The nodes are passed out of id order on purpose; the Person entries below are still expected
  // as a (id 1), then c (id 3).
  IndexSet s = index_set(full(nodes({c, a, d, b}), empty));

  EXPECT_FALSE(s.outgoing.has_value());
  EXPECT_FALSE(s.incoming.has_value());
  ASSERT_EQ(s.nodes_by_label.size(), 3u);
  EXPECT_EQ(entries(s.nodes_by_label.at("Person")),
            (std::vector<TreeEntry>{{ProllyKey(a.id), cid_of(a)}, {ProllyKey(c.id), cid_of(c)}}));
  EXPECT_EQ(entries(s.nodes_by_label.at("Bare")),
            (std::vector<TreeEntry>{{ProllyKey(d.id), cid_of(d)}}));
  // A label whose nodes have no properties has no property map.
  EXPECT_FALSE(s.nodes_by_prop.contains("Bare"));
  // One tree per property name found under the label: name and age, although only node a has an
  // age.
  ASSERT_EQ(s.nodes_by_prop.at("Person").size(), 2u);
  auto names = entries(prop_root(s, "Person", "name"));
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(*lookup(*store, prop_root(s, "Person", "name"), *value_key(Value("Cy"))), cid_of(c));
  EXPECT_EQ(*lookup(*store, prop_root(s, "Person", "age"), *value_key(Value::integer(30))),
            cid_of(a));
  EXPECT_EQ(*lookup(*store, prop_root(s, "Memory", "topic"), *value_key(Value("x"))), cid_of(b));
}

// Property trees are keyed by the value alone, so nodes sharing a value compete for one entry. Ids
// 5, 7 and 9 all have "Ann" and 9 wins; it is listed first, which rules out the input order
// deciding.
TEST_F(IndexBuild, SharedValueKeepsTheGreatestId) {
  Node lo = make_node(id_of(5), "Person", {{"name", Value("Ann")}});
  Node hi = make_node(id_of(9), "Person", {{"name", Value("Ann")}});
  Node mid = make_node(id_of(7), "Person", {{"name", Value("Ann")}});
  IndexSet s = index_set(full(nodes({hi, lo, mid}), empty));
  auto names = entries(prop_root(s, "Person", "name"));
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], TreeEntry(*value_key(Value("Ann")), cid_of(hi)));
}

// The value's type is part of its key: integer 1, float 1.0 and text "1" give three different
// keys, and only the first is in the tree.
TEST_F(IndexBuild, IntegerOneIsNotFoundAsFloatOrText) {
  Node n = make_node(id_of(1), "Memory", {{"v", Value::integer(1)}});
  IndexSet s = index_set(full(nodes({n}), empty));
  Cid root = prop_root(s, "Memory", "v");
  EXPECT_EQ(*lookup(*store, root, *value_key(Value::integer(1))), cid_of(n));
  EXPECT_EQ(*lookup(*store, root, *value_key(Value(1.0))), std::nullopt);
  EXPECT_EQ(*lookup(*store, root, *value_key(Value("1"))), std::nullopt);
}

TEST_F(IndexBuild, AdjacencyBucketsPerEndpoint) {
  StableId x = id_of(1), y = id_of(2);
  Edge loop = make_edge(id_of(10), "self", x, x);
  Edge xy = make_edge(id_of(11), "knows", x, y);
  Cid loop_cid = encode_edge(loop)->cid;
  Cid xy_cid = encode_edge(xy)->cid;
  IndexSet s = index_set(full(empty, edges({loop, xy})));
  // Stops the test here if either root is absent, because both optionals are dereferenced below.
  ASSERT_TRUE(s.outgoing && s.incoming);
  // The edges name x and y, but the node tree is empty. Labels come from node blocks only, and
  // endpoints need not exist as nodes for the adjacency to be built.
  EXPECT_TRUE(s.nodes_by_label.empty());

  // Takes two hops: the adjacency tree maps a node id to a bucket CID, and the store maps that CID
  // to the encoded bucket.
  auto bucket_of = [&](const Cid& root, StableId node) {
    auto cid = *lookup(*store, root, ProllyKey(node));
    EXPECT_TRUE(cid.has_value());
    return **store->get_required(*cid);
  };
  auto out_x = *decode_adjacency_bucket(bucket_of(*s.outgoing, x));
  // Entries are ordered by label, not by edge id: "knows" (edge 11) comes before "self" (edge 10).
  EXPECT_EQ(out_x.edges, (std::vector<AdjacencyEntry>{{"knows", xy_cid}, {"self", loop_cid}}));
  // A node with no edges in a direction has no key in that tree, rather than an empty bucket.
  EXPECT_EQ(*lookup(*store, *s.outgoing, ProllyKey(y)), std::nullopt);
  auto in_x = *decode_incoming_adjacency_bucket(bucket_of(*s.incoming, x));
  EXPECT_EQ(in_x.edges, (std::vector<IncomingAdjacencyEntry>{{"self", x, loop_cid}}));
  auto in_y = *decode_incoming_adjacency_bucket(bucket_of(*s.incoming, y));
  EXPECT_EQ(in_y.edges, (std::vector<IncomingAdjacencyEntry>{{"knows", x, xy_cid}}));
}

TEST_F(IndexBuild, AppendEqualsTheFullBuildOfTheSameTrees) {
  std::vector<Node> base;
  for (uint64_t i = 1; i <= 40; ++i) {
    // Ids run from 2 to 80, and every third node is a Memory. The value n repeats modulo 7, so
    // Person nodes already share keys: n = 3 occurs at i = 10, 17, 31 and 38, and the full build
    // keeps id 76.
    base.push_back(make_node(id_of(i * 2), i % 3 ? "Person" : "Memory",
                             {{"n", Value::integer(static_cast<int64_t>(i % 7))},
                              {"s", Value("v" + std::to_string(i))}}));
  }
  Edge e = make_edge(id_of(1000), "rel", id_of(2), id_of(4));
  Cid edge_root = edges({e});
  Cid previous = full(nodes(base), edge_root);

  // Every added id is above the base's largest, 80. Equality with the full build depends on this,
  // since the append lets the added node take a shared value while the full build picks the
  // greatest id. Here both settle on 103 for Person n = 3. The set also brings a new property and
  // a new label.
  std::vector<Node> added = {
      make_node(id_of(101), "Person", {{"n", Value::integer(3)}, {"new", Value(true)}}),
      make_node(id_of(103), "Person", {{"n", Value::integer(3)}}),
      make_node(id_of(105), "Place", {{"s", Value("v1")}}),
  };
  std::map<StableId, Cid> staged;
  for (const Node& n : added) staged[n.id] = put(*encode_node(n));
  auto appended = incremental_append_indexes(*store, previous, staged);
  ASSERT_TRUE(appended.has_value()) << appended.error().message();

  std::vector<Node> all = base;
  all.insert(all.end(), added.begin(), added.end());
  // Comparing the CIDs compares the whole encoded index set, including each tree root in it, so
  // the trees may not depend on whether they were built at once or extended.
  EXPECT_EQ(*appended, full(nodes(all), edge_root));
  EXPECT_EQ(index_set(*appended).outgoing, index_set(previous).outgoing);
}

TEST_F(IndexBuild, AppendRewritesOnlyTouchedTrees) {
  Node p = make_node(id_of(1), "Person", {{"name", Value("Ann")}});
  Node m = make_node(id_of(2), "Memory", {{"topic", Value("t")}});
  Cid previous_cid = full(nodes({p, m}), edges({make_edge(id_of(9), "r", p.id, m.id)}));
  // Unknown keys of the previous index set are carried over.
  IndexSet previous = index_set(previous_cid);
  previous.extra.emplace("x_later", Value("kept"));
  // The edited set encodes to a new CID, so the append has to start from this one to see the extra
  // key.
  previous_cid = put(*encode_index_set(previous));

  Node place = make_node(id_of(3), "Place", {{"city", Value("Oslo")}});
  // Id 0 sorts below the existing Person, id 1. This separates "the appended node wins" from "the
  // greatest id wins", which give the same result in the test above.
  Node ann2 = make_node(id_of(0), "Person", {{"name", Value("Ann")}, {"age", Value::integer(4)}});
  std::map<StableId, Cid> staged{{place.id, put(*encode_node(place))},
                                 {ann2.id, put(*encode_node(ann2))}};
  IndexSet s = index_set(*incremental_append_indexes(*store, previous_cid, staged));

  EXPECT_EQ(s.nodes_by_label.at("Memory"), previous.nodes_by_label.at("Memory"));
  EXPECT_EQ(s.nodes_by_prop.at("Memory"), previous.nodes_by_prop.at("Memory"));
  EXPECT_EQ(entries(s.nodes_by_label.at("Place")),
            (std::vector<TreeEntry>{{ProllyKey(place.id), cid_of(place)}}));
  // The label tree is keyed by node id, so both Person nodes stay, while the name tree below has a
  // single entry for their shared value.
  EXPECT_EQ(entries(s.nodes_by_label.at("Person")).size(), 2u);
  // The appended node takes the value's key even though its id sorts first;
  // a full build would keep the greater id.
  EXPECT_EQ(entries(prop_root(s, "Person", "name")),
            (std::vector<TreeEntry>{{*value_key(Value("Ann")), cid_of(ann2)}}));
  EXPECT_EQ(entries(prop_root(s, "Person", "age")).size(), 1u);
  EXPECT_EQ(s.outgoing, previous.outgoing);
  EXPECT_EQ(s.incoming, previous.incoming);
  EXPECT_EQ(s.extra, previous.extra);
}

TEST_F(IndexBuild, UnreadableNodesAreIndexCorruption) {
  Node n = make_node(id_of(1), "Memory");
  // Encoded but never put, so the CID is well formed and its block is absent. The edge block below
  // is the other case: present, but not decodable as a node.
  Cid missing = encode_node(make_node(id_of(2), "Memory"))->cid;
  Edge e = make_edge(id_of(3), "r", n.id, n.id);
  Cid edge_block = put(*encode_edge(e));

  for (const Cid& bad : {missing, edge_block}) {
    SCOPED_TRACE(bad.to_string());
    // Built by hand because nodes() would store a proper block for each entry. Building the tree
    // succeeds even with a CID that leads nowhere; the failure appears only when the index build
    // reads the node.
    std::map<ProllyKey, Cid> tree{{ProllyKey(n.id), bad}};
    auto built = build_index_set(*store, *build_tree(*store, tree), empty);
    ASSERT_FALSE(built.has_value());
    EXPECT_TRUE(built.error().is(RepoErrorKind::kIndexCorruption));
    EXPECT_EQ(built.error().message(),
              "repo: index corruption: IndexSet build: decode node at key "
              "ProllyKey(00000000000070008000000000000001) (cid = " +
                  bad.to_string() + ")");

    // The previous set is valid and empty, so the staged node is the only possible cause of the
    // error. This message names the node id, where the full build names the tree key.
    auto appended = incremental_append_indexes(*store, full(empty, empty), {{n.id, bad}});
    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error().message(),
              "repo: index corruption: incremental_append_indexes: decode added node "
              "node(00000000-0000-7000-8000-000000000001) (cid = " +
                  bad.to_string() + ")");
  }
}

TEST_F(IndexBuild, OtherFailuresAreReturnedUnchanged) {
  // An edge tree entry that names a node block: the edge's own decode error.
  Block node_block = *encode_node(make_node(id_of(1), "Memory"));
  // The block is stored, so the fetch succeeds and the failure comes from decoding. Unlike a bad
  // node, it is not wrapped as index corruption.
  std::map<ProllyKey, Cid> tree{{ProllyKey(id_of(5)), put(node_block)}};
  auto built = build_index_set(*store, empty, *build_tree(*store, tree));
  ASSERT_FALSE(built.has_value());
  EXPECT_TRUE(built.error().is(CodecErrorKind::kDecode)) << built.error().message();
  EXPECT_EQ(built.error(), decode_edge(node_block.bytes).error());

  // A missing previous index set is the store's not-found error.
  Cid nowhere = Cid::mint(as_bytes("nowhere"));
  // Nothing is staged, yet the call fails: the previous set is read even when there are no nodes
  // to add.
  auto appended = incremental_append_indexes(*store, nowhere, {});
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error(), Error::not_found(nowhere));
}

TEST_F(IndexBuild, BuildsRunInsideTheirSpans) {
  // Has to exist before the first build, since the full() call below supplies the first of the two
  // expected spans.
  testing::SpanRecorder rec;
  Node n = make_node(id_of(1), "Memory");
  Cid previous = full(empty, empty);
  ASSERT_TRUE(incremental_append_indexes(*store, previous, {{n.id, put(*encode_node(n))}}));
  // Exactly two spans also means that the append does not open a build_index_set span of its own.
  ASSERT_EQ(rec.spans.size(), 2u);
  EXPECT_EQ(rec.spans[0].name, "build_index_set");
  EXPECT_EQ(rec.spans[0].target, "tavo::index");
  EXPECT_EQ(rec.spans[0].level, TraceLevel::kDebug);
  EXPECT_TRUE(rec.spans[0].fields.empty());
  EXPECT_EQ(rec.spans[1].name, "incremental_append_indexes");
  EXPECT_EQ(rec.spans[1].target, "tavo::index");
  EXPECT_EQ(rec.spans[1].level, TraceLevel::kDebug);
  // The field counts the staged nodes, one here.
  EXPECT_EQ(rec.spans[1].fields,
            (std::vector<std::pair<std::string_view, uint64_t>>{{"added_count", 1}}));
}

}  // namespace
}  // namespace tavo
