// The index-set and adjacency bucket blocks, checked against encodings made
// by an independent DAG-CBOR implementation, and value keys likewise.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>

#include "tavo/base/cbor.h"
#include "tavo/index/adjacency.h"
#include "tavo/index/index_set.h"
#include "tavo/index/value_key.h"
#include "testing/fixtures.h"

namespace tavo {
namespace {

using testing::from_hex;
using testing::read_fixture;

// A CID that depends only on the text, so a test can refer to the same link twice without storing
// it.
Cid link(std::string_view s) {
  return Cid::mint(as_bytes(s));
}

// Sixteen consecutive byte values starting at `first`. Ids with different starts already differ in
// their first byte, which makes their order easy to read off.
StableId bytes_id(uint8_t first) {
  Id16 b;
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(first + i);
  return StableId(b);
}

// The blocks of blocks.txt, built here by name.
std::map<std::string, std::function<Result<Block>()>> fixture_blocks() {
  // Holds functions instead of finished blocks, so an encoding error surfaces in the loop under
  // the name of its row.
  return {
      {"index_set_empty", [] { return encode_index_set({}); }},
      {"index_set_full",
       [] {
         IndexSet s;
         s.nodes_by_label = {{"Person", link("a")}, {"Memory", link("b")}};
         s.nodes_by_prop = {{"Person", {{"name", link("c")}, {"age", link("a")}}},
                            {"Memory", {{"topic", link("b")}}}};
         s.outgoing = link("a");
         s.incoming = link("b");
         return encode_index_set(s);
       }},
      {"adjacency_bucket",
       [] {
         return encode_adjacency_bucket({{{"a", link("a")}, {"b", link("b")}}, {}});
       }},
      {"incoming_adjacency_bucket",
       [] {
         return encode_incoming_adjacency_bucket(
             {{{"a", bytes_id(0), link("c")}, {"a", bytes_id(16), link("a")}}, {}});
       }},
  };
}

TEST(IndexBlocks, EncodeAsTheReferenceEncoderAndDecodeBack) {
  auto builders = fixture_blocks();
  for (const auto& row : read_fixture("index/blocks.txt")) {
    SCOPED_TRACE(row[0]);
    // The columns are the block's name, its bytes in hexadecimal and its CID as text.
    ASSERT_EQ(row.size(), 3u);
    ASSERT_TRUE(builders.contains(row[0]));
    auto block = builders[row[0]]();
    ASSERT_TRUE(block.has_value()) << block.error().message();
    EXPECT_EQ(testing::to_hex(block->bytes), row[1]);
    EXPECT_EQ(block->cid.to_string(), row[2]);

    // Decoding starts from the fixture's bytes, not from the block just built, so the decoder is
    // tested on independent input.
    Bytes bytes = from_hex(row[1]);
    // Starts as an error, so a branch that failed to assign a result could not pass the check
    // after the branches.
    Result<Block> again = std::unexpected(Error::io("unset"));
    // The name decides the decoder. Both bucket names end alike, so the choice is made on how they
    // begin.
    if (row[0].starts_with("index_set")) {
      auto s = decode_index_set(bytes);
      ASSERT_TRUE(s.has_value()) << s.error().message();
      again = encode_index_set(*s);
    } else if (row[0].starts_with("incoming")) {
      auto b = decode_incoming_adjacency_bucket(bytes);
      ASSERT_TRUE(b.has_value()) << b.error().message();
      again = encode_incoming_adjacency_bucket(*b);
    } else {
      auto b = decode_adjacency_bucket(bytes);
      ASSERT_TRUE(b.has_value()) << b.error().message();
      again = encode_adjacency_bucket(*b);
    }
    ASSERT_TRUE(again.has_value());
    // Equal bytes mean that decoding dropped nothing, since a lost field would be missing from the
    // second encoding.
    EXPECT_EQ(again->bytes, bytes);
  }
}

// Re-encodes `value` after decoding it with `decode` and encoding with `encode`.
template <class Decode, class Encode>
Bytes round_trip(const Value& value, Decode decode, Encode encode) {
  // The value is expected to be encodable. It goes through the general encoder, which can write
  // keys the typed encoders have no field for.
  Bytes bytes = *encode_value(value);
  auto decoded = decode(bytes);
  EXPECT_TRUE(decoded.has_value()) << decoded.error().message();
  return encode(*decoded)->bytes;
}

TEST(IndexBlocks, UnknownKeysAreKeptAndWrittenBack) {
  // Only `outgoing` is present among the index fields. The comparison of bytes therefore also
  // shows that absent roots stay absent and are not written as null or as empty maps.
  ValueMap set{{"_kind", Value("index_set")},
               {"outgoing", Value(link("a"))},
               {"zz_future", Value(ValueList{Value::integer(7), Value("x")})}};
  EXPECT_EQ(round_trip(Value(set), decode_index_set, encode_index_set), *encode_value(Value(set)));

  ValueList entries{Value(ValueMap{{"label", Value("a")}, {"edge", Value(link("e"))}})};
  ValueMap out{{"_kind", Value("adjacency_bucket")}, {"edges", Value(entries)}, {"v", Value(1.5)}};
  EXPECT_EQ(round_trip(Value(out), decode_adjacency_bucket, encode_adjacency_bucket),
            *encode_value(Value(out)));

  // An empty `edges` list must be written back as an empty list. Unlike the optional roots of an
  // index set, it may not be left out.
  ValueMap in{{"_kind", Value("incoming_adjacency_bucket")},
              {"edges", Value(ValueList{})},
              {"note", Value("kept")}};
  EXPECT_EQ(
      round_trip(Value(in), decode_incoming_adjacency_bucket, encode_incoming_adjacency_bucket),
      *encode_value(Value(in)));
}

TEST(IndexBlocks, DecodingChecksKindAndFields) {
  struct Case {
    const char* name;
    ValueMap block;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"wrong kind",
       {{"_kind", Value("adjacency_bucket")}},
       "expected _kind='index_set', got 'adjacency_bucket'"},
      {"label root not a link",
       {{"_kind", Value("index_set")}, {"nodes_by_label", Value(ValueMap{{"P", Value(1.0)}})}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = decode_index_set(*encode_value(Value(c.block)));
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().is(CodecErrorKind::kDecode)) << s.error().message();
    // An empty message means that only the error kind is checked. Otherwise the text is searched
    // for inside the message, because the decoder wraps it.
    if (!c.message.empty()) {
      EXPECT_NE(s.error().message().find(c.message), std::string::npos);
    }
  }
  // The `edges` key is required even though an empty list is a valid value for it.
  ValueMap no_edges{{"_kind", Value("adjacency_bucket")}};
  auto b = decode_adjacency_bucket(*encode_value(Value(no_edges)));
  ASSERT_FALSE(b.has_value());
  EXPECT_NE(b.error().message().find("missing field `edges`"), std::string::npos);
  // The source id has 15 bytes, one too few. The label and edge are valid, so the source alone
  // must cause the failure.
  ValueList short_src{Value(
      ValueMap{{"label", Value("a")}, {"src", Value(Bytes(15))}, {"edge", Value(link("e"))}})};
  ValueMap bad_src{{"_kind", Value("incoming_adjacency_bucket")}, {"edges", Value(short_src)}};
  auto ib = decode_incoming_adjacency_bucket(*encode_value(Value(bad_src)));
  EXPECT_FALSE(ib.has_value());
}

TEST(IndexBlocks, BucketEntriesSortByLabelThenSourceThenCid) {
  // Labels compare bytewise: "B" < "a" < "\xc3\xa9" (an accented letter).
  Cid lo = link("x"), hi = link("y");
  // Which of the two hashes is smaller cannot be seen from their texts, so they are swapped if
  // needed to make `lo` sort first.
  if (hi < lo) std::swap(lo, hi);
  // The first bytes of the labels are 0x42, 0x61 and 0xc3. A signed comparison would put 0xc3
  // first. The two "a" entries start in the wrong order, so they need the CID to separate them.
  std::vector<AdjacencyEntry> out = {{"a", hi}, {"\xc3\xa9", lo}, {"a", lo}, {"B", hi}};
  sort_entries(out);
  EXPECT_EQ(out, (std::vector<AdjacencyEntry>{{"B", hi}, {"a", lo}, {"a", hi}, {"\xc3\xa9", lo}}));

  // The entries are chosen so that an earlier criterion beats a later one: label "0" comes first
  // despite its larger source id, and source 0 with the higher CID still precedes source 0x80 with
  // the lower one.
  std::vector<IncomingAdjacencyEntry> in = {{"a", bytes_id(0x80), lo},
                                            {"a", bytes_id(0), hi},
                                            {"a", bytes_id(0), lo},
                                            {"0", bytes_id(9), hi}};
  sort_entries(in);
  EXPECT_EQ(in, (std::vector<IncomingAdjacencyEntry>{{"0", bytes_id(9), hi},
                                                     {"a", bytes_id(0), lo},
                                                     {"a", bytes_id(0), hi},
                                                     {"a", bytes_id(0x80), lo}}));
}

// The values of value_keys.txt, built here by name.
std::map<std::string, Value> fixture_values() {
  // Covers the value types and some edges, such as empty text and the largest unsigned integer.
  // The keys of `map_keys` are listed with "bb" first, while the canonical encoding puts the
  // shorter "a" and "c" before it.
  return {
      {"null", Value()},
      {"true", Value(true)},
      {"false", Value(false)},
      {"int_1", Value::integer(1)},
      {"int_minus_1", Value::integer(-1)},
      {"int_u64_max", Value(Integer::from_u64(std::numeric_limits<uint64_t>::max()))},
      {"int_minus_2_pow_64", Value(Integer{true, std::numeric_limits<uint64_t>::max()})},
      {"float_1", Value(1.0)},
      {"float_minus_half", Value(-0.5)},
      {"float_pi", Value(3.141592653589793)},
      {"text_1", Value("1")},
      {"text_empty", Value("")},
      {"text_unicode", Value("h\xc3\xa9llo \xe2\x98\x83")},
      {"bytes_1", Value(Bytes{1})},
      {"list_mixed", Value(ValueList{Value::integer(1), Value("a"), Value(), Value(2.5)})},
      {"map_keys", Value(ValueMap{{"bb", Value::integer(1)},
                                  {"a", Value::integer(2)},
                                  {"c", Value(ValueList{Value(true)})}})},
      {"link", Value(link("a"))},
  };
}

TEST(ValueKey, MatchesTheReferenceHashOfTheReferenceEncoding) {
  auto values = fixture_values();
  size_t checked = 0;
  for (const auto& row : read_fixture("index/value_keys.txt")) {
    SCOPED_TRACE(row[0]);
    ASSERT_EQ(row.size(), 3u);
    ASSERT_TRUE(values.contains(row[0]));
    const Value& v = values[row[0]];
    // The encoding is compared before the key, so a failure shows whether the bytes or the hash
    // over them went wrong.
    EXPECT_EQ(testing::to_hex(*encode_value(v)), row[1]);
    auto key = value_key(v);
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_EQ(testing::to_hex(key->bytes()), row[2]);
    ++checked;
  }
  // The loop rejects rows without a value. This count covers the other direction, a value for
  // which the fixture has no row.
  EXPECT_EQ(checked, values.size());
}

TEST(ValueKey, IntegerFloatAndTextOfOneDiffer) {
  // The encodings already differ in type: the integer is the byte 01, the float is fb followed by
  // eight bytes, and the text is 61 31. A property stored as 1 is therefore not found by looking
  // up 1.0 or "1".
  ProllyKey i = *value_key(Value::integer(1));
  ProllyKey f = *value_key(Value(1.0));
  ProllyKey t = *value_key(Value("1"));
  EXPECT_NE(i, f);
  EXPECT_NE(i, t);
  EXPECT_NE(f, t);
}

TEST(ValueKey, UnencodableFloatIsACodecError) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    // NaN and infinity have no DAG-CBOR form. The number sits inside a list, so the error has to
    // come up from a nested value, and no key may be made from a partial encoding.
    auto key = value_key(Value(ValueList{Value(d)}));
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().category(), ErrorCategory::kCodec);
  }
}

}  // namespace
}  // namespace tavo
