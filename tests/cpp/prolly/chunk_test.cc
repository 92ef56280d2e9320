/*
 * Pins the byte format of tree chunks and the errors for malformed ones. Fixture rows give the
 * expected bytes and CID for known entries, and the tests encode, decode and encode again to show
 * that nothing is lost or reordered on the way. Rejected inputs are written field by field through
 * chunk_map, which lets a test leave out, repeat or mistype a field, and their messages are
 * compared word for word. The last test covers route, which picks the child of an internal chunk
 * for a key.
 */
#include "tavo/prolly/chunk.h"

#include <gtest/gtest.h>

#include <map>

#include "prolly_test_util.h"
#include "tavo/base/cbor.h"

namespace tavo {
namespace {

using test::fixture_key;
using test::fixture_value;

// Each row holds a name, the chunk's bytes in hex and its CID string. A row with fewer fields
// makes at() throw, and a repeated name keeps the last row.
std::map<std::string, std::pair<Bytes, std::string>> fixture_chunks() {
  std::map<std::string, std::pair<Bytes, std::string>> out;
  for (const auto& row : test::fixture_lines("chunks.txt")) {
    out[row.at(0)] = {test::from_hex(row.at(1)), row.at(2)};
  }
  return out;
}

// The fixtures were encoded by an independent DAG-CBOR implementation.
TEST(ChunkCodec, EncodingMatchesFixtures) {
  auto fixtures = fixture_chunks();
  // An unreadable fixture file comes back as no rows, so the count is checked first. The fourth
  // row, leaf_with_extra, is left to the decode test.
  ASSERT_EQ(fixtures.size(), 4u);

  std::vector<TreeEntry> entries;
  for (uint32_t i = 0; i < 3; ++i) entries.emplace_back(fixture_key(i), fixture_value(i));
  // Fixture keys are hash prefixes, so index order is not key order and the leaf's entries need
  // sorting.
  std::sort(entries.begin(), entries.end());
  std::vector<TreeEntry> refs;
  // These stay in index order: the decode test expects key 11 at position 1 and value 12 at
  // position 2.
  for (uint32_t i = 10; i < 13; ++i) refs.emplace_back(fixture_key(i), fixture_value(i));

  const std::pair<const char*, Block> cases[] = {
      {"empty_leaf", encode_leaf({})},
      {"leaf3", encode_leaf(entries)},
      {"internal3", encode_internal(refs)},
  };
  for (const auto& [name, block] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(block.bytes, fixtures[name].first);
    EXPECT_EQ(block.cid.to_string(), fixtures[name].second);
  }
}

// Encoded chunks are kept as they are (in memory stores and caches), so their
// buffers must not carry a regrowth's slack.
TEST(ChunkCodec, EncodedChunksFitTheirReservation) {
  // The counts sit on both sides of the points where a CBOR array header grows: up to 23 fits in
  // the first byte, 24 to 255 takes one more byte, and 256 takes two. A size estimate that is
  // wrong for one header width shows up here.
  for (uint32_t n : {0u, 1u, 23u, 24u, 70u, 255u, 256u, 1000u}) {
    SCOPED_TRACE(n);
    std::vector<TreeEntry> entries;
    for (uint32_t i = 0; i < n; ++i) entries.emplace_back(fixture_key(i), fixture_value(i));
    std::sort(entries.begin(), entries.end());
    for (const Block& block : {encode_leaf(entries), encode_internal(entries)}) {
      // The allowed slack is a sixteenth of the size plus 64 bytes. A block of 1600 bytes may have
      // a capacity of up to 1764, far less than a buffer that has just doubled.
      EXPECT_LE(block.bytes.capacity(), block.bytes.size() + block.bytes.size() / 16 + 64);
    }
  }
}

TEST(ChunkCodec, DecodeRoundTripsEveryFixtureByteForByte) {
  for (const auto& [name, fixture] : fixture_chunks()) {
    SCOPED_TRACE(name);
    Result<Chunk> chunk = decode_chunk(fixture.first);
    ASSERT_TRUE(chunk) << chunk.error().message();
    Result<Block> again = encode_chunk(*chunk);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->bytes, fixture.first);
    EXPECT_EQ(again->cid.to_string(), fixture.second);
  }
  Chunk internal = *decode_chunk(fixture_chunks()["internal3"].first);
  EXPECT_FALSE(internal.leaf);
  ASSERT_EQ(internal.items.size(), 3u);
  // An internal chunk stores one boundary fewer than it has children, so the first child's key
  // (key 10 when encoding) is not in the bytes and decodes as the default key.
  EXPECT_EQ(internal.items[0].first, ProllyKey());
  EXPECT_EQ(internal.items[1].first, fixture_key(11));
  EXPECT_EQ(internal.items[2].second, fixture_value(12));

  Chunk extra = *decode_chunk(fixture_chunks()["leaf_with_extra"].first);
  EXPECT_TRUE(extra.leaf);
  EXPECT_TRUE(extra.items.empty());
  // Fields the codec does not know are kept in extra, which is what lets the loop above get the
  // same bytes and CID back for this fixture.
  EXPECT_EQ(extra.extra.size(), 2u);
}

TEST(ChunkCodec, PreservedFieldsFallIntoCanonicalPlaces) {
  Chunk chunk;
  chunk.leaf = false;
  chunk.items = {{ProllyKey(), fixture_value(1)}, {fixture_key(2), fixture_value(2)}};
  chunk.extra["zz"] = Value::integer(7);  // between "leaf" and "_kind" by length
  chunk.extra["more_than_ten"] = Value("x");
  Result<Block> block = encode_chunk(chunk);
  ASSERT_TRUE(block);
  Result<Value> generic = decode_value(block->bytes);
  ASSERT_TRUE(generic);
  Result<Chunk> back = decode_chunk(block->bytes);
  ASSERT_TRUE(back);
  // This holds only because the first key was the default one; another key there would be dropped
  // by the encoding.
  EXPECT_EQ(back->items, chunk.items);
  EXPECT_EQ(back->extra.size(), 2u);
  EXPECT_EQ(encode_chunk(*back)->bytes, block->bytes);
  // Keys in canonical order: shorter first, then bytewise.
  CborReader r(block->bytes);
  // Four fields of an internal chunk (_kind, leaf, boundaries, children) plus the two preserved
  // ones.
  ASSERT_EQ(*r.map_header(), 6u);
  std::vector<std::string> keys;
  for (int i = 0; i < 6; ++i) {
    keys.emplace_back(*r.text());
    // Skips the field's value, whatever its type, so that the next read starts at a key.
    ASSERT_TRUE(r.skip());
  }
  // The lengths are 2, 4, 5, 8, 10 and 13, so preserved fields land before and after the known
  // ones instead of being appended as a group.
  EXPECT_EQ(keys, (std::vector<std::string>{"zz", "leaf", "_kind", "children", "boundaries",
                                            "more_than_ten"}));
}

TEST(ChunkCodec, LinksOfEveryCidFormRoundTrip) {
  Bytes digest(32, 0xab);
  // The forms differ in length: the raw BLAKE3 link takes 36 bytes, the digest cut to 20 bytes
  // gives 24, and version 0, which has no version or codec prefix, takes 34. A codec that assumes
  // one fixed link size fails on this list.
  const Cid cids[] = {
      fixture_value(1),
      Cid(1, Cid::kRaw, Cid::kBlake3, digest),
      Cid(1, Cid::kDagCbor, Cid::kSha256, ByteView(digest).first(20)),
      Cid(0, Cid::kDagPb, Cid::kSha256, digest),
  };
  std::vector<TreeEntry> items;
  for (uint8_t i = 0; i < 4; ++i) items.emplace_back(test::filled_key(i), cids[i]);
  for (bool leaf : {true, false}) {
    Block b = leaf ? encode_leaf(items) : encode_internal(items);
    Result<Chunk> back = decode_chunk(b.bytes);
    ASSERT_TRUE(back) << back.error().message();
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(back->items[i].second, cids[i]);
    // The generic decoder reads the same links.
    std::vector<Cid> generic;
    Value value = *decode_value(b.bytes);
    for (const auto& e : *value.get_if<ValueMap>()) {
      if (e.first == "children") {
        for (const Value& v : *e.second.get_if<ValueList>()) generic.push_back(*v.get_if<Cid>());
      }
      if (e.first == "entries") {
        for (const Value& v : *e.second.get_if<ValueList>()) {
          // A leaf entry is a two-item list of key and link, so the link is at index 1; an
          // internal chunk lists its links directly under "children".
          generic.push_back(*(*v.get_if<ValueList>())[1].get_if<Cid>());
        }
      }
    }
    EXPECT_EQ(generic, std::vector<Cid>(std::begin(cids), std::end(cids)));
  }
}

// Builds a chunk map from (key, CBOR writer) pairs in the given order.
Bytes chunk_map(const std::vector<std::pair<std::string, std::function<void(CborWriter&)>>>& kv,
                bool trailing = false) {
  Bytes out;
  CborWriter w(out);
  // The header counts the pairs as given, and nothing below sorts or merges them, so a repeated
  // field really appears twice in the bytes.
  w.map_header(kv.size());
  for (const auto& [k, write] : kv) {
    w.text(k);
    write(w);
  }
  // A zero byte is a complete CBOR integer, so it is a second item after a map that is itself well
  // formed.
  if (trailing) out.push_back(0x00);
  return out;
}

TEST(ChunkCodec, DecodeFailuresInValidationOrder) {
  // Each helper returns a writer that chunk_map calls later, so the inner lambdas capture by
  // value; the helper's parameters are gone by then.
  auto kind = [](const char* k) { return [k](CborWriter& w) { w.text(k); }; };
  auto boolean = [](bool b) { return [b](CborWriter& w) { w.boolean(b); }; };
  auto links = [](int n) {
    return [n](CborWriter& w) {
      w.array_header(n);
      for (int i = 0; i < n; ++i) w.link(fixture_value(i));
    };
  };
  auto keys = [](int n) {
    return [n](CborWriter& w) {
      w.array_header(n);
      for (int i = 0; i < n; ++i) w.bytes(fixture_key(i).bytes());
    };
  };
  auto entries = [](int n) {
    return [n](CborWriter& w) {
      w.array_header(n);
      for (int i = 0; i < n; ++i) {
        w.array_header(2);
        w.bytes(fixture_key(i).bytes());
        w.link(fixture_value(i));
      }
    };
  };
  auto msg = [](const char* m) { return "codec: decode: " + msg_diagnostic(m); };

  // Some inputs break several rules, and the expected message fixes which check comes first. The
  // duplicate field case has no entries either, yet the duplicate is reported. The internal chunk
  // that carries entries but no boundaries is reported for the missing boundaries. Changing the
  // order of checks in the decoder changes these messages.
  const struct {
    const char* name;
    Bytes bytes;
    std::string message;
  } cases[] = {
      {"wrong kind",
       chunk_map({{"_kind", kind("node")}, {"leaf", boolean(true)}, {"entries", entries(0)}}),
       msg("expected _kind='tree', got 'node'")},
      {"missing leaf", chunk_map({{"_kind", kind("tree")}, {"entries", entries(0)}}),
       msg("missing field `leaf`")},
      {"missing kind", chunk_map({{"leaf", boolean(true)}, {"entries", entries(0)}}),
       msg("missing field `_kind`")},
      {"duplicate field",
       chunk_map({{"_kind", kind("tree")}, {"leaf", boolean(true)}, {"leaf", boolean(true)}}),
       msg("duplicate field `leaf`")},
      {"trailing data",
       chunk_map({{"_kind", kind("tree")}, {"leaf", boolean(true)}, {"entries", entries(1)}}, true),
       "codec: decode: TrailingData"},
      {"leaf without entries", chunk_map({{"_kind", kind("tree")}, {"leaf", boolean(true)}}),
       msg("leaf chunk missing 'entries'")},
      {"leaf with children",
       chunk_map({{"_kind", kind("tree")},
                  {"leaf", boolean(true)},
                  {"entries", entries(1)},
                  {"children", links(1)}}),
       msg("leaf chunk must not carry 'boundaries' or 'children'")},
      {"leaf with boundaries",
       chunk_map({{"_kind", kind("tree")},
                  {"leaf", boolean(true)},
                  {"entries", entries(1)},
                  {"boundaries", keys(0)}}),
       msg("leaf chunk must not carry 'boundaries' or 'children'")},
      {"internal without boundaries or children",
       chunk_map({{"_kind", kind("tree")}, {"leaf", boolean(false)}, {"entries", entries(1)}}),
       msg("internal chunk missing 'boundaries'")},
      {"internal without children",
       chunk_map({{"_kind", kind("tree")}, {"leaf", boolean(false)}, {"boundaries", keys(1)}}),
       msg("internal chunk missing 'children'")},
      {"internal with entries",
       chunk_map({{"_kind", kind("tree")},
                  {"leaf", boolean(false)},
                  {"boundaries", keys(1)},
                  {"children", links(2)},
                  {"entries", entries(1)}}),
       msg("internal chunk must not carry 'entries'")},
      {"boundaries as many as children",
       chunk_map({{"_kind", kind("tree")},
                  {"leaf", boolean(false)},
                  {"children", links(2)},
                  {"boundaries", keys(2)}}),
       msg("internal chunk: boundaries.len()=2 must equal children.len()-1 (2-1)")},
      {"internal without any child",
       chunk_map({{"_kind", kind("tree")},
                  {"leaf", boolean(false)},
                  {"children", links(0)},
                  {"boundaries", keys(0)}}),
       msg("internal chunk: boundaries.len()=0 must equal children.len()-1 (0-1)")},
      {"short key",
       chunk_map({{"_kind", kind("tree")},
                  {"leaf", boolean(false)},
                  {"children", links(1)},
                  {"boundaries",
                   [](CborWriter& w) {
                     // One boundary for one child is also a wrong count, but the key's length is
                     // reported, so keys are checked while they are read, before the counts are
                     // compared.
                     w.array_header(1);
                     w.bytes(Bytes(15, 1));
                   }}}),
       "codec: decode: RequireLength { name: \"ProllyKey\", expect: 16, value: 15 }"},
      {"entry of three items",
       chunk_map({{"_kind", kind("tree")},
                  {"leaf", boolean(true)},
                  {"entries",
                   [](CborWriter& w) {
                     // The inner list announces three items and none follow. The expected error is
                     // about the length, so the header must be rejected before any item is read.
                     w.array_header(1);
                     w.array_header(3);
                   }}}),
       "codec: decode: RequireLength { name: \"entry\", expect: 2, value: 3 }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Chunk> r = decode_chunk(c.bytes);
    // Stops the whole test at the first input that decodes, since error() below needs a failed
    // result.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// A null field gives the same error as a field left out, not a type error, although "entries" is
// present in the map.
TEST(ChunkCodec, ExplicitNullReadsAsAbsent) {
  Bytes bytes = chunk_map({{"_kind", [](CborWriter& w) { w.text("tree"); }},
                           {"leaf", [](CborWriter& w) { w.boolean(true); }},
                           {"entries", [](CborWriter& w) { w.null(); }}});
  EXPECT_EQ(decode_chunk(bytes).error().message(),
            "codec: decode: " + msg_diagnostic("leaf chunk missing 'entries'"));
}

TEST(ChunkCodec, RouteSendsBoundaryKeysRight) {
  Chunk c;
  c.leaf = false;
  c.items = {{ProllyKey(), fixture_value(0)},
             {test::filled_key(0x20), fixture_value(1)},
             {test::filled_key(0x40), fixture_value(2)}};
  // A boundary is the first key of the child to its right: 0x1f goes to child 0, 0x20 itself to
  // child 1. Keys above the last boundary, such as 0xff, stay in the last child.
  const std::pair<uint8_t, size_t> cases[] = {{0x00, 0}, {0x1f, 0}, {0x20, 1},
                                              {0x21, 1}, {0x40, 2}, {0xff, 2}};
  // The byte is cast to int because a uint8_t would print as a character.
  for (auto [byte, child] : cases) EXPECT_EQ(route(c, test::filled_key(byte)), child) << int(byte);
}

}  // namespace
}  // namespace tavo
