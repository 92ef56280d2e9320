#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tavo/base/cbor.h"
#include "tavo/store/memory_stores.h"

namespace tavo {
namespace {

// Walk results as text: each CID's label, or "error: <message>".
class BlockWalkTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryBlockstore> store_ = std::make_shared<MemoryBlockstore>();
  std::map<Cid, std::string> labels_;

  // Stores a DAG-CBOR block {"name": label, "links": [...]}.
  Cid block(const std::string& label, std::vector<Cid> links = {}) {
    ValueList l;
    for (const Cid& c : links) l.push_back(Value(c));
    Bytes b = encode_value(Value(ValueMap{{"name", Value(label)}, {"links", Value(l)}})).value();
    Cid cid = Cid::mint(b);
    EXPECT_TRUE(store_->put(cid, b).has_value());
    labels_[cid] = label;
    return cid;
  }
  // A CID under which nothing is stored.
  Cid missing(const std::string& label) {
    Cid cid = Cid::mint(as_bytes("missing " + label));
    labels_[cid] = label;
    return cid;
  }

  std::vector<std::string> walk(const Cid& root) {
    std::vector<std::string> out;
    BlockWalk w = store_->walk(root);
    while (auto item = w.next()) {
      if (!item->has_value()) {
        out.push_back("error: " + item->error().message());
        continue;  // the walk must end by itself after an error
      }
      const auto& [cid, bytes] = **item;
      EXPECT_EQ(*bytes, *store_->get(cid).value());
      out.push_back(labels_.contains(cid) ? labels_[cid] : cid.to_string());
    }
    return out;
  }
};

TEST_F(BlockWalkTest, DepthFirstPreOrderInDocumentOrder) {
  Cid d = block("d"), e = block("e");
  Cid c1 = block("c1", {d, e});
  Cid c2 = block("c2", {block("f")});
  Cid root = block("root", {c1, c2});
  EXPECT_EQ(walk(root), (std::vector<std::string>{"root", "c1", "d", "e", "c2", "f"}));
}

TEST_F(BlockWalkTest, SharedChildrenAreYieldedOnce) {
  Cid shared = block("shared");
  Cid c1 = block("c1", {shared});
  Cid c2 = block("c2", {shared, c1});
  Cid root = block("root", {c1, c2, shared});
  // A child counts as visited once it is pushed: the root pushes all three, so
  // "shared" keeps its place as the root's last child.
  EXPECT_EQ(walk(root), (std::vector<std::string>{"root", "c1", "c2", "shared"}));
  Cid root2 = block("root2", {c2, shared});
  EXPECT_EQ(walk(root2), (std::vector<std::string>{"root2", "c2", "c1", "shared"}));
}

TEST_F(BlockWalkTest, OtherCodecsAreNotLookedInside) {
  // Bytes that would decode to a link, stored under a raw-codec CID.
  Cid child = block("child");
  Bytes inner = encode_value(Value(ValueList{Value(child)})).value();
  Cid raw(1, Cid::kRaw, Cid::kSha256, Cid::mint(inner).digest());
  ASSERT_TRUE(store_->put(raw, inner).has_value());
  labels_[raw] = "raw";
  EXPECT_EQ(walk(raw), std::vector<std::string>{"raw"});
  // As a child of a DAG-CBOR block it is yielded, but not opened either.
  Cid root = block("root", {raw});
  EXPECT_EQ(walk(root), (std::vector<std::string>{"root", "raw"}));
}

TEST_F(BlockWalkTest, MissingBlockEndsTheWalk) {
  Cid gone = missing("gone");
  Cid root = block("root", {block("a"), gone, block("b")});
  EXPECT_EQ(walk(root), (std::vector<std::string>{"root", "a",
                                                  "error: store: not found: " + gone.to_string()}));
  EXPECT_EQ(walk(gone), std::vector<std::string>{"error: store: not found: " + gone.to_string()});
}

TEST_F(BlockWalkTest, UndecodableBlockEndsTheWalk) {
  Bytes bad = {0x81, 0x01, 0x02};  // an array of one, then a stray byte
  Cid broken = Cid::mint(bad);
  ASSERT_TRUE(store_->put(broken, bad).has_value());
  Cid root = block("root", {block("a"), broken, block("b")});
  EXPECT_EQ(walk(root),
            (std::vector<std::string>{"root", "a",
                                      "error: store: io: decode links for " + broken.to_string() +
                                          ": decode: TrailingData"}));
}

TEST_F(BlockWalkTest, LinksNestedPastTheDepthCapEndTheWalk) {
  Value v(Cid::mint(as_bytes("deep")));
  for (int i = 0; i < 64; ++i) v = Value(ValueList{v});
  Bytes b = encode_value(v).value();
  Cid deep = Cid::mint(b);
  ASSERT_TRUE(store_->put(deep, b).has_value());
  EXPECT_EQ(walk(deep),
            std::vector<std::string>{"error: store: io: decode links for " + deep.to_string() +
                                     ": decode: walk_ipld: nesting exceeds depth cap of 64"});
}

// Content addressing rules out cycles, but unverified writes can fake one.
TEST_F(BlockWalkTest, FakedCycleTerminates) {
  Cid a = Cid::mint(as_bytes("a")), b = Cid::mint(as_bytes("b"));
  ASSERT_TRUE(store_->put_unverified(a, encode_value(Value(ValueList{Value(b)})).value()));
  ASSERT_TRUE(store_->put_unverified(b, encode_value(Value(ValueList{Value(a)})).value()));
  labels_[a] = "a";
  labels_[b] = "b";
  EXPECT_EQ(walk(a), (std::vector<std::string>{"a", "b"}));
}

// The walk reads one block per step, so it sees the store as it is then.
TEST_F(BlockWalkTest, ReadsLazily) {
  Cid later = missing("later");
  Cid root = block("root", {later});
  BlockWalk w = store_->walk(root);
  ASSERT_TRUE(w.next().value().has_value());
  Bytes b = encode_value(Value(ValueMap{})).value();
  ASSERT_TRUE(store_->put_unverified(later, b).has_value());
  auto second = w.next();
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ((*second)->cid, later);
  EXPECT_FALSE(w.next().has_value());
}

TEST_F(BlockWalkTest, WalkKeepsTheStoreAlive) {
  Cid root = block("root", {block("child")});
  BlockWalk w = store_->walk(root);
  store_.reset();
  int n = 0;
  while (auto item = w.next()) {
    ASSERT_TRUE(item->has_value());
    ++n;
  }
  EXPECT_EQ(n, 2);
}

// A store whose reads fail: the walk passes the error on and stops.
class FailingStore final : public Blockstore {
 public:
  std::string debug_string() const override { return "FailingStore"; }
  Result<bool> has(const Cid&) const override { return false; }
  Result<SharedBytes> get(const Cid&) const override {
    return std::unexpected(Error::io("disk on fire"));
  }
  Result<void> put_unverified(const Cid&, Bytes) override { return {}; }
  Result<void> delete_block(const Cid&) override { return {}; }
};

TEST(BlockWalk, GetErrorsEndTheWalk) {
  auto store = std::make_shared<FailingStore>();
  BlockWalk w = store->walk(Cid::mint({}));
  auto first = w.next();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(first->error().message(), "store: io: disk on fire");
  EXPECT_FALSE(w.next().has_value());
}

}  // namespace
}  // namespace tavo
