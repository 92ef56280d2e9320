/*
 * Checks which links are reported for an encoded block, in what order, and when the walk gives up.
 * The tests build a value, encode it and pass the bytes to the walk, so the block is decoded again
 * before links are collected. Links to short texts serve as recognisable markers.
 */
#include "tavo/base/links.h"

#include <gtest/gtest.h>

#include <string>

#include "tavo/base/cbor.h"
#include "testing/fixtures.h"

namespace tavo {
namespace {

Cid cid_of(std::string_view s) {
  return Cid::mint(as_bytes(s));
}

Bytes encode(const Value& v) {
  return encode_value(v).value();
}

// Adds one list per turn, so with the root at depth 0 the leaf ends up at exactly `depth`.
Value nest_in_lists(int depth, Value leaf) {
  for (int i = 0; i < depth; ++i) leaf = Value(ValueList{std::move(leaf)});
  return leaf;
}

TEST(BlockLinks, ListsInOrderAndMapValuesInBytewiseKeyOrder) {
  Cid a = cid_of("a"), b = cid_of("b"), c = cid_of("c"), d = cid_of("d");
  // Canonical (length-first) order writes "z" before "aa"; the walk visits map
  // values in bytewise key order, so "aa" comes first.
  Value v(ValueMap{
      {"z", Value(ValueList{Value(c), Value::integer(1), Value(d)})},
      {"aa", Value(a)},
      {"ab", Value(ValueMap{{"x", Value(b)}, {"y", Value("no link")}})},
  });
  auto links = block_links(encode(v));
  ASSERT_TRUE(links.has_value()) << links.error().message();
  // "aa" gives a, the map under "ab" gives b, and the list under "z" gives c and then d. Encoded
  // order would have put c and d first.
  EXPECT_EQ(*links, (std::vector<Cid>{a, b, c, d}));
}

TEST(BlockLinks, RepeatedLinksAreAllReported) {
  Cid a = cid_of("a");
  // Two links to one block stay two entries, so a caller that needs a set must remove duplicates
  // itself.
  auto links = block_links(encode(Value(ValueList{Value(a), Value(a)})));
  ASSERT_TRUE(links.has_value());
  EXPECT_EQ(links->size(), 2u);
}

TEST(BlockLinks, ScalarsAndForeignCidsAreFine) {
  EXPECT_TRUE(block_links(encode(Value::integer(5))).value().empty());
  Cid v0 =
      Cid::from_bytes(
          testing::from_hex("1220ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"))
          .value();
  auto links = block_links(encode(Value(v0)));
  ASSERT_TRUE(links.has_value());
  EXPECT_EQ(*links, std::vector<Cid>{v0});
}

// A value at depth 63 is still walked; any value at depth 64 fails, scalar or not.
TEST(BlockLinks, DepthCapIs64) {
  const std::string cap = "codec: decode: walk_ipld: nesting exceeds depth cap of 64";
  Cid a = cid_of("a");
  auto at63 = block_links(encode(nest_in_lists(63, Value(a))));
  ASSERT_TRUE(at63.has_value()) << at63.error().message();
  EXPECT_EQ(*at63, std::vector<Cid>{a});
  EXPECT_TRUE(block_links(encode(nest_in_lists(63, Value(ValueList{})))).has_value());

  // Empty containers fail here as well, so the cap depends on the depth of a value and not on
  // whether it has children.
  for (const Value& leaf : {Value(a), Value::integer(1), Value(ValueList{}), Value(ValueMap{})}) {
    auto at64 = block_links(encode(nest_in_lists(64, leaf)));
    ASSERT_FALSE(at64.has_value());
    EXPECT_EQ(at64.error().message(), cap);
  }
  // Maps count as levels too.
  Value m = Value::integer(1);
  for (int i = 0; i < 64; ++i) m = Value(ValueMap{{"k", std::move(m)}});
  EXPECT_EQ(block_links(encode(m)).error().message(), cap);
  // The value itself decodes well below the decoder's nesting budget.
  EXPECT_TRUE(decode_value(encode(m)).has_value());
}

TEST(BlockLinks, DecodeFailuresAreReported) {
  Bytes block = encode(Value(cid_of("a")));
  // One byte after a complete value is enough to reject the block, although its link could be
  // read.
  block.push_back(0x00);
  EXPECT_EQ(block_links(block).error().message(), "codec: decode: TrailingData");
  EXPECT_EQ(block_links({}).error().message(), "codec: decode: Eof");
}

}  // namespace
}  // namespace tavo
