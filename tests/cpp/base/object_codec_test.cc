// The shared block conventions, through a small object type of the test's own.
#include "tavo/base/object_codec.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testing/fixtures.h"

namespace tavo {
namespace {

using testing::from_hex;
using testing::to_hex;

// A "thing": required `name` (text) and `size` (u32), optional `note` (text).
struct Thing {
  std::string name;
  uint32_t size = 0;
  std::optional<std::string> note;
  // Receives the keys the decoder does not know, so that encoding can write them back.
  ValueMap extra;
};

// The position in this array is the field number handed to the decode callback: 0 is `name`, 1 is
// `size`, 2 is `note`. Reordering it means changing the switch below too. The flag marks a
// required field.
constexpr FieldSpec kThingFields[] = {{"name", true}, {"size", true}, {"note", false}};

Result<Bytes> encode_thing(const Thing& t) {
  // The calls need not follow canonical order, since the builder sorts the keys when it writes
  // them. This is why extras can be added last and still come out ahead of `name`.
  MapBuilder m = object_builder("thing");
  m.field("name").text(t.name);
  m.field("size").uint(t.size);
  if (t.note) m.field("note").text(*t.note);
  TAVO_TRY(m.fields(t.extra));
  return m.finish();
}

Result<Thing> decode_thing(ByteView bytes) {
  Thing t;
  // Key matching, duplicates, required fields and the kind are handled by decode_object. The
  // callback only reads the value of the field it is given, and an error it returns ends the
  // decoding.
  TAVO_TRY(decode_object(bytes, kThingFields, "thing", &t.extra,
                         [&](size_t field, CborReader& r) -> Result<void> {
                           switch (field) {
                             case 0:
                               t.name = TAVO_TRY(r.text());
                               break;
                             case 1:
                               t.size = TAVO_TRY(r.u32());
                               break;
                             default:
                               t.note = std::string(TAVO_TRY(r.text()));
                           }
                           return {};
                         }));
  return t;
}

// Builds a map from (key, encoded value hex) pairs in the given order.
Bytes raw_map(std::initializer_list<std::pair<std::string, std::string>> entries) {
  // Writes the pairs exactly as given, without sorting them or looking for duplicates, so tests
  // can build blocks that the object encoder would not produce.
  Bytes out;
  CborWriter w(out);
  w.map_header(entries.size());
  for (const auto& [k, hex] : entries) {
    w.text(k);
    // The value is copied in already encoded, which allows a wrong type or an out-of-range number.
    w.raw(from_hex(hex));
  }
  return out;
}

std::string decode_error(const Bytes& b) {
  auto r = decode_thing(b);
  // An unexpected success becomes a text of its own, so it shows up as a failed comparison with
  // the expected message.
  return r.has_value() ? "(decoded)" : r.error().message();
}

TEST(ObjectCodec, AbsentOptionalFieldsAreOmitted) {
  Bytes b = encode_thing({"x", 3, std::nullopt, {}}).value();
  auto v = decode_value(b).value();
  const auto& m = *v.get_if<ValueMap>();
  // The three keys are `name`, `size` and `_kind`.
  EXPECT_EQ(m.size(), 3u);
  EXPECT_FALSE(m.contains("note"));
  auto t = decode_thing(b).value();
  EXPECT_FALSE(t.note.has_value());
}

TEST(ObjectCodec, UnknownKeysSurviveARoundTripByteForByte) {
  // In canonical order: "nb" before every known key, "nota" between the known
  // "name" and "size", "zzzzzz" after "_kind".
  Bytes block = raw_map({
      {"nb", "f5"},
      {"name", "6178"},
      {"nota", "a1617a82f6fb3ff8000000000000"},
      {"size", "03"},
      {"_kind", "657468696e67"},
      {"zzzzzz",
       "d82a58250001711220e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  });
  auto t = decode_thing(block);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  // Only "nb", "nota" and "zzzzzz" are kept. `_kind` is not listed in the field table either, but
  // it is handled separately and must not land here, or encoding would have it twice.
  EXPECT_EQ(t->extra.size(), 3u);
  EXPECT_EQ(to_hex(encode_thing(*t).value()), to_hex(block));
}

TEST(ObjectCodec, ExtraInsertionOrderDoesNotChangeTheBytes) {
  Thing a{"x", 1, "n", {}}, b{"x", 1, "n", {}};
  a.extra.emplace("k2", Value::integer(2));
  a.extra.emplace("k1", Value::integer(1));
  b.extra.emplace("k1", Value::integer(1));
  b.extra.emplace("k2", Value::integer(2));
  // A CID is derived from the block's bytes, so equal CIDs show that both insertion orders gave
  // the same encoding.
  EXPECT_EQ(Cid::mint(encode_thing(a).value()), Cid::mint(encode_thing(b).value()));
}

TEST(ObjectCodec, DecodeFailuresInTheirOrder) {
  const std::string kind = "657468696e67";  // "thing"
  struct Case {
    Bytes block;
    std::string message;
  };
  // Most rows break one rule. The oversized `size` is 2^32, one more than a u32 can hold. Mismatch
  // messages give the offending byte in decimal, so 0x80 appears as 128 and 0xf6 as 246, next to
  // the CBOR major type that was expected: 0 for an unsigned integer, 3 for text, 5 for a map. A
  // repeated known key is named in its error, while a repeated unknown key gets a general message.
  const Case cases[] = {
      {raw_map({{"_kind", kind}, {"size", "01"}}), "codec: decode: Msg(\"missing field `name`\")"},
      {raw_map({{"name", "6178"}, {"size", "01"}}),
       "codec: decode: Msg(\"missing field `_kind`\")"},
      {raw_map({{"_kind", "6465646765"}, {"name", "6178"}, {"size", "01"}}),
       "codec: decode: Msg(\"expected _kind='thing', got 'edge'\")"},
      // A missing field is reported before a wrong kind.
      {raw_map({{"_kind", "6465646765"}, {"size", "01"}}),
       "codec: decode: Msg(\"missing field `name`\")"},
      {raw_map({{"_kind", kind}, {"name", "6178"}, {"name", "6179"}, {"size", "01"}}),
       "codec: decode: Msg(\"duplicate field `name`\")"},
      {raw_map({{"_kind", kind}, {"_kind", kind}, {"name", "6178"}, {"size", "01"}}),
       "codec: decode: Msg(\"duplicate field `_kind`\")"},
      {raw_map({{"_kind", kind}, {"name", "6178"}, {"size", "01"}, {"u", "01"}, {"u", "02"}}),
       "codec: decode: Msg(\"Duplicate map key\")"},
      {raw_map({{"_kind", kind}, {"name", "6178"}, {"size", "1b0000000100000000"}}),
       "codec: decode: CastOverflow(out of range integral type conversion attempted)"},
      {raw_map({{"_kind", kind}, {"name", "01"}, {"size", "01"}}),
       "codec: decode: Mismatch { expect_major: 3, byte: 1 }"},
      {raw_map({{"_kind", "01"}, {"name", "6178"}, {"size", "01"}}),
       "codec: decode: Mismatch { expect_major: 3, byte: 1 }"},
      {from_hex("80"), "codec: decode: Mismatch { expect_major: 5, byte: 128 }"},
      {raw_map({{"_kind", kind}, {"name", "6178"}, {"size", "f6"}}),
       "codec: decode: Mismatch { expect_major: 0, byte: 246 }"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_error(c.block), c.message) << to_hex(c.block);

  // Starts from a valid block, so the appended byte is the only reason for the failure.
  Bytes good = encode_thing({"x", 1, std::nullopt, {}}).value();
  good.push_back(0x00);
  EXPECT_EQ(decode_error(good), "codec: decode: TrailingData");
}

TEST(ObjectCodec, NullOptionalFieldReadsAsAbsent) {
  // The value f6 is CBOR null. The callback would try to read it as text and fail, so
  // decode_object has to deal with null before calling it. This applies to optional fields only: a
  // null `size` is a mismatch in the test above.
  Bytes b = raw_map({{"_kind", "657468696e67"}, {"name", "6178"}, {"size", "01"}, {"note", "f6"}});
  auto t = decode_thing(b);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_FALSE(t->note.has_value());
  // A null does not make room for the same key a second time.
  Bytes twice = raw_map({{"_kind", "657468696e67"},
                         {"name", "6178"},
                         {"note", "f6"},
                         {"note", "6179"},
                         {"size", "01"}});
  // The first `note` was null and left the field unset, so duplicates must be tracked by the keys
  // seen and not by whether a value is present.
  EXPECT_EQ(decode_error(twice), "codec: decode: Msg(\"duplicate field `note`\")");
}

}  // namespace
}  // namespace tavo
