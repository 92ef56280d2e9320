/*
 * Checks trees end to end: building from sorted entries, point and batched lookups, cursor walks,
 * whole-tree reads, and the chunk cache under them. A typical test builds a tree from generated
 * entries into an in-memory store, then compares what the readers return with those same entries.
 * The helpers walk the stored chunks directly, which gives the tests the boundary keys, the leaves
 * to delete and the chunk counts they need. Failure tests delete a block or store a malformed one,
 * then compare the exact error text, so rewording an error message breaks them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "prolly_test_util.h"
#include "tavo/prolly/cursor.h"
#include "tavo/prolly/lookup.h"
#include "tavo/prolly/tree_build.h"

namespace tavo {
namespace {

#if defined(__SANITIZE_ADDRESS__)
// Sanitized builds run the same checks on fewer keys.
constexpr uint32_t kLargestFixtureTree = 40000;
constexpr uint32_t kTreeSize = 12000;  // still three levels
constexpr size_t kLookupStride = 31;
#else
constexpr uint32_t kLargestFixtureTree = 300000;
constexpr uint32_t kTreeSize = 40000;
// Lookup loops step by this stride to sample keys instead of trying each one: 40000 entries at
// stride 7 make 5715 lookups.
constexpr size_t kLookupStride = 7;
#endif

std::shared_ptr<MemoryBlockstore> new_store() {
  return std::make_shared<MemoryBlockstore>();
}

std::shared_ptr<const Chunk> chunk_at(const Blockstore& store, const Cid& cid) {
  auto c = load_chunk(store, cid, nullptr);
  EXPECT_TRUE(c) << c.error().message();
  return *c;
}

// Every chunk CID of the tree, level by level from the root.
std::vector<std::vector<Cid>> levels_of(const Blockstore& store, const Cid& root) {
  std::vector<std::vector<Cid>> levels{{root}};
  // Only the first chunk of a level is examined, which relies on all leaves lying at the same
  // depth. The walk has to stop there, because an item's CID names a child chunk in an internal
  // chunk but the entry's value in a leaf. The result starts with the root and ends with the
  // leaves, so callers use back() for the leaf level; a one-leaf tree gives a single level.
  while (!chunk_at(store, levels.back().front())->leaf) {
    std::vector<Cid> next;
    for (const Cid& c : levels.back()) {
      auto chunk = chunk_at(store, c);
      for (const auto& item : chunk->items) next.push_back(item.second);
    }
    levels.push_back(next);
  }
  return levels;
}

std::vector<TreeEntry> iterate(std::shared_ptr<const Blockstore> store, const Cid& root,
                               ChunkCache* cache = nullptr) {
  std::vector<TreeEntry> out;
  Result<Cursor> cursor = Cursor::open(std::move(store), root, cache);
  EXPECT_TRUE(cursor) << cursor.error().message();
  while (true) {
    Result<std::optional<TreeEntry>> next = cursor->next();
    EXPECT_TRUE(next) << next.error().message();
    // Two different ends: a failed result is an error, an empty optional is the normal end of the
    // tree. Either way the entries read so far are returned.
    if (!next || !*next) break;
    out.push_back(**next);
  }
  return out;
}

// The roots were computed by an independent implementation of the boundary
// rule and the chunk encoding (tests/fixtures/prolly/make_fixtures.py).
TEST(TreeBuild, RootsMatchIndependentImplementation) {
  auto rows = test::fixture_lines("tree_roots.txt");
  ASSERT_GE(rows.size(), 8u);
  for (const auto& row : rows) {
    uint32_t n = uint32_t(std::stoul(row.at(0)));
    if (n > kLargestFixtureTree) continue;
    SCOPED_TRACE(n);
    auto store = new_store();
    Result<Cid> root = build_tree(*store, test::fixture_entries(n));
    ASSERT_TRUE(root);
    EXPECT_EQ(root->to_string(), row.at(1));
  }
}

TEST(TreeBuild, EmptyTreeIsTheEmptyLeaf) {
  auto store = new_store();
  Cid empty = *build_empty_tree(*store);
  EXPECT_EQ(*build_tree(*store, std::span<const TreeEntry>{}), empty);
  EXPECT_EQ(empty, encode_leaf({}).cid);
  auto chunk = chunk_at(*store, empty);
  EXPECT_TRUE(chunk->leaf);
  EXPECT_TRUE(chunk->items.empty());
  EXPECT_EQ(*lookup(*store, empty, test::filled_key(0)), std::nullopt);
  EXPECT_TRUE(iterate(store, empty).empty());
}

TEST(TreeBuild, UpToSixteenEntriesGiveOneLeaf) {
  auto store = new_store();
  for (uint32_t n = 1; n <= 16; ++n) {
    auto entries = test::fixture_entries(n);
    Cid root = *build_tree(*store, entries);
    auto chunk = chunk_at(*store, root);
    EXPECT_TRUE(chunk->leaf);
    EXPECT_EQ(chunk->items, entries);
  }
}

TEST(TreeBuild, MapAndSpanInputsAgreeAndEveryChunkIsStored) {
  auto entries = test::fixture_entries(20000);
  std::map<ProllyKey, Cid> map(entries.begin(), entries.end());
  test::CountingBlockstore store;
  Cid root = *build_tree(store, entries);
  size_t chunks = 0;
  for (const auto& level : levels_of(store, root)) chunks += level.size();
  // Compared before the second build, which writes to the same store. Equality means that the
  // builder wrote no chunk beyond those reachable from the root.
  EXPECT_EQ(store.puts, chunks);
  EXPECT_EQ(*build_tree(store, map), root);
}

TEST(TreeBuild, ValueChangeMovesNoBoundary) {
  auto store = new_store();
  auto entries = test::fixture_entries(kTreeSize);
  Cid before = *build_tree(*store, entries);
  // With 40000 entries this changes entry 13333, well inside the tree, and leaves its key alone.
  entries[kTreeSize / 3].second = test::fixture_value(999999);
  Cid after = *build_tree(*store, entries);
  ASSERT_NE(before, after);
  auto a = levels_of(*store, before);
  auto b = levels_of(*store, after);
  ASSERT_EQ(a.size(), b.size());
  for (size_t l = 0; l < a.size(); ++l) {
    ASSERT_EQ(a[l].size(), b[l].size());
    size_t differ = 0;
    for (size_t i = 0; i < a[l].size(); ++i) {
      if (a[l][i] == b[l][i]) continue;
      ++differ;
      // Same keys (boundaries), one changed value.
      auto ca = chunk_at(*store, a[l][i]);
      auto cb = chunk_at(*store, b[l][i]);
      ASSERT_EQ(ca->items.size(), cb->items.size());
      for (size_t k = 0; k < ca->items.size(); ++k)
        EXPECT_EQ(ca->items[k].first, cb->items[k].first);
    }
    // The changed leaf gets a new CID, which changes one item in its parent, and so on up to the
    // root: one differing chunk on each level.
    EXPECT_EQ(differ, 1u) << "level " << l;
  }
}

TEST(TreeRead, LookupFindsKeysAndBoundaryKeysGoRight) {
  auto store = new_store();
  auto entries = test::fixture_entries(kTreeSize);
  Cid root = *build_tree(*store, entries);
  for (size_t i = 0; i < entries.size(); i += kLookupStride) {
    auto found = lookup(*store, root, entries[i].first);
    ASSERT_TRUE(found);
    ASSERT_EQ(*found, entries[i].second);
  }
  // Every key that is a boundary of an internal chunk.
  size_t boundaries = 0;
  for (const auto& level : levels_of(*store, root)) {
    for (const Cid& c : level) {
      auto chunk = chunk_at(*store, c);
      if (chunk->leaf) continue;
      // Starts at 1 because item 0 has no left neighbour in this chunk to be separated from. A
      // boundary key is the first key under its child, so it is itself an entry, and a lookup that
      // went to the left child would miss it.
      for (size_t i = 1; i < chunk->items.size(); ++i, ++boundaries) {
        const ProllyKey& key = chunk->items[i].first;
        auto it = std::ranges::lower_bound(entries, key, {}, &TreeEntry::first);
        EXPECT_EQ(*lookup(*store, root, key), it->second);
      }
    }
  }
  // Keeps the loop above from passing without testing much. Summed over the internal chunks, items
  // minus one comes to the number of leaves minus one, so for 40000 entries more than 571
  // boundaries means at least 573 leaves.
  EXPECT_GT(boundaries, kTreeSize / 70);
  for (uint8_t b : {0x00, 0x7f, 0xff}) {
    EXPECT_EQ(*lookup(*store, root, test::filled_key(b)), std::nullopt);
  }
}

// Sorted lookups give each key's lookup: present keys, boundary keys, keys
// between and beyond the entries, on one leaf and on trees of many levels,
// and the first missing chunk's error.
TEST(TreeRead, LookupSortedAgreesWithLookup) {
  auto store = new_store();
  std::mt19937_64 rng(3);
  for (uint32_t n : {0u, 10u, kTreeSize}) {
    auto entries = test::fixture_entries(n);
    Cid root = *build_tree(*store, entries);
    // The set puts the keys in the ascending order that the sorted lookup takes and drops
    // duplicates, such as a boundary key that the stride also picks.
    std::set<ProllyKey> keys = {test::filled_key(0x00), test::filled_key(0x7f),
                                test::filled_key(0xff)};
    for (size_t i = 0; i < entries.size(); i += kLookupStride) keys.insert(entries[i].first);
    for (const auto& level : levels_of(*store, root)) {
      for (const Cid& c : level) {
        auto chunk = chunk_at(*store, c);
        for (size_t i = 1; !chunk->leaf && i < chunk->items.size(); ++i) {
          keys.insert(chunk->items[i].first);
        }
      }
    }
    for (int i = 0; i < 500; ++i) keys.insert(test::random_key(rng));
    std::vector<ProllyKey> sorted(keys.begin(), keys.end());
    auto found = lookup_sorted(*store, root, sorted);
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_EQ(found->size(), sorted.size());
    for (size_t i = 0; i < sorted.size(); ++i) {
      ASSERT_EQ((*found)[i], *lookup(*store, root, sorted[i])) << n << " " << i;
    }
  }

  auto entries = test::fixture_entries(5000);
  Cid root = *build_tree(*store, entries);
  auto leaves = levels_of(*store, root).back();
  ASSERT_GT(leaves.size(), 3u);
  // Read before the delete below, since the key comes from the very leaf that is about to go
  // missing.
  ProllyKey in_third = chunk_at(*store, leaves[2])->items[1].first;
  ASSERT_TRUE(store->delete_block(leaves[2]));
  // The first key is found and the second hits the missing leaf, so the whole batch must fail with
  // the error a single lookup of that key gives. The size check above ensures that the last key
  // lies in a later leaf.
  std::vector<ProllyKey> keys = {entries[0].first, in_third, entries.back().first};
  EXPECT_EQ(lookup_sorted(*store, root, keys).error().message(),
            lookup(*store, root, in_third).error().message());
}

TEST(TreeRead, CursorAndReadTreeYieldAllEntriesInOrder) {
  auto store = new_store();
  for (uint32_t n : {1u, 17u, 600u, kTreeSize}) {
    auto entries = test::fixture_entries(n);
    Cid root = *build_tree(*store, entries);
    EXPECT_EQ(iterate(store, root), entries) << n;
    EXPECT_EQ(*read_tree(*store, root), entries) << n;
  }
}

TEST(TreeRead, MissingAndCorruptChunksAreErrors) {
  auto store = new_store();
  auto entries = test::fixture_entries(5000);
  Cid root = *build_tree(*store, entries);
  // A value's CID works as an absent root because the builder stores chunks that refer to values,
  // not the values themselves.
  Cid absent = test::fixture_value(424242);
  const std::string not_found = "store: not found: " + absent.to_string();
  EXPECT_EQ(lookup(*store, absent, entries[0].first).error().message(), not_found);
  // The root is loaded on opening, so a missing root fails here and not at the first step.
  EXPECT_EQ(Cursor::open(store, absent).error().message(), not_found);
  EXPECT_EQ(read_tree(*store, absent).error().message(), not_found);

  // Drop the third leaf: the cursor yields the first two, then the error,
  // then nothing.
  auto leaves = levels_of(*store, root).back();
  ASSERT_GT(leaves.size(), 3u);
  size_t before =
      chunk_at(*store, leaves[0])->items.size() + chunk_at(*store, leaves[1])->items.size();
  ASSERT_TRUE(store->delete_block(leaves[2]));
  auto cursor = *Cursor::open(store, root);
  // Each step must still yield an entry, so a cursor that reads ahead may not report the missing
  // leaf early.
  for (size_t i = 0; i < before; ++i) ASSERT_TRUE(cursor.next().value());
  EXPECT_EQ(cursor.next().error().message(), "store: not found: " + leaves[2].to_string());
  EXPECT_EQ(*cursor.next(), std::nullopt);

  // Bytes that are no chunk.
  Bytes junk = {0xa1, 0x61, 0x61, 0x01};
  // The CID is minted from these same bytes, so the block matches its CID and the expected error
  // comes from decoding.
  Cid junk_cid = Cid::mint(junk);
  ASSERT_TRUE(store->put_unverified(junk_cid, junk));
  EXPECT_EQ(lookup(*store, junk_cid, entries[0].first).error().message(),
            "codec: decode: Msg(\"missing field `_kind`\")");
}

// A tree whose keys do not ascend (damaged, or written by a faulty peer) is
// reported as a corrupt block by every walk, never handed on out of order.
TEST(TreeRead, KeysOutOfOrderAreACorruptBlock) {
  auto store = new_store();
  auto entries = test::fixture_entries(3);
  struct Case {
    std::vector<TreeEntry> leaf;
    size_t good;  // entries a cursor yields before the error
  };
  // Keys must ascend strictly. In the first case entry 1 is yielded, then entry 0 is smaller, so
  // one good entry; in the second, entries 0 and 2 are yielded and the repeated key is the error,
  // so two.
  for (const Case& c : {Case{{entries[1], entries[0], entries[2]}, 1},
                        Case{{entries[0], entries[2], entries[2]}, 2}}) {
    Block leaf = encode_leaf(c.leaf);
    ASSERT_TRUE(store->put_unverified(leaf.cid, leaf.bytes));
    const std::string corrupt = "store: corrupt block: " + leaf.cid.to_string();
    EXPECT_EQ(read_tree(*store, leaf.cid).error().message(), corrupt);
    auto cursor = *Cursor::open(store, leaf.cid);
    for (size_t i = 0; i < c.good; ++i) ASSERT_TRUE(cursor.next().value());
    EXPECT_EQ(cursor.next().error().message(), corrupt);
    EXPECT_EQ(*cursor.next(), std::nullopt);
  }
  // Across leaves: the second leaf starts below the end of the first.
  Block low = encode_leaf(std::vector<TreeEntry>{entries[0], entries[2]});
  Block high = encode_leaf(std::vector<TreeEntry>{entries[1]});
  Block root = encode_internal(
      std::vector<TreeEntry>{{entries[0].first, low.cid}, {entries[1].first, high.cid}});
  for (const Block* b : {&low, &high, &root}) ASSERT_TRUE(store->put_unverified(b->cid, b->bytes));
  EXPECT_EQ(read_tree(*store, root.cid).error().message(),
            "store: corrupt block: " + high.cid.to_string());
}

TEST(ChunkCache, SameResultsBoundedMemoryAndConcurrentReaders) {
  auto store = new_store();
  auto entries = test::fixture_entries(kTreeSize);
  Cid root = *build_tree(*store, entries);

  ChunkCache big;
  ChunkCache tiny(512 << 10);
  for (ChunkCache* cache : {&big, &tiny}) {
    for (size_t i = 0; i < entries.size(); i += kLookupStride) {
      ASSERT_EQ(*lookup(*store, root, entries[i].first, cache), entries[i].second);
    }
    EXPECT_EQ(iterate(store, root, cache), entries);
  }
  ChunkCache::Stats b = big.stats();
  // Every lookup starts at the root and neighbouring keys share chunks, so with room to keep them
  // most loads are repeats.
  EXPECT_GT(b.hits, b.misses);
  ChunkCache::Stats t = tiny.stats();
  EXPECT_LE(t.bytes, size_t{512} << 10);
  EXPECT_GT(t.chunks, 0u);
  // The tiny cache holds something, stays within its 524288 bytes and keeps fewer chunks than the
  // big one, so its limit really took effect while the results stayed right.
  EXPECT_LT(t.chunks, b.chunks);

  // Readers on several threads share one cache.
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  ChunkCache shared(256 << 10);
  for (int reader = 0; reader < 4; ++reader) {
    // The reader number is captured by value because the loop variable changes while the threads
    // run. The rest is captured by reference and stays alive until the joins below.
    threads.emplace_back([&, reader] {
      // Readers start one entry apart and take the same step, 28 at stride 7: reader 0 looks up 0,
      // 28, 56 and reader 1 looks up 1, 29, 57. The keys differ but fall largely in the same
      // chunks, so the threads compete for the same cache entries.
      for (size_t i = reader; i < entries.size(); i += 4 * kLookupStride) {
        auto found = lookup(*store, root, entries[i].first, &shared);
        if (!found || *found != entries[i].second) ++failures;
      }
      if (iterate(store, root, &shared) != entries) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
}

// A whole-tree read uses and keeps the internal chunks only: the leaves it
// reads once would push out what lookups reuse.
TEST(ChunkCache, WholeTreeReadKeepsOnlyInternalChunks) {
  auto store = new_store();
  auto entries = test::fixture_entries(kTreeSize);
  Cid root = *build_tree(*store, entries);
  size_t internal = 0;
  std::vector<std::vector<Cid>> levels = levels_of(*store, root);
  // Sums all levels but the last, which holds the leaves.
  for (size_t l = 0; l + 1 < levels.size(); ++l) internal += levels[l].size();
  ASSERT_GT(internal, 1u);

  ChunkCache cache;
  EXPECT_EQ(*read_tree(*store, root, &cache), entries);
  EXPECT_EQ(cache.stats().chunks, internal);
  EXPECT_EQ(*read_tree(*store, root, &cache), entries);
  // Hits add up over both reads, so this equality means that the first read had none and the
  // second found each internal chunk once.
  EXPECT_EQ(cache.stats().hits, internal);
  EXPECT_EQ(cache.stats().chunks, internal);
}

}  // namespace
}  // namespace tavo
