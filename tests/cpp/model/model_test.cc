// Schema rules of the graph and history blocks beyond the reference encodings:
// presence of keys, required fields, enum variants, sizes and round trips.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "tavo/base/cbor.h"
#include "tavo/model/commit.h"
#include "tavo/model/edge.h"
#include "tavo/model/embedding.h"
#include "tavo/model/node.h"
#include "tavo/model/operation.h"
#include "tavo/model/view.h"
#include "testing/fixtures.h"

namespace tavo {
namespace {

using testing::from_hex;
using testing::to_hex;

// The top-level keys in the order the block holds them.
std::vector<std::string> keys_of(ByteView block) {
  // Reads the entries straight from the bytes, because going through a ValueMap would show that
  // map's order instead of the stored one. Each round takes a key and skips its value, whatever
  // its type.
  CborReader r(block);
  uint64_t n = r.map_header().value();
  std::vector<std::string> out;
  for (uint64_t i = 0; i < n; ++i) {
    out.emplace_back(r.text().value());
    EXPECT_TRUE(r.skip().has_value());
  }
  return out;
}

// The block must hold a map at the top, as the pointer from get_if is dereferenced unchecked. The
// result is a copy, so tests can edit it freely.
ValueMap as_map(ByteView block) {
  return *decode_value(block).value().get_if<ValueMap>();
}

// Writes an edited map as a generic value, without the schema encoders, so tests can build blocks
// those encoders would not write: keys missing, wrong types or a foreign _kind.
Bytes encode_map(const ValueMap& m) {
  return encode_value(Value(m)).value();
}

template <class T>
std::string decode_error(Result<T> (*dec)(ByteView), const Bytes& b) {
  // A successful decode gives a text that matches no expected message, so the calling EXPECT_EQ
  // fails readably instead of asking a good result for its error.
  auto r = dec(b);
  return r.has_value() ? "(decoded)" : r.error().message();
}

// The id is fixed, so separate calls give equal nodes and tests can compare a decoded node with a
// fresh sample.
Node sample_node() {
  Node n;
  n.id = StableId::parse("0189d7c0-3e5b-7cc1-a9f2-0123456789ab").value();
  n.ntype = "Memory";
  return n;
}

Commit sample_commit() {
  return new_commit(sample_node().id, Cid::mint(as_bytes("n")), Cid::mint(as_bytes("e")),
                    Cid::mint(as_bytes("s")), "me", 12, "msg");
}

TEST(NodeBlock, MinimalNodeHasExactlyTheRequiredKeys) {
  Block b = encode_node(sample_node()).value();
  // Keys are ordered by length, then by bytes: "id" has two letters, the others five, and '_'
  // (0x5f) sorts before 'n' and 'p'.
  EXPECT_EQ(keys_of(b.bytes), (std::vector<std::string>{"id", "_kind", "ntype", "props"}));
  EXPECT_EQ(b.cid, Cid::mint(b.bytes));
  Node back = decode_node(b.bytes).value();
  EXPECT_FALSE(back.summary || back.content || back.sparse_embed || back.context_sentence);
  EXPECT_EQ(back, sample_node());
}

TEST(NodeBlock, RequiredAndOptionalFields) {
  ValueMap full = as_map(encode_node(sample_node()).value().bytes);
  ValueMap no_props = full;
  // The sample has no properties, yet its block holds the key "props": an empty map is written,
  // and leaving the key out is an error.
  no_props.erase("props");
  EXPECT_EQ(decode_error(decode_node, encode_map(no_props)),
            "codec: decode: Msg(\"missing field `props`\")");
  ValueMap no_id = full;
  no_id.erase("id");
  EXPECT_EQ(decode_error(decode_node, encode_map(no_id)),
            "codec: decode: Msg(\"missing field `id`\")");
  ValueMap as_edge = full;
  // Only the value of _kind changes and the other fields stay valid for a node, so the kind alone
  // causes the error.
  as_edge["_kind"] = Value("edge");
  EXPECT_EQ(decode_error(decode_node, encode_map(as_edge)),
            "codec: decode: Msg(\"expected _kind='node', got 'edge'\")");
}

TEST(NodeBlock, IdsMustBeSixteenBytes) {
  ValueMap m = as_map(encode_node(sample_node()).value().bytes);
  // One byte below and one above the right length, so neither padding nor cutting an id to size
  // would pass.
  for (size_t n : {15u, 17u}) {
    m["id"] = Value(Bytes(n, 1));
    EXPECT_EQ(
        decode_error(decode_node, encode_map(m)),
        cat("codec: decode: RequireLength { name: \"StableId\", expect: 16, value: ", n, " }"));
  }
}

TEST(NodeBlock, SparseWeightsAreWrittenAsTheExactDouble) {
  Node n = sample_node();
  n.sparse_embed = SparseEmbedding{{7}, {0.1f}, "v"};
  // Encoding the decimal 0.1 directly as a double would give fb3fb999999999999a instead; fb is the
  // head byte of a 64-bit float.
  Block b = encode_node(n).value();
  // The single-precision 0.1 as a double: 0.100000001490116119384765625.
  EXPECT_NE(to_hex(b.bytes).find("fb3fb99999a0000000"), std::string::npos);
  ValueMap top = as_map(b.bytes);
  const auto& sparse = *top.at("sparse_embed").get_if<ValueMap>();
  EXPECT_EQ(*sparse.at("values").get_if<ValueList>()->at(0).get_if<double>(),
            0.100000001490116119384765625);
  // Narrowing the double gives back the very same float, so the round trip loses nothing.
  EXPECT_EQ(decode_node(b.bytes).value().sparse_embed->values[0], 0.1f);
}

TEST(NodeBlock, SparseEmbeddingNeedsEveryKey) {
  ValueMap m = as_map(encode_node(sample_node()).value().bytes);
  ValueMap sparse{{"indices", Value(ValueList{Value::integer(1)})},
                  {"values", Value(ValueList{Value(0.5)})}};
  m["sparse_embed"] = Value(sparse);
  EXPECT_EQ(decode_error(decode_node, encode_map(m)),
            "codec: decode: Msg(\"missing field `vocab_id`\")");
  // Unequal lengths are accepted; the lanes use the shorter length.
  sparse["vocab_id"] = Value("v");
  // Two indices against one weight: the sizes checked below, 2 and 1, show that the decoder
  // neither trims nor pads either list.
  sparse["indices"] = Value(ValueList{Value::integer(1), Value::integer(2)});
  m["sparse_embed"] = Value(sparse);
  auto n = decode_node(encode_map(m));
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(n->sparse_embed->indices.size(), 2u);
  EXPECT_EQ(n->sparse_embed->values.size(), 1u);
  // An index beyond 32 bits is out of range.
  sparse["indices"] = Value(ValueList{Value::integer(int64_t{1} << 32)});
  // 1 << 32 is 4294967296, one more than a uint32_t holds. The shift is done on an int64_t because
  // shifting a 32-bit int that far is undefined.
  m["sparse_embed"] = Value(sparse);
  EXPECT_EQ(decode_error(decode_node, encode_map(m)),
            "codec: decode: CastOverflow(out of range integral type conversion attempted)");
}

TEST(NodeBlock, NonFiniteFloatsCannotBeEncoded) {
  const std::string msg =
      "codec: encode: Msg(\"Float must be a finite number, not Infinity or NaN\")";
  // Weights and properties reach the encoder from different types, a float list and generic
  // values, so each is tried; both must end in the same error.
  Node weights = sample_node();
  weights.sparse_embed = SparseEmbedding{{1}, {std::numeric_limits<float>::quiet_NaN()}, "v"};
  EXPECT_EQ(encode_node(weights).error().message(), msg);
  Node props = sample_node();
  props.props["x"] = Value(std::numeric_limits<double>::infinity());
  EXPECT_EQ(encode_node(props).error().message(), msg);
}

// The bytes are spelled out because a ValueMap holds a key only once. They end in a2 (a map of two
// entries), then 6161 01 and 6161 02, which is "a" twice.
TEST(NodeBlock, PropertyMapsRejectRepeatedKeys) {
  // {"_kind": "node", "id": .., "ntype": "M", "props": {"a": 1, "a": 2}}
  Bytes b = from_hex(
      "a4626964500189d7c03e5b7cc1a9f20123456789ab655f6b696e64646e6f6465656e747970656"
      "14d6570726f7073a2616101616102");
  EXPECT_EQ(decode_error(decode_node, b), "codec: decode: Msg(\"Duplicate map key\")");
}

TEST(NodeBlock, UnknownKeysKeepTheirPlaceAndBytes) {
  Node n = sample_node();
  n.extra["idx"] = Value::integer(1);  // sorts between the known "id" and "_kind"
  n.extra["b"] = Value::integer(2);    // sorts before every known key
  Block b = encode_node(n).value();
  EXPECT_EQ(keys_of(b.bytes),
            (std::vector<std::string>{"b", "id", "idx", "_kind", "ntype", "props"}));
  Node back = decode_node(b.bytes).value();
  // Only the two unknown keys land in extra. A known key kept there too would be written twice on
  // the next encode.
  EXPECT_EQ(back.extra.size(), 2u);
  EXPECT_EQ(encode_node(back).value().bytes, b.bytes);
  // The insertion order of unknown keys does not matter.
  Node other = sample_node();
  other.extra["b"] = Value::integer(2);
  other.extra["idx"] = Value::integer(1);
  EXPECT_EQ(encode_node(other).value().cid, b.cid);
}

TEST(NodeBlock, TrailingByteIsRejected) {
  Bytes b = encode_node(sample_node()).value().bytes;
  // 0xf6 is a complete CBOR null, so the block is refused for having a second item after the map,
  // not for a malformed one.
  b.push_back(0xf6);
  EXPECT_EQ(decode_error(decode_node, b), "codec: decode: TrailingData");
}

TEST(EdgeBlock, EveryFieldIsRequired) {
  Edge e{sample_node().id, "knows", sample_node().id, sample_node().id, {}, {}};
  ValueMap m = as_map(encode_edge(e).value().bytes);
  for (const char* key : {"id", "etype", "src", "dst", "props"}) {
    // Each round starts from a fresh copy, so exactly one key is missing and the message can name
    // only that one.
    ValueMap without = m;
    without.erase(key);
    EXPECT_EQ(decode_error(decode_edge, encode_map(without)),
              cat("codec: decode: Msg(\"missing field `", key, "`\")"));
  }
  // The untouched map decodes after the same trip through encode_map, which shows that the errors
  // above come from the erased keys.
  EXPECT_EQ(decode_edge(encode_map(m)).value(), e);
}

TEST(EmbeddingBucket, ElementSizesAndTheSizeCheck) {
  EXPECT_EQ(element_size(DType::kF16), 2u);
  EXPECT_EQ(element_size(DType::kF32), 4u);
  EXPECT_EQ(element_size(DType::kF64), 8u);
  EXPECT_EQ(element_size(DType::kI8), 1u);
  Embedding good{"m", DType::kF32, 768, Bytes(3072)};
  EXPECT_TRUE(check_embedding_size(good).has_value());
  // 768 floats of 4 bytes need 3072 bytes; 3068 is exactly one element short.
  Embedding bad{"m", DType::kF32, 768, Bytes(3068)};
  auto r = check_embedding_size(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ObjectErrorKind::kEmbeddingSizeMismatch));
  EXPECT_EQ(r.error().message(), "object: embedding size mismatch: expected 3072 bytes, got 3068");
  // Large dimensions do not overflow the expected byte count.
  Embedding huge{"m", DType::kF64, UINT32_MAX, Bytes(8)};
  // 4294967295 x 8 is 34359738360. In 32-bit arithmetic the product would wrap to 4294967288, so
  // the message also proves the width of the calculation.
  EXPECT_EQ(check_embedding_size(huge).error().message(),
            "object: embedding size mismatch: expected 34359738360 bytes, got 8");
}

// A bucket whose vector length disagrees with its dimension still decodes; the
// reader of the vector reports the size error.
TEST(EmbeddingBucket, MismatchedVectorDecodesAndFailsTheCheck) {
  EmbeddingBucket b;
  b.entries.push_back({"m", {"m", DType::kF32, 768, Bytes(3068)}});
  // Taking value() here relies on the encoder too accepting the short vector: neither direction
  // compares its length with the dimension.
  auto back = decode_embedding_bucket(encode_embedding_bucket(b).value().bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(check_embedding_size(back->entries[0].embedding).error().message(),
            "object: embedding size mismatch: expected 3072 bytes, got 3068");
}

TEST(EmbeddingBucket, UnknownDtypeIsRejected) {
  EmbeddingBucket b;
  b.entries.push_back({"m", {"m", DType::kF16, 1, Bytes(2)}});
  std::string hex = to_hex(encode_embedding_bucket(b).value().bytes);
  // "f16" -> "bf16": the text header grows from 0x63 to 0x64.
  size_t at = hex.find("63663136");
  ASSERT_NE(at, std::string::npos);
  // Eight hex digits become ten. The enclosing maps and lists count items, not bytes, so no other
  // header has to change.
  hex.replace(at, 8, "6462663136");
  auto r = decode_embedding_bucket(from_hex(hex));
  ASSERT_FALSE(r.has_value());
  // Only the start of the message is compared, so the text after the variant's name is left open.
  EXPECT_TRUE(r.error().message().starts_with("codec: decode: Msg(\"unknown variant `bf16`"))
      << r.error().message();
}

TEST(EmbeddingBucket, UpsertReplacesTheSameModelInPlace) {
  EmbeddingBucket b;
  b.upsert({"a", {"a", DType::kI8, 1, {1}}});
  b.upsert({"b", {"b", DType::kI8, 1, {2}}});
  // The second "a" overwrites the first entry, whose vector goes from 1 to 3, and keeps index 0;
  // appending it would give three entries.
  b.upsert({"a", {"a", DType::kI8, 1, {3}}});
  ASSERT_EQ(b.entries.size(), 2u);
  EXPECT_EQ(b.entries[0].embedding.vector, Bytes{3});
  EXPECT_EQ(b.find("b")->embedding.vector, Bytes{2});
  EXPECT_EQ(b.find("c"), nullptr);
}

TEST(CommitBlock, AbsentOptionalsAreOmitted) {
  Block b = encode_commit(sample_commit()).value();
  EXPECT_EQ(keys_of(b.bytes),
            (std::vector<std::string>{"time", "_kind", "edges", "nodes", "author", "schema",
                                      "message", "parents", "change_id"}));
  // parents is required, so a commit without any still writes an empty list, unlike the optional
  // fields, whose keys are left out.
  EXPECT_TRUE(as_map(b.bytes).at("parents").get_if<ValueList>()->empty());
  EXPECT_EQ(decode_commit(b.bytes).value(), sample_commit());
}

TEST(CommitBlock, RequiredFields) {
  ValueMap m = as_map(encode_commit(sample_commit()).value().bytes);
  for (const char* key :
       {"change_id", "parents", "nodes", "edges", "schema", "author", "time", "message"}) {
    ValueMap without = m;
    without.erase(key);
    EXPECT_EQ(decode_error(decode_commit, encode_map(without)),
              cat("codec: decode: Msg(\"missing field `", key, "`\")"));
  }
  ValueMap bad_sig = m;
  // The signature as a whole is optional, but once its key is present each part of it is required.
  bad_sig["signature"] = Value(ValueMap{{"algo", Value("x")}, {"sig", Value(Bytes{})}});
  EXPECT_EQ(decode_error(decode_commit, encode_map(bad_sig)),
            "codec: decode: Msg(\"missing field `public_key`\")");
  ValueMap parent_not_link = m;
  // A byte string in place of a link. Byte 88 is 0x58, major type 2 with a one-byte length, while
  // a link starts with a tag, major type 6.
  parent_not_link["parents"] = Value(ValueList{Value(Bytes(36, 0))});
  EXPECT_EQ(decode_error(decode_commit, encode_map(parent_not_link)),
            "codec: decode: Mismatch { expect_major: 6, byte: 88 }");
}

TEST(CommitBlock, TimeTakesTheWholeUnsignedRange) {
  // The smallest value, the first that needs more than 32 bits (4294967296) and the largest, which
  // is beyond int64_t.
  for (uint64_t t : {uint64_t{0}, uint64_t{UINT32_MAX} + 1, UINT64_MAX}) {
    Commit c = sample_commit();
    c.time = t;
    EXPECT_EQ(decode_commit(encode_commit(c).value().bytes).value().time, t);
  }
  ValueMap m = as_map(encode_commit(sample_commit()).value().bytes);
  // CBOR writes -1 as the single byte 0x20 (32), major type 1 for negative integers, where the
  // time must have major type 0.
  m["time"] = Value::integer(-1);
  EXPECT_EQ(decode_error(decode_commit, encode_map(m)),
            "codec: decode: Mismatch { expect_major: 0, byte: 32 }");
}

TEST(OperationBlock, PredecessorsArePresentOnlyWhenSet) {
  Operation op = new_operation(Cid::mint(as_bytes("v")), "me", 1, "commit: msg");
  Block b = encode_operation(op).value();
  EXPECT_EQ(keys_of(b.bytes), (std::vector<std::string>{"time", "view", "_kind", "author",
                                                        "parents", "description"}));
  // An empty map is now set, so the key appears. The operation is otherwise unchanged, yet its
  // bytes and therefore its CID differ.
  op.predecessors.emplace();
  Block with = encode_operation(op).value();
  EXPECT_TRUE(as_map(with.bytes).contains("predecessors"));
  EXPECT_EQ(decode_operation(with.bytes).value(), op);
  EXPECT_NE(with.cid, b.cid);
  // Predecessor ids are 16 bytes too.
  ValueMap m = as_map(with.bytes);
  m["predecessors"] = Value(ValueMap{{"k", Value(ValueList{Value(Bytes(17, 0))})}});
  EXPECT_EQ(decode_error(decode_operation, encode_map(m)),
            "codec: decode: RequireLength { name: \"ChangeId\", expect: 16, value: 17 }");
}

TEST(ViewBlock, EmptyCollectionsAreOmitted) {
  View v;
  v.refs["refs/heads/main"] = RefTarget::normal(Cid::mint(as_bytes("c")));
  // heads is listed although the view has none: it is written even when empty, whereas remote_refs
  // and tombstones are dropped.
  EXPECT_EQ(keys_of(encode_view(v).value().bytes),
            (std::vector<std::string>{"refs", "_kind", "heads"}));
  v.wc_commit = Cid::mint(as_bytes("wc"));
  EXPECT_EQ(keys_of(encode_view(v).value().bytes),
            (std::vector<std::string>{"refs", "_kind", "heads", "wc_commit"}));
}

TEST(ViewBlock, RefTargets) {
  Cid c = Cid::mint(as_bytes("c"));
  View v;
  // The empty adds list must still be written, since a conflicted target needs both lists to
  // decode.
  v.refs["conflict"] = RefTarget::conflicted({}, {c});
  v.refs["plain"] = RefTarget::normal(c);
  Block b = encode_view(v).value();
  View back = decode_view(b.bytes).value();
  EXPECT_EQ(back, v);
  ValueMap top = as_map(b.bytes);
  const auto& refs = *top.at("refs").get_if<ValueMap>();
  const auto& conflict = *refs.at("conflict").get_if<ValueMap>();
  EXPECT_EQ(conflict.at("kind"), Value("conflicted"));
  EXPECT_TRUE(conflict.at("adds").get_if<ValueList>()->empty());

  // Puts the given map in as the only ref of an otherwise valid view, so a decode error can only
  // come from that ref.
  auto with_ref = [&](ValueMap ref) {
    ValueMap m = as_map(b.bytes);
    m["refs"] = Value(ValueMap{{"r", Value(std::move(ref))}});
    return encode_map(m);
  };
  EXPECT_EQ(decode_error(decode_view, with_ref({{"kind", Value("normal")}})),
            "codec: decode: Msg(\"missing field `target`\")");
  // adds is supplied here, so removes is the one key left to report.
  EXPECT_EQ(decode_error(decode_view,
                         with_ref({{"kind", Value("conflicted")}, {"adds", Value(ValueList{})}})),
            "codec: decode: Msg(\"missing field `removes`\")");
  EXPECT_EQ(decode_error(decode_view, with_ref({{"target", Value(c)}})),
            "codec: decode: Msg(\"missing field `kind`\")");
  auto unknown = decode_view(with_ref({{"kind", Value("merged")}, {"target", Value(c)}}));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(
      unknown.error().message().starts_with("codec: decode: Msg(\"unknown variant `merged`"))
      << unknown.error().message();
}

TEST(ViewBlock, TombstonesAreWrittenInNodeIdOrder) {
  StableId low = StableId::parse("00000000-0000-7000-8000-000000000001").value();
  StableId high = StableId::parse("ffffffff-0000-7000-8000-000000000001").value();
  View v;
  // Inserted high before low, so a list in insertion order would start with reason "b" and fail
  // the check below.
  v.tombstones[high] = Tombstone{high, "b", 2, {}};
  v.tombstones[low] = Tombstone{low, "a", 1, {}};
  Block b = encode_view(v).value();
  ValueMap top = as_map(b.bytes);
  const auto& list = *top.at("tombstones").get_if<ValueList>();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].get_if<ValueMap>()->at("reason"), Value("a"));
  EXPECT_EQ(list[0].get_if<ValueMap>()->at("_kind"), Value("tombstone"));
  EXPECT_EQ(decode_view(b.bytes).value(), v);
  // Each tombstone is checked as an object.
  ValueMap m = top;
  // Works on copies, because list refers into top and both are to stay as decoded.
  ValueMap t = *list[0].get_if<ValueMap>();
  t["_kind"] = Value("node");
  m["tombstones"] = Value(ValueList{Value(t)});
  EXPECT_EQ(decode_error(decode_view, encode_map(m)),
            "codec: decode: Msg(\"expected _kind='tombstone', got 'node'\")");
}

}  // namespace
}  // namespace tavo
