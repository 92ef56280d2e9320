#include "tavo/prolly/rewrite.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "prolly_test_util.h"
#include "tavo/prolly/chunker.h"
#include "tavo/prolly/cursor.h"
#include "tavo/prolly/tree_build.h"

namespace tavo {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kScale = 10;  // sanitized builds run the same cases on smaller trees
#else
constexpr size_t kScale = 1;
#endif

using Map = std::map<ProllyKey, Cid>;

struct Batch {
  std::vector<TreeEntry> upserts;
  std::vector<ProllyKey> removals;
};

Batch make_batch(const Map& ups, const std::set<ProllyKey>& rems) {
  return {std::vector<TreeEntry>(ups.begin(), ups.end()),
          std::vector<ProllyKey>(rems.begin(), rems.end())};
}

Map apply(Map m, const Batch& b) {
  for (const ProllyKey& k : b.removals) m.erase(k);
  for (const auto& [k, v] : b.upserts) m.insert_or_assign(k, v);
  return m;
}

// First keys of the chunks of every level below the root.
std::vector<ProllyKey> chunk_first_keys(const Blockstore& store, const Cid& root) {
  std::vector<ProllyKey> out;
  std::vector<TreeEntry> level{{ProllyKey(), root}};
  while (true) {
    std::vector<TreeEntry> next;
    for (const auto& [first, cid] : level) {
      auto chunk = *load_chunk(store, cid, nullptr);
      if (chunk->leaf) return out;
      for (size_t i = 0; i < chunk->items.size(); ++i) {
        next.emplace_back(i == 0 ? first : chunk->items[i].first, chunk->items[i].second);
        if (i > 0) out.push_back(chunk->items[i].first);
      }
    }
    level = std::move(next);
  }
}

size_t depth_of(const Blockstore& store, Cid root) {
  size_t depth = 1;
  for (auto c = *load_chunk(store, root, nullptr); !c->leaf; ++depth) {
    c = *load_chunk(store, c->items[0].second, nullptr);
  }
  return depth;
}

class RewriteCheck {
 public:
  explicit RewriteCheck(const Map& base) : store_(std::make_shared<MemoryBlockstore>()) {
    map_ = base;
    root_ = *build_tree(*store_, Map(base));
  }

  // Applies the batch incrementally and in full; both must give the same
  // root, and the incremental tree must be complete in the store before the
  // full rewrite puts its chunks. The base values it reports for the keys
  // of the batch must be the base map's.
  void apply_batch(const Batch& b, ChunkCache* cache = nullptr) {
    std::vector<std::optional<Cid>> before;
    Result<Cid> inc = rewrite_tree(*store_, root_, b.upserts, b.removals, cache, &before);
    ASSERT_TRUE(inc) << inc.error().message();
    std::set<ProllyKey> named(b.removals.begin(), b.removals.end());
    for (const auto& [k, v] : b.upserts) named.insert(k);
    std::vector<std::optional<Cid>> want_before;
    for (const ProllyKey& k : named) {
      auto it = map_.find(k);
      want_before.push_back(it == map_.end() ? std::nullopt : std::optional(it->second));
    }
    ASSERT_EQ(before, want_before);
    Map want = apply(map_, b);
    ASSERT_EQ(*read_tree(*store_, *inc), std::vector<TreeEntry>(want.begin(), want.end()));
    Result<Cid> full = rewrite_tree_full(*store_, root_, b.upserts, b.removals);
    ASSERT_TRUE(full);
    ASSERT_EQ(*inc, *full) << "base " << root_.to_string();
    root_ = *inc;
    map_ = std::move(want);
  }

  const Map& map() const { return map_; }
  const Cid& root() const { return root_; }
  MemoryBlockstore& store() { return *store_; }

 private:
  std::shared_ptr<MemoryBlockstore> store_;
  Map map_;
  Cid root_;
};

Map random_map(std::mt19937_64& rng, size_t n) {
  Map m;
  while (m.size() < n) m.emplace(test::random_key(rng), test::fixture_value(rng()));
  return m;
}

// A random batch mixing every kind of edit the rewrite must get right.
Batch random_batch(std::mt19937_64& rng, const Map& m, const std::vector<ProllyKey>& boundaries) {
  Map ups;
  std::set<ProllyKey> rems;
  std::vector<ProllyKey> keys;
  for (const auto& kv : m) keys.push_back(kv.first);
  auto pick = [&](size_t n) { return n == 0 ? 0 : size_t(rng() % n); };
  size_t edits = 1 + pick(rng() % 4 == 0 ? 3000 : 40);
  for (size_t i = 0; i < edits; ++i) {
    switch (rng() % 8) {
      case 0:
      case 1:  // new key
        ups.insert_or_assign(test::random_key(rng), test::fixture_value(rng()));
        break;
      case 2:  // new value
        if (!keys.empty())
          ups.insert_or_assign(keys[pick(keys.size())], test::fixture_value(rng()));
        break;
      case 3:  // same value
        if (!keys.empty()) {
          auto it = m.find(keys[pick(keys.size())]);
          ups.insert_or_assign(it->first, it->second);
        }
        break;
      case 4:  // existing key
        if (!keys.empty()) rems.insert(keys[pick(keys.size())]);
        break;
      case 5:  // a chunk's first key
        if (!boundaries.empty()) rems.insert(boundaries[pick(boundaries.size())]);
        break;
      case 6:  // absent key
        rems.insert(test::random_key(rng));
        break;
      case 7:  // both removed and upserted
        if (!keys.empty()) {
          ProllyKey k = keys[pick(keys.size())];
          rems.insert(k);
          ups.insert_or_assign(k, test::fixture_value(rng()));
        }
        break;
    }
  }
  // Now and then a level appears or goes: a wide range removed, or as many
  // new keys as the tree holds.
  if (rng() % 8 == 0 && keys.size() > 2) {
    size_t from = pick(keys.size() / 2);
    rems.insert(keys.begin() + from, keys.begin() + from + keys.size() / 2);
  } else if (rng() % 8 == 0) {
    for (size_t i = 0; i < std::min<size_t>(keys.size(), 20000 / kScale) + 50; ++i) {
      ups.insert_or_assign(test::random_key(rng), test::fixture_value(rng()));
    }
  }
  if (rng() % 5 == 0) ups.insert_or_assign(test::filled_key(0x00), test::fixture_value(rng()));
  if (rng() % 5 == 0) ups.insert_or_assign(test::filled_key(0xff), test::fixture_value(rng()));
  return make_batch(ups, rems);
}

TEST(RewriteTree, RandomBatchesMatchTheFullRebuild) {
  std::mt19937_64 rng(20240601);
  const size_t sizes[] = {0, 1, 15, 40, 700, 5000, 30000 / kScale, 100000 / kScale};
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    RewriteCheck check(random_map(rng, n));
    int batches = n >= 30000 / kScale ? 4 : 12;
    for (int i = 0; i < batches; ++i) {
      auto boundaries = chunk_first_keys(check.store(), check.root());
      check.apply_batch(random_batch(rng, check.map(), boundaries));
      if (HasFatalFailure()) return;
    }
  }
}

// Batches that only give existing keys new (or the same) values keep every
// cut, the first and last keys of chunks and of the tree included, in trees
// of one leaf, of one level above the leaves, and deeper.
TEST(RewriteTree, NewValuesOfExistingKeysMatchTheFullRebuild) {
  std::mt19937_64 rng(7);
  for (size_t size : {size_t{5}, size_t{300}, size_t{20000 / kScale}}) {
    SCOPED_TRACE(size);
    RewriteCheck check(random_map(rng, size));
    for (int i = 0; i < 12; ++i) {
      std::vector<ProllyKey> keys;
      for (const auto& kv : check.map()) keys.push_back(kv.first);
      std::vector<ProllyKey> firsts = chunk_first_keys(check.store(), check.root());
      Map ups;
      size_t n = i % 3 == 0 ? 1 : 1 + rng() % 200;
      for (size_t j = 0; j < n; ++j) {
        const ProllyKey& k = j % 4 == 0 && !firsts.empty() ? firsts[rng() % firsts.size()]
                                                           : keys[rng() % keys.size()];
        ups.insert_or_assign(k, j % 5 == 0 ? check.map().at(k) : test::fixture_value(rng()));
      }
      ups.insert_or_assign(keys.back(), test::fixture_value(rng()));
      check.apply_batch(make_batch(ups, {}));
      if (HasFatalFailure()) return;
    }
  }
}

// The level's last chunk can end where the rule cuts too: keys appended past
// it still join the level, after the chunk that got a new value.
TEST(RewriteTree, NewValueInALastChunkThatTheRuleEndsThenAnAppend) {
  std::mt19937_64 rng(11);
  for (int found = 0, tries = 0; found < 3 && tries < 5000; ++tries) {
    Map m = random_map(rng, 40 + rng() % 400);
    m.erase(test::filled_key(0xff));
    Chunker chunker;
    bool cut = false;
    for (const auto& kv : m) cut = chunker.push(kv.first);
    if (!cut) continue;
    ++found;
    RewriteCheck check(m);
    Map ups{{m.rbegin()->first, test::fixture_value(rng())},
            {test::filled_key(0xff), test::fixture_value(rng())}};
    check.apply_batch(make_batch(ups, {}));
    if (HasFatalFailure()) return;
  }
}

TEST(RewriteTree, EditsThatEmptyGrowAndShrinkTheTree) {
  std::mt19937_64 rng(99);
  RewriteCheck check(random_map(rng, 20000));
  const size_t depth = depth_of(check.store(), check.root());
  ASSERT_EQ(depth, 3u);

  // Remove all but a middle slice: the tree loses levels.
  std::vector<ProllyKey> keys;
  for (const auto& kv : check.map()) keys.push_back(kv.first);
  std::set<ProllyKey> rems(keys.begin(), keys.begin() + keys.size() * 45 / 100);
  rems.insert(keys.begin() + keys.size() * 55 / 100, keys.end());
  check.apply_batch(make_batch({}, rems));
  EXPECT_LT(depth_of(check.store(), check.root()), depth);

  // Keep one chunk's worth, then exactly one entry.
  for (size_t keep : {size_t{30}, size_t{1}}) {
    std::set<ProllyKey> drop;
    size_t i = 0;
    for (const auto& kv : check.map()) {
      if (i++ >= keep) drop.insert(kv.first);
    }
    check.apply_batch(make_batch({}, drop));
    EXPECT_EQ(check.map().size(), keep);
  }

  // Empty it: the root is the empty leaf.
  std::set<ProllyKey> all;
  for (const auto& kv : check.map()) all.insert(kv.first);
  check.apply_batch(make_batch({}, all));
  EXPECT_EQ(check.root(), encode_leaf({}).cid);

  // Grow from empty, then from one leaf by several levels at once.
  check.apply_batch(make_batch(random_map(rng, 10), {}));
  check.apply_batch(make_batch(random_map(rng, 20000), {}));
  EXPECT_EQ(depth_of(check.store(), check.root()), 3u);
}

TEST(RewriteTree, RemovingEveryChunkFirstKeyAndRangesAcrossChunks) {
  std::mt19937_64 rng(5);
  RewriteCheck check(random_map(rng, 20000 / kScale));
  auto boundaries = chunk_first_keys(check.store(), check.root());
  check.apply_batch(make_batch({}, std::set<ProllyKey>(boundaries.begin(), boundaries.end())));

  // A contiguous range spanning many chunks, plus new keys inside it.
  std::vector<ProllyKey> keys;
  for (const auto& kv : check.map()) keys.push_back(kv.first);
  std::set<ProllyKey> rems(keys.begin() + keys.size() / 3, keys.begin() + keys.size() / 2);
  Map ups;
  for (size_t i = keys.size() / 3; i < keys.size() / 2; i += 50) {
    Id16 k = keys[i].bytes();
    k[15] ^= 1;
    ups.emplace(ProllyKey(k), test::fixture_value(i));
  }
  check.apply_batch(make_batch(ups, rems));
}

TEST(RewriteTree, NoOpEditsKeepTheRootAndWriteNothing) {
  auto entries = test::fixture_entries(20000);
  test::CountingBlockstore store;
  Cid root = *build_tree(store, entries);
  store.puts = 0;
  std::vector<TreeEntry> same = {entries[10], entries[15000]};
  std::vector<ProllyKey> absent = {test::fixture_key(900001), test::fixture_key(900002)};
  std::sort(absent.begin(), absent.end());
  EXPECT_EQ(*rewrite_tree(store, root, same, absent), root);
  EXPECT_EQ(*rewrite_tree(store, root, {}, {}), root);
  EXPECT_EQ(store.puts, 0u);
}

TEST(RewriteTree, OneUpsertReadsAndWritesOnlyItsPath) {
  auto entries = test::fixture_entries(100000 / kScale);
  test::CountingBlockstore store;
  Cid root = *build_tree(store, entries);
  size_t depth = depth_of(store, root);
  std::mt19937_64 rng(1);
  for (int i = 0; i < 20; ++i) {
    store.gets = 0;
    store.puts = 0;
    std::vector<TreeEntry> one = {{test::random_key(rng), test::fixture_value(i)}};
    Cid inc = *rewrite_tree(store, root, one, {});
    // The path, the next leaf when a boundary moves, a few neighbours above.
    EXPECT_LE(store.gets, 3 * depth + 2);
    EXPECT_LE(store.puts, 2 * depth + 2);
    EXPECT_NE(inc, root);
  }
}

TEST(RewriteTree, ErrorsOfTheBaseArePassedOn) {
  auto store = std::make_shared<MemoryBlockstore>();
  auto entries = test::fixture_entries(5000);
  Cid root = *build_tree(*store, entries);
  Cid absent = test::fixture_value(777777);
  std::vector<TreeEntry> one = {{test::fixture_key(800000), test::fixture_value(1)}};
  EXPECT_EQ(rewrite_tree(*store, absent, one, {}).error().message(),
            "store: not found: " + absent.to_string());
  EXPECT_EQ(rewrite_tree(*store, absent, {}, {}).error().message(),
            "store: not found: " + absent.to_string());

  // A missing leaf on the edit's path.
  auto chunk = *load_chunk(*store, root, nullptr);
  while (!chunk->leaf) {
    Cid child = chunk->items[route(*chunk, one[0].first)].second;
    auto next = *load_chunk(*store, child, nullptr);
    if (next->leaf) {
      ASSERT_TRUE(store->delete_block(child));
      EXPECT_EQ(rewrite_tree(*store, root, one, {}).error().message(),
                "store: not found: " + child.to_string());
    }
    chunk = next;
  }
}

// Trees the builder cannot make still rewrite like the full algorithm does,
// as long as their keys ascend; keys out of order are a corrupt block.
TEST(RewriteTree, IrregularBaseFallsBackToTheFullRewrite) {
  auto store = std::make_shared<MemoryBlockstore>();
  auto entries = test::fixture_entries(40);
  std::vector<TreeEntry> low(entries.begin(), entries.begin() + 20);
  std::vector<TreeEntry> high(entries.begin() + 20, entries.end());

  Block leaf_low = encode_leaf(low);
  Block leaf_high = encode_leaf(high);
  Block mid = encode_internal(std::vector<TreeEntry>{{high[0].first, leaf_high.cid}});
  // Leaves at different depths.
  Block uneven = encode_internal(
      std::vector<TreeEntry>{{low[0].first, leaf_low.cid}, {high[0].first, mid.cid}});
  // Keys out of order inside a leaf.
  std::vector<TreeEntry> shuffled = entries;
  std::swap(shuffled[3], shuffled[30]);
  Block unordered = encode_leaf(shuffled);
  // A boundary below the first key of the child it names.
  Block misplaced = encode_internal(
      std::vector<TreeEntry>{{low[0].first, leaf_low.cid}, {low[19].first, leaf_high.cid}});
  for (Block* b : {&leaf_low, &leaf_high, &mid, &uneven, &unordered, &misplaced}) {
    ASSERT_TRUE(store->put_unverified(b->cid, b->bytes));
  }
  std::vector<TreeEntry> ups = {{entries[5].first, test::fixture_value(5000)},
                                {test::filled_key(0xff), test::fixture_value(5001)}};
  std::vector<ProllyKey> rems = {entries[25].first};
  for (const Cid& base : {uneven.cid, misplaced.cid}) {
    std::vector<std::optional<Cid>> before;
    Result<Cid> inc = rewrite_tree(*store, base, ups, rems, nullptr, &before);
    ASSERT_TRUE(inc) << inc.error().message();
    EXPECT_EQ(*inc, *rewrite_tree_full(*store, base, ups, rems));
    // The base values come from lookups then, as the rewrite read none.
    std::vector<std::optional<Cid>> want = {entries[5].second, entries[25].second, std::nullopt};
    EXPECT_EQ(before, want);
  }
  const std::string corrupt = "store: corrupt block: " + unordered.cid.to_string();
  EXPECT_EQ(rewrite_tree(*store, unordered.cid, ups, rems).error().message(), corrupt);
  EXPECT_EQ(rewrite_tree_full(*store, unordered.cid, ups, rems).error().message(), corrupt);
}

TEST(RewriteTree, CacheChangesNothing) {
  std::mt19937_64 rng(17);
  RewriteCheck check(random_map(rng, 30000 / kScale));
  ChunkCache cache(1 << 20);
  for (int i = 0; i < 6; ++i) {
    check.apply_batch(random_batch(rng, check.map(), {}), &cache);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(cache.stats().hits, 0u);
}

}  // namespace
}  // namespace tavo
