// The lowest common ancestor of operations: hand-built DAGs, random DAGs
// against a direct set-based implementation, deep histories, fetch counts
// and missing blocks.
#include "tavo/repo/lca.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <unordered_map>

#include "tavo/model/operation.h"
#include "tavo/model/view.h"
#include "tavo/store/memory_stores.h"

namespace tavo {
namespace {

// Counts reads per CID on top of an in-memory store.
class CountingBlockstore final : public Blockstore {
 public:
  std::string debug_string() const override { return inner_.debug_string(); }
  Result<bool> has(const Cid& cid) const override { return inner_.has(cid); }
  // Counts the request before it is known whether the block exists, so a failed read counts too.
  // `has` and the writes are not counted, which lets a DAG be built through this store without
  // touching the counters.
  Result<SharedBytes> get(const Cid& cid) const override {
    std::lock_guard lock(mu_);
    ++reads_[cid];
    return inner_.get(cid);
  }
  Result<void> put_unverified(const Cid& cid, Bytes bytes) override {
    return inner_.put_unverified(cid, std::move(bytes));
  }
  Result<void> delete_block(const Cid& cid) override { return inner_.delete_block(cid); }

  // Gives 0 when nothing was read. It takes no lock, so call it only when no `get` is running.
  size_t max_reads() const {
    size_t m = 0;
    for (const auto& [_, n] : reads_) m = std::max(m, n);
    return m;
  }
  size_t distinct_reads() const { return reads_.size(); }

 private:
  MemoryBlockstore inner_;
  mutable std::mutex mu_;
  mutable std::unordered_map<Cid, size_t, CidHash> reads_;
};

// Builds operation DAGs; every operation gets a distinct time so that equal
// parent lists still give distinct CIDs.
class Dag {
 public:
  explicit Dag(std::shared_ptr<Blockstore> store = std::make_shared<MemoryBlockstore>())
      : store_(std::move(store)) {}

  // Stores the block and also notes the parents in `parents_`, so the reference algorithm works
  // from memory and adds no reads to the store. The view CID is a placeholder with no block behind
  // it; the ancestor search must not need it.
  Cid op(std::vector<Cid> parents) {
    Operation o = new_operation(Cid::mint(std::vector<uint8_t>{1}), "t", next_time_++, "op");
    o.parents = std::move(parents);
    Block b = *encode_operation(o);
    EXPECT_TRUE(store_->put_unverified(b.cid, b.bytes).has_value());
    parents_[b.cid] = o.parents;
    return b.cid;
  }
  // Returns the newest operation of the chain, or `from` itself when the length is 0.
  Cid chain(Cid from, size_t length) {
    for (size_t i = 0; i < length; ++i) from = op({from});
    return from;
  }

  // A failed search and "no common ancestor" both come back as nullopt, but the failure is
  // recorded as a test failure first.
  std::optional<Cid> lca(std::vector<Cid> ids) const {
    auto r = lowest_common_ancestor(*store_, ids);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(std::nullopt);
  }

  // The straightforward algorithm: one ancestor set per id, their
  // intersection, minus every ancestor of another member, smallest CID.
  std::optional<Cid> reference_lca(const std::vector<Cid>& ids) const {
    if (ids.empty()) return std::nullopt;
    if (ids.size() == 1) return ids.front();
    // Each ancestor set includes the id itself, so an id that is an ancestor of the others can be
    // the answer.
    std::set<Cid> common = ancestors(ids.front());
    for (size_t i = 1; i < ids.size(); ++i) {
      std::set<Cid> a = ancestors(ids[i]);
      std::erase_if(common, [&](const Cid& c) { return !a.contains(c); });
    }
    // Works on a copy because `common` is still being walked. For {a1, a2} below, `common` is {a1,
    // root}; the ancestors of a1 remove root, and a1 is left.
    std::set<Cid> lowest = common;
    for (const Cid& m : common) {
      for (const Cid& a : ancestors(m)) {
        // `ancestors(m)` contains m, so without this test every member would remove itself.
        if (a != m) lowest.erase(a);
      }
    }
    if (lowest.empty()) return std::nullopt;
    // The set is ordered by CID, so its first element is the smallest.
    return *lowest.begin();
  }

 private:
  // Uses its own stack instead of recursion. An operation is pushed only when first inserted, so
  // merges do not cause repeated walks. `at` throws for an id that was not made by `op`.
  std::set<Cid> ancestors(const Cid& id) const {
    std::set<Cid> out{id};
    std::vector<Cid> stack{id};
    while (!stack.empty()) {
      Cid c = stack.back();
      stack.pop_back();
      for (const Cid& p : parents_.at(c)) {
        if (out.insert(p).second) stack.push_back(p);
      }
    }
    return out;
  }

  std::shared_ptr<Blockstore> store_;
  std::map<Cid, std::vector<Cid>> parents_;
  uint64_t next_time_ = 1;
};

TEST(LowestCommonAncestor, HandBuiltDags) {
  Dag d;
  Cid root = d.op({});
  Cid a1 = d.op({root}), a2 = d.op({a1});
  Cid b1 = d.op({root});
  Cid merged = d.op({a2, b1});
  Cid other_root = d.op({});
  // Criss-cross: x and y are both lowest common ancestors of p and q.
  Cid x = d.op({root}), y = d.op({root});
  // The same two parents in opposite order, so the choice between x and y cannot rest on parent
  // order.
  Cid p = d.op({x, y}), q = d.op({y, x});

  struct Case {
    const char* name;
    std::vector<Cid> ids;
    std::optional<Cid> want;
  };
  const Case cases[] = {
      {"no ids", {}, std::nullopt},
      {"one id is itself", {a2}, a2},
      {"an id and its ancestor", {a2, root}, root},
      {"an id and its descendant", {a1, a2}, a1},
      {"the same id twice", {b1, b1}, b1},
      {"a fork", {a2, b1}, root},
      {"a merge and one of its parents", {merged, b1}, b1},
      {"three heads", {a2, b1, merged}, root},
      {"criss-cross takes the smaller CID", {p, q}, std::min(x, y)},
      {"unrelated roots", {a2, other_root}, std::nullopt},
      {"unrelated among three", {a1, b1, other_root}, std::nullopt},
  };
  // The reference is held to the same hand-written answers, which gives the random comparison
  // below a checked yardstick.
  for (const Case& c : cases) {
    EXPECT_EQ(d.lca(c.ids), c.want) << c.name;
    EXPECT_EQ(d.reference_lca(c.ids), c.want) << c.name;
  }
}

TEST(LowestCommonAncestor, MatchesTheSetBasedAlgorithmOnRandomDags) {
  // The fixed seed makes each run build the same DAGs.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 40; ++round) {
    Dag d;
    std::vector<Cid> ops;
    // With two roots some sets of ids have no common ancestor, so that outcome is covered too.
    const int roots = 1 + static_cast<int>(rng() % 2);
    for (int i = 0; i < 60; ++i) {
      std::vector<Cid> parents;
      if (i >= roots) {
        // Mostly recent parents, sometimes a merge of two.
        size_t n = 1 + (rng() % 4 == 0);
        for (size_t k = 0; k < n; ++k) {
          size_t span = std::min<size_t>(ops.size(), 8);
          parents.push_back(ops[ops.size() - 1 - rng() % span]);
        }
      }
      ops.push_back(d.op(parents));
    }
    for (int trial = 0; trial < 10; ++trial) {
      std::vector<Cid> ids;
      // Two to four ids, possibly with repeats.
      size_t n = 2 + rng() % 3;
      for (size_t k = 0; k < n; ++k) ids.push_back(ops[rng() % ops.size()]);
      ASSERT_EQ(d.lca(ids), d.reference_lca(ids)) << "round " << round << " trial " << trial;
    }
  }
}

TEST(LowestCommonAncestor, DeepHistoriesNeedNoRecursion) {
  Dag d;
  Cid root = d.op({});
  // The answer is known by construction. The reference is not used here, as it would build an
  // ancestor set for each of the 10,001 common ancestors.
  Cid fork = d.chain(root, 10000);
  Cid a = d.chain(fork, 3);
  // The sides are 3 and 1000 operations long, so the search cannot rely on both reaching the fork
  // after equal steps.
  Cid b = d.chain(fork, 1000);
  EXPECT_EQ(d.lca({a, b}), fork);
  EXPECT_EQ(d.lca({b, a, d.chain(fork, 1)}), fork);
}

TEST(LowestCommonAncestor, FetchesEachOperationOnce) {
  auto store = std::make_shared<CountingBlockstore>();
  Dag d(store);
  Cid root = d.op({});
  Cid fork = d.chain(root, 500);
  std::vector<Cid> heads;
  for (int i = 0; i < 5; ++i) heads.push_back(d.chain(fork, 10));
  // This head makes two of the others ancestors of a head, so they are reached both directly and
  // as parents.
  heads.push_back(d.op({heads[0], heads[1]}));
  EXPECT_EQ(d.lca(heads), fork);
  EXPECT_EQ(store->max_reads(), 1u);
  // The root and the 500 operations up to the fork make 501, five sides of 10 make 50, and the
  // merge adds 1: 552 in all. So the search also reads the history below the fork.
  EXPECT_EQ(store->distinct_reads(), 501u + 5 * 10 + 1);
}

TEST(LowestCommonAncestor, MissingOrUndecodableOperationsFail) {
  auto store = std::make_shared<MemoryBlockstore>();
  Dag d(store);
  Cid root = d.op({});
  Cid missing = Cid::mint(std::vector<uint8_t>{9, 9});
  Cid a = d.op({root, missing});
  Cid b = d.op({root});
  // Both ids share `root`, yet the unreadable second parent of `a` must fail the search rather
  // than be passed over.
  auto r = lowest_common_ancestor(*store, std::vector<Cid>{a, b});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "store: not found: " + missing.to_string());

  // A block that is not an operation.
  Block not_op = *encode_view(View{});
  // The block is present under its proper CID, so the read succeeds and decoding is what fails.
  ASSERT_TRUE(store->put_unverified(not_op.cid, not_op.bytes).has_value());
  Cid c = d.op({not_op.cid});
  r = lowest_common_ancestor(*store, std::vector<Cid>{c, b});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().category(), ErrorCategory::kCodec) << r.error().message();
}

}  // namespace
}  // namespace tavo
