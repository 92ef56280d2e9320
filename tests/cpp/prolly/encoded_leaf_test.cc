#include "tavo/prolly/encoded_leaf.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "prolly_test_util.h"
#include "tavo/prolly/rewrite.h"
#include "tavo/prolly/tree_build.h"

namespace tavo {
namespace {

using test::fixture_entries;
using test::fixture_key;
using test::fixture_value;

// A CID of another codec and hash than the minted ones: its link is longer.
Cid foreign_value(uint8_t byte) {
  std::array<uint8_t, 32> digest;
  digest.fill(byte);
  return Cid(1, Cid::kRaw, Cid::kBlake3, digest);
}

SharedBytes shared(Bytes bytes) {
  return std::make_shared<const Bytes>(std::move(bytes));
}

// Reading a leaf from its bytes gives its entries as encode_leaf writes
// them, whatever form the block is in.
TEST(EncodedLeaf, ReadsEveryLeafFormAsItsEntries) {
  std::vector<TreeEntry> minted = fixture_entries(300);  // a two-byte count
  std::vector<TreeEntry> mixed = fixture_entries(20);
  mixed[0].second = foreign_value(1);
  mixed[7].second = foreign_value(2);
  // Minted links up to a foreign one: the offsets of those before it.
  std::vector<TreeEntry> late = fixture_entries(20);
  late[9].second = foreign_value(3);
  // The count in a longer head than it needs, which the reader accepts.
  Bytes long_count = encode_leaf(std::span(minted).first(2)).bytes;
  size_t at = long_count.size() - 2 * 59 - 1;
  long_count[at] = 0x98;
  long_count.insert(long_count.begin() + at + 1, 0x02);
  Chunk with_extra = chunk_of(fixture_entries(5), true);
  with_extra.extra["zz"] = Value::integer(7);
  struct Case {
    const char* name;
    Bytes bytes;
    std::vector<TreeEntry> entries;
  };
  std::vector<Case> cases = {
      {"empty", encode_leaf({}).bytes, {}},
      {"minted, short count", encode_leaf(std::span(minted).first(23)).bytes,
       std::vector(minted.begin(), minted.begin() + 23)},
      {"minted, one-byte count", encode_leaf(std::span(minted).first(24)).bytes,
       std::vector(minted.begin(), minted.begin() + 24)},
      {"minted, two-byte count", encode_leaf(minted).bytes, minted},
      {"foreign links", encode_leaf(mixed).bytes, mixed},
      {"a foreign link after minted ones", encode_leaf(late).bytes, late},
      {"preserved field", encode_chunk(with_extra)->bytes, with_extra.items},
      {"long count head", long_count, std::vector(minted.begin(), minted.begin() + 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::optional<EncodedLeaf>> read = EncodedLeaf::read(shared(c.bytes));
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_TRUE(read->has_value());
    const EncodedLeaf& leaf = **read;
    ASSERT_EQ(leaf.size(), c.entries.size());
    LeafWriter copy;
    for (size_t i = 0; i < leaf.size(); ++i) {
      EXPECT_EQ(leaf.key(i), c.entries[i].first);
      copy.add(leaf.entry(i));
    }
    EXPECT_EQ(copy.finish().bytes, encode_leaf(c.entries).bytes);
    EncodedLeaf of = EncodedLeaf::of(c.entries);
    ASSERT_EQ(of.size(), c.entries.size());
    for (size_t i = 0; i < of.size(); ++i) {
      EXPECT_EQ(of.entry(i).size(), leaf.entry(i).size());
      EXPECT_TRUE(std::ranges::equal(of.entry(i), leaf.entry(i)));
    }
  }
}

// Bytes that are not a leaf fail as decoding fails, or read as no leaf.
TEST(EncodedLeaf, OtherBytesAreDecodedStrictly) {
  std::vector<TreeEntry> entries = fixture_entries(2);
  Block leaf = encode_leaf(entries);
  Bytes truncated(leaf.bytes.begin(), leaf.bytes.end() - 1);
  Result<std::optional<EncodedLeaf>> read = EncodedLeaf::read(shared(truncated));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), decode_chunk(truncated).error().message());

  read = EncodedLeaf::read(shared(encode_internal(entries).bytes));
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->has_value());
}

// A rewrite over leaves of every form, with new values of either form,
// gives the full rebuild's root.
TEST(EncodedLeaf, RewritesOfLeavesInEveryFormMatchTheFullRebuild) {
  MemoryBlockstore store;
  std::vector<TreeEntry> entries = fixture_entries(2000);
  for (size_t i = 0; i < entries.size(); i += 37) entries[i].second = foreign_value(uint8_t(i));
  Cid built = *build_tree(store, entries);
  // The first leaf again with a preserved field, under a root naming it.
  Chunk top = **load_chunk(store, built, nullptr);
  ASSERT_FALSE(top.leaf);
  Chunk first = **load_chunk(store, top.items[0].second, nullptr);
  first.extra["zz"] = Value::integer(7);
  Block with_extra = *encode_chunk(first);
  ASSERT_TRUE(store.put_unverified(with_extra.cid, with_extra.bytes));
  top.items[0].second = with_extra.cid;
  Block root_block = encode_internal(top.items);
  ASSERT_TRUE(store.put_unverified(root_block.cid, root_block.bytes));
  const Cid root = root_block.cid;
  std::vector<TreeEntry> ups;
  for (uint32_t i = 0; i < 300; ++i) {
    ups.emplace_back(fixture_key(100000 + i * 7),
                     i % 3 == 0 ? foreign_value(uint8_t(i)) : fixture_value(50000 + i));
  }
  for (size_t i = 5; i < entries.size(); i += 101)
    ups.emplace_back(entries[i].first, foreign_value(9));
  std::sort(ups.begin(), ups.end());
  ups.erase(std::unique(ups.begin(), ups.end(),
                        [](const TreeEntry& a, const TreeEntry& b) { return a.first == b.first; }),
            ups.end());
  std::vector<ProllyKey> rems = {entries[3].first, entries[1000].first};
  Result<Cid> inc = rewrite_tree(store, root, ups, rems);
  ASSERT_TRUE(inc) << inc.error().message();
  EXPECT_EQ(*inc, *rewrite_tree_full(store, root, ups, rems));
}

}  // namespace
}  // namespace tavo
