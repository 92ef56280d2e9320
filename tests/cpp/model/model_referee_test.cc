// Block schemas against encodings made by the reference dag-cbor package
// (tests/fixtures/model_blocks.txt): the same objects give the same bytes and
// CIDs, and decoding the reference bytes gives the objects back.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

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

// Takes the id as 32 hex digits without dashes, which from_hex turns into the 16 bytes an id must
// have.
StableId id(std::string_view hex) {
  return StableId::from_bytes(from_hex(hex)).value();
}
// The three ids differ only in their last byte (ab, ac, ad), so swapping two of them in an edge or
// an operation still changes the encoded bytes.
const StableId kIdA = id("0189d7c03e5b7cc1a9f20123456789ab");
const StableId kIdB = id("0189d7c03e5b7cc1a9f20123456789ac");
const StableId kIdC = id("0189d7c03e5b7cc1a9f20123456789ad");
const Cid kCid1 = Cid::mint(as_bytes("one"));
const Cid kCid2 = Cid::mint(as_bytes("two"));
const Cid kCid3 = Cid::mint(as_bytes("three"));

Node node_minimal() {
  Node n;
  n.id = kIdA;
  n.ntype = "Memory";
  return n;
}

Node node_full() {
  Node n;
  n.id = kIdA;
  n.ntype = "Person";
  n.summary = "Ada, a mathematician";
  // In "nested", the keys "b" and "aa" tell two sort orders apart: blocks order keys by length
  // first, which puts "b" first, while plain alphabetical order would put "aa" first.
  n.props = {
      {"name", Value("Ada")},
      {"born", Value::integer(1815)},
      {"height", Value(1.65)},
      {"alive", Value(false)},
      {"none", Value()},
      {"tags", Value(ValueList{Value("math"), Value::integer(1)})},
      {"nested", Value(ValueMap{{"b", Value::integer(1)}, {"aa", Value(kCid1)}})},
      {"blob", Value(Bytes{0x00, 0x01})},
  };
  n.content = Bytes{'f', 'u', 'l', 'l', ' ', 't', 'e', 'x', 't'};
  // The indices run from ones that fit in the CBOR head byte (1, 5) to the largest 32-bit value.
  // 0.1f and 1.0f / 3 have no exact binary form, so the bytes show whether the float itself was
  // widened to a double.
  n.sparse_embed =
      SparseEmbedding{{1, 5, 70000, UINT32_MAX}, {0.1f, -2.5f, 1.0f / 3, 0.0f}, "bm25"};
  n.context_sentence = "Ada wrote the first program.";
  // Unknown keys are sorted in among the known ones: "nb" belongs between "id" and "_kind", and
  // the run of z's after "context_sentence".
  n.extra = {{"nb", Value(true)},
             {"zzzzzzzzzzzzzzzzz", Value(ValueList{Value::integer(1), Value::integer(2)})}};
  return n;
}

Edge edge() {
  Edge e;
  e.id = kIdC;
  e.etype = "knows";
  e.src = kIdA;
  e.dst = kIdB;
  e.props = {{"since", Value::integer(1833)}};
  e.extra = {{"weight", Value(0.5)}};
  return e;
}

Commit commit_minimal() {
  return new_commit(kIdB, kCid1, kCid2, kCid3, "agent", 1700000000000000, "first");
}

Commit commit_full() {
  // UINT64_MAX does not fit a signed 64-bit integer, so the time must stay unsigned on the way out
  // and back.
  Commit c = new_commit(kIdB, kCid1, kCid2, kCid3, "agent", UINT64_MAX, "all fields");
  c.parents = {kCid2, kCid1};
  c.delta = kCid3;
  c.indexes = kCid2;
  c.embeddings = kCid1;
  c.agent_id = "a-1";
  c.task_id = "t-9";
  Bytes sig(64);
  // Each byte equals its index, so a byte that is lost, repeated or moved shows up in the
  // comparison.
  for (int i = 0; i < 64; ++i) sig[i] = static_cast<uint8_t>(i);
  c.signature = Signature{"ed25519", Bytes(32, 0), sig};
  c.extra = {{"x_future", Value(ValueMap{{"k", Value(ValueList{Value()})}})}};
  return c;
}

Operation operation_minimal() {
  return new_operation(kCid1, "agent", 0, "commit: first");
}

Operation operation_full() {
  Operation op = new_operation(kCid1, "agent", 1700000000000001, "merge");
  op.parents = {kCid2, kCid3};
  // A std::map walks "aa" before "b", but the block needs the shorter "b" first, so the encoder
  // cannot simply write the keys in iteration order.
  op.predecessors = std::map<std::string, std::vector<Id16>>{
      {"b", {kIdA.bytes()}}, {"aa", {kIdB.bytes(), kIdC.bytes()}}, {"", {}}};
  op.agent_id = "a-1";
  op.task_id = "t-9";
  op.host = "box";
  op.signature = Signature{"x", {}, {'s'}};
  op.extra = {{"zz", Value("kept")}};
  return op;
}

Operation operation_empty_predecessors() {
  Operation op = new_operation(kCid1, "agent", 5, "d");
  op.parents = {kCid2};
  // Sets the optional to an empty map, which is not the same as leaving it unset: the key is then
  // written with an empty map as its value.
  op.predecessors.emplace();
  return op;
}

View view_full() {
  View v;
  v.heads = {kCid1, kCid2};
  v.refs = {{"refs/heads/main", RefTarget::normal(kCid1)},
            {"refs/x", RefTarget::conflicted({kCid2, kCid3}, {})}};
  v.remote_refs = {{"origin", {{"refs/heads/main", RefTarget::normal(kCid3)}}}, {"b", {}}};
  v.wc_commit = kCid3;
  // The map key repeats the id inside the tombstone. A block holds tombstones as a plain list, so
  // the two must agree for the decoded view to equal this one.
  v.tombstones[kIdA] = Tombstone{kIdA, "merged", 7, {}};
  v.tombstones[kIdB] = Tombstone{kIdB, "obsolete", UINT64_MAX, {{"by", Value("gc")}}};
  v.extra = {{"unknown", Value::integer(1)}};
  return v;
}

EmbeddingBucket embedding_bucket() {
  EmbeddingBucket b;
  // Each vector has dimension times element size bytes, for example 2 x 1 for kI8 and 1 x 8 for
  // kF64. The entry "m0" holds an embedding named "m0-v2", so the two names must be kept apart.
  b.entries = {
      {"m1", f32_embedding("m1", std::vector<float>{0.5f, -1.0f, 2.0f})},
      {"m0", {"m0-v2", DType::kI8, 2, {0x7f, 0x80}}},
      {"h", {"h", DType::kF16, 1, {0x00, 0x3c}}},
      {"d", {"d", DType::kF64, 1, {0, 0, 0, 0, 0, 0, 0xd0, 0x3f}}},
  };
  b.extra = {{"zz", Value(Bytes{})}};
  return b;
}

// Encodes, decodes and compares one object type against a fixture entry.
struct Codec {
  std::function<Result<Block>()> encode;
  // Decodes the bytes and reports whether the result equals the built object.
  std::function<Result<bool>(ByteView)> decode_equals;
};

// Hides T behind the two std::functions so that all object types fit in one map. The lambdas own
// copies of the object, as the argument is gone once this returns.
template <class T>
Codec codec(T object, Result<Block> (*enc)(const T&), Result<T> (*dec)(ByteView)) {
  // TAVO_TRY hands a decode failure on as the error of the Result, so false means only that the
  // bytes decoded to a different object.
  return {[object, enc] { return enc(object); },
          [object, dec](ByteView b) -> Result<bool> { return TAVO_TRY(dec(b)) == object; }};
}

// The names must match the first column of the fixture, and a new case needs a fixture row as
// well, since the test compares the two counts.
std::map<std::string, Codec> model_cases() {
  return {
      {"node_minimal", codec(node_minimal(), encode_node, decode_node)},
      {"node_full", codec(node_full(), encode_node, decode_node)},
      {"edge", codec(edge(), encode_edge, decode_edge)},
      {"commit_minimal", codec(commit_minimal(), encode_commit, decode_commit)},
      {"commit_full", codec(commit_full(), encode_commit, decode_commit)},
      {"operation_minimal", codec(operation_minimal(), encode_operation, decode_operation)},
      {"operation_full", codec(operation_full(), encode_operation, decode_operation)},
      {"operation_empty_predecessors",
       codec(operation_empty_predecessors(), encode_operation, decode_operation)},
      {"view_minimal", codec(View{}, encode_view, decode_view)},
      {"view_full", codec(view_full(), encode_view, decode_view)},
      {"embedding_bucket",
       codec(embedding_bucket(), encode_embedding_bucket, decode_embedding_bucket)},
  };
}

TEST(ModelReferee, BlocksMatchTheReferenceEncoding) {
  auto rows = testing::read_fixture("model_blocks.txt");
  auto cases = model_cases();
  ASSERT_EQ(rows.size(), cases.size());
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 3u);
    SCOPED_TRACE(row[0]);
    ASSERT_TRUE(cases.contains(row[0]));
    const Codec& c = cases.at(row[0]);
    // The decoder gets the reference bytes rather than the output of encode, so a mistake shared
    // by encoder and decoder cannot cancel out.
    Bytes expected = from_hex(row[1]);

    auto block = c.encode();
    ASSERT_TRUE(block.has_value()) << block.error().message();
    EXPECT_EQ(to_hex(block->bytes), row[1]);
    EXPECT_EQ(block->cid.to_string(), row[2]);

    auto same = c.decode_equals(expected);
    ASSERT_TRUE(same.has_value()) << same.error().message();
    EXPECT_TRUE(*same);
  }
}

}  // namespace
}  // namespace tavo
