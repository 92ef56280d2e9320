/*
 * Checks the DAG-CBOR layer against bytes and messages spelled out in the tests: CborWriter and
 * MapBuilder on the way out, CborReader and decode_value on the way in, and the Integer and Value
 * types between them. Reader cases start from hex, and small helpers turn an outcome into a
 * string, so that an unexpected success and a wrong diagnostic both show as a plain mismatch. Many
 * messages are compared in full, so rewording a diagnostic means changing it here too.
 */
#include "tavo/base/cbor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "testing/fixtures.h"

namespace tavo {
namespace {

using testing::from_hex;
using testing::to_hex;

// The marker for a successful decode differs from any "codec: ..." message, so a case that should
// fail but decodes is reported with a readable difference.
std::string decode_error(std::string_view hex) {
  auto r = decode_value(from_hex(hex));
  if (r.has_value()) return "(decoded)";
  return r.error().message();
}

// Builds `depth` one-item containers around a single leaf byte: depth 2 with header 0x81 gives 81
// 81 01. A map level also needs its key, so 0xa1 gives a1 61 6b a1 61 6b 01.
Bytes nested(int depth, uint8_t header, uint8_t leaf_byte) {
  Bytes b;
  for (int i = 0; i < depth; ++i) {
    b.push_back(header);
    if (header == 0xa1) b.insert(b.end(), {0x61, 'k'});  // map of one entry "k"
  }
  b.push_back(leaf_byte);
  return b;
}

constexpr char kFloatMessage[] =
    "codec: encode: Msg(\"Float must be a finite number, not Infinity or NaN\")";

TEST(CborWriter, NonFiniteFloatsCannotBeEncoded) {
  for (double d :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    auto top = encode_value(Value(d));
    ASSERT_FALSE(top.has_value());
    EXPECT_EQ(top.error().message(), kFloatMessage);
    // Deep inside a container the same failure surfaces unchanged.
    ValueMap inner{{"w", Value(ValueList{Value(1.0), Value(d)})}};
    auto deep = encode_value(Value(ValueMap{{"props", Value(inner)}}));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().message(), kFloatMessage);
  }
}

TEST(CborWriter, SinglePrecisionIsWrittenAsTheExactDouble) {
  Bytes out;
  CborWriter w(out);
  ASSERT_TRUE(w.f32_as_f64(0.1f).has_value());
  // 0.100000001490116119384765625, not the double nearest to 0.1.
  EXPECT_EQ(to_hex(out), "fb3fb99999a0000000");
  out.clear();
  EXPECT_FALSE(w.f32_as_f64(std::numeric_limits<float>::infinity()).has_value());
}

TEST(MapBuilder, WritesCanonicalOrderWhateverTheInsertionOrder) {
  auto build = [](std::initializer_list<const char*> keys) {
    MapBuilder m;
    // Each key is also its own value, so an entry whose value was separated from its key by the
    // sorting would change the bytes.
    for (const char* k : keys) m.field(k).text(k);
    return m.finish().value();
  };
  Bytes a = build({"b", "aa", "a", "ab", ""});
  Bytes b = build({"", "ab", "a", "aa", "b"});
  EXPECT_EQ(a, b);
  // Length first: "" "a" "b" "aa" "ab".
  EXPECT_EQ(to_hex(a), "a560606161616161626162626161626161626162626162");
}

TEST(MapBuilder, MergesExtraEntriesAmongKnownOnes) {
  MapBuilder m;
  m.field("_kind").text("node");
  m.field("id").uint(1);
  // The entries of the map join the fields already written and are sorted with them, so "ida"
  // lands between "id" and "_kind" although it was added last.
  ASSERT_TRUE(m.fields(ValueMap{{"ida", Value::integer(2)}, {"a", Value::integer(3)}}));
  Bytes out = m.finish().value();
  // "a" < "id" < "ida" < "_kind"
  EXPECT_EQ(to_hex(out), "a4616103626964016369646102655f6b696e64646e6f6465");
}

TEST(MapBuilder, DuplicateKeyIsAnEncodeError) {
  MapBuilder m;
  m.field("id").uint(1);
  // Adding the second "id" still succeeds; the clash is only reported by finish(), once all the
  // keys are known.
  ASSERT_TRUE(m.fields(ValueMap{{"id", Value::integer(2)}}));
  auto r = m.finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(CodecErrorKind::kEncode));
  EXPECT_EQ(r.error().message(), "codec: encode: Msg(\"duplicate map key `id`\")");
}

TEST(MapBuilder, FinishIntoAWriterAppends) {
  Bytes out = {0x82};  // an array of two: the map and a null
  CborWriter w(out);
  MapBuilder m;
  m.field("x").boolean(true);
  // The map is written after the 0x82 already in the buffer, and the null that follows fills the
  // second array slot, which is why the whole decodes.
  ASSERT_TRUE(m.finish(w));
  w.null();
  EXPECT_EQ(to_hex(out), "82a16178f5f6");
  EXPECT_TRUE(decode_value(out).has_value());
}

// object_builder() hands a started builder out by value; the moved builder
// must keep writing into its own buffer.
TEST(MapBuilder, KeepsWorkingAfterAMove) {
  MapBuilder a;
  a.field("x").uint(1);
  MapBuilder b(std::move(a));
  b.field("yy").text("long enough to need a bigger buffer than the first one had");
  auto out = b.finish();
  ASSERT_TRUE(out.has_value()) << out.error().message();
  auto v = decode_value(*out);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  // Both entries must be there: the one written before the move and the one written after it.
  EXPECT_EQ(v->get_if<ValueMap>()->size(), 2u);
}

TEST(MsgDiagnostic, QuotesAndEscapesTheMessage) {
  EXPECT_EQ(msg_diagnostic("plain"), "Msg(\"plain\")");
  EXPECT_EQ(msg_diagnostic("missing field `props`"), "Msg(\"missing field `props`\")");
  EXPECT_EQ(msg_diagnostic("a\"b\\c"), "Msg(\"a\\\"b\\\\c\")");
  EXPECT_EQ(msg_diagnostic("l1\nl2\r\t"), "Msg(\"l1\\nl2\\r\\t\")");
  // The length is passed because the literal holds a zero byte, at which a plain C string would
  // end after "nul".
  EXPECT_EQ(msg_diagnostic(std::string_view("nul\0x", 5)), "Msg(\"nul\\0x\")");
  // Control characters without a short escape are written as their hex number in braces, without
  // leading zeros.
  EXPECT_EQ(msg_diagnostic("\x01\x1f\x7f"), "Msg(\"\\u{1}\\u{1f}\\u{7f}\")");
  EXPECT_EQ(msg_diagnostic("caf\xc3\xa9 '"), "Msg(\"caf\xc3\xa9 '\")");
  EXPECT_EQ(decode_msg("x").message(), "codec: decode: Msg(\"x\")");
  EXPECT_EQ(encode_msg("x").message(), "codec: encode: Msg(\"x\")");
}

// Exact texts of the reader's diagnostics, one per failure name.
TEST(CborReader, DiagnosticTexts) {
  struct Case {
    const char* hex;
    const char* message;
  };
  // The inputs are traced by their first bytes. "5a00000010ab" announces 16 bytes and holds one;
  // "a1f601" has null, byte 246, where a text key is due; "d82a6161" is tag 42 followed by text
  // instead of bytes; "6361e282" is valid for one letter and then stops inside a three-byte
  // character, hence index 1.
  const Case cases[] = {
      {"-", "codec: decode: Eof"},
      {"82", "codec: decode: Eof"},
      {"5a00000010ab", "codec: decode: ReadEof(needed 16 bytes, 1 left)"},
      {"1a0001", "codec: decode: ReadEof(needed 4 bytes, 2 left)"},
      {"9f", "codec: decode: IndefiniteSize"},
      {"0102", "codec: decode: TrailingData"},
      {"a1f601", "codec: decode: Mismatch { expect_major: 3, byte: 246 }"},
      {"c2410a", "codec: decode: TypeMismatch { name: \"CBOR tag\", byte: 194 }"},
      {"d82a6161", "codec: decode: TypeMismatch { name: \"CID\", byte: 97 }"},
      {"f0", "codec: decode: Unsupported { byte: 240 }"},
      {"f8ff", "codec: decode: Unsupported { byte: 248 }"},
      {"3f", "codec: decode: Unsupported { byte: 63 }"},
      {"61ff", "codec: decode: InvalidUtf8(invalid utf-8 sequence of 1 bytes from index 0)"},
      {"6361e282", "codec: decode: InvalidUtf8(invalid utf-8 sequence of 2 bytes from index 1)"},
      {"d82a420171",
       "codec: decode: Msg(\"invalid link: expected the multibase identity "
       "prefix 0x00\")"},
      {"d82a40",
       "codec: decode: Msg(\"invalid link: expected the multibase identity "
       "prefix 0x00\")"},
      {"a2616b01616b02", "codec: decode: Msg(\"Duplicate map key\")"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_error(c.hex), c.message) << c.hex;
  // A malformed CID inside a link names the CID reader's error.
  EXPECT_TRUE(decode_error("d82a43000271").starts_with("codec: decode: Msg(\"invalid link: cid: "))
      << decode_error("d82a43000271");
}

TEST(CborReader, TypedReadsReportTheirMismatch) {
  // The typed reads return different result types, so each is reduced to a string here, while the
  // bytes the reader looks at are still alive.
  auto read = [](std::string_view hex, auto fn) {
    Bytes b = from_hex(hex);
    CborReader r(b);
    auto res = fn(r);
    return res.has_value() ? std::string("(ok)") : res.error().message();
  };
  EXPECT_EQ(read("f6", [](CborReader& r) { return r.boolean(); }),
            "codec: decode: TypeMismatch { name: \"bool\", byte: 246 }");
  EXPECT_EQ(read("fa3fc00000", [](CborReader& r) { return r.f64(); }),
            "codec: decode: TypeMismatch { name: \"f64\", byte: 250 }");
  EXPECT_EQ(read("20", [](CborReader& r) { return r.u64(); }),
            "codec: decode: Mismatch { expect_major: 0, byte: 32 }");
  // The value is 2^32, one more than a u32 holds, so the item itself is well formed and only the
  // narrowing fails; ffffffff below is the largest that fits.
  EXPECT_EQ(read("1b0000000100000000", [](CborReader& r) { return r.u32(); }),
            "codec: decode: CastOverflow(out of range integral type conversion attempted)");
  EXPECT_EQ(read("1affffffff", [](CborReader& r) { return r.u32(); }), "(ok)");
  EXPECT_EQ(read("80", [](CborReader& r) { return r.map_header(); }),
            "codec: decode: Mismatch { expect_major: 5, byte: 128 }");
  EXPECT_EQ(read("a0", [](CborReader& r) { return r.array_header(); }),
            "codec: decode: Mismatch { expect_major: 4, byte: 160 }");
  EXPECT_EQ(read("6161", [](CborReader& r) { return r.bytes(); }),
            "codec: decode: Mismatch { expect_major: 2, byte: 97 }");
  EXPECT_EQ(read("4161", [](CborReader& r) { return r.link(); }),
            "codec: decode: Mismatch { expect_major: 6, byte: 65 }");
  // Tag 43 is a tag but not the link tag 42. The message names the head byte 0xd8, which is 216,
  // and not the tag number.
  EXPECT_EQ(read("d82b4100", [](CborReader& r) { return r.link(); }),
            "codec: decode: TypeMismatch { name: \"CBOR tag\", byte: 216 }");
}

TEST(CborReader, IdsMustHoldSixteenBytes) {
  for (size_t n : {0u, 15u, 16u, 17u}) {
    Bytes b;
    CborWriter(b).bytes(Bytes(n, 0xaa));
    CborReader r(b);
    // The name passed in is the one the message repeats, next to the length that was found.
    auto id = r.id16("id");
    if (n == 16) {
      EXPECT_TRUE(id.has_value());
      continue;
    }
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().message(),
              cat("codec: decode: RequireLength { name: \"id\", expect: 16, value: ", n, " }"));
  }
}

// The budget counts containers and not the leaf: 256 arrays or maps around an integer decode, and
// one more is refused. Both kinds are tried, since each must take part in the count.
TEST(CborReader, NestingBudgetIs256Levels) {
  for (uint8_t header : {uint8_t{0x81}, uint8_t{0xa1}}) {
    SCOPED_TRACE(header == 0x81 ? "arrays" : "maps");
    EXPECT_TRUE(decode_value(nested(256, header, 0x01)).has_value());
    EXPECT_EQ(decode_value(nested(257, header, 0x01)).error().message(),
              "codec: decode: DepthLimit");
    EXPECT_EQ(decode_value(nested(300, header, 0x01)).error().message(),
              "codec: decode: DepthLimit");
  }
  // Far deeper input is refused before it can exhaust the stack.
  EXPECT_EQ(decode_value(nested(100000, 0x81, 0x01)).error().message(),
            "codec: decode: DepthLimit");
}

// Declared lengths far beyond the input fail on the missing bytes instead of
// allocating what they claim.
TEST(CborReader, HugeDeclaredLengthsDoNotAllocate) {
  // The first four claim 2^64 - 1 items or bytes with nothing behind the head; the last two claim
  // very large counts and supply a single byte.
  for (const char* hex : {"9bffffffffffffffff", "bbffffffffffffffff", "5bffffffffffffffff",
                          "7bffffffffffffffff", "9a7fffffff01", "5b7fffffffffffffff00"}) {
    auto r = decode_value(from_hex(hex));
    ASSERT_FALSE(r.has_value()) << hex;
    // Either text may appear: a container runs out when its next item has no head byte, which is
    // Eof, while a string is short of announced bytes, which is ReadEof.
    EXPECT_TRUE(r.error().message().starts_with("codec: decode: ReadEof") ||
                r.error().message() == "codec: decode: Eof")
        << hex << ": " << r.error().message();
  }
}

TEST(CborReader, AcceptsNonCanonicalButWellFormedItems) {
  // Keys out of canonical order and integers in a longer form than needed are
  // accepted; writing the value back makes it canonical.
  auto v = decode_value(from_hex("a2616202616101"));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(to_hex(encode_value(*v).value()), "a2616101616202");
  // 1800 is zero with its value in an extra byte, although the head alone could hold it.
  auto n = decode_value(from_hex("1800"));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(to_hex(encode_value(*n).value()), "00");
}

TEST(CborReader, SkipNullConsumesOnlyNull) {
  Bytes b = from_hex("f601");
  CborReader r(b);
  EXPECT_TRUE(r.skip_null());
  // The 01 must stay unread after this refusal, which the u64 read below proves. At the end of the
  // input skip_null() is false as well, not an error.
  EXPECT_FALSE(r.skip_null());
  EXPECT_EQ(r.u64().value(), 1u);
  EXPECT_FALSE(r.skip_null());
  EXPECT_TRUE(r.expect_end().has_value());
}

// A negative Integer stands for -1 - magnitude, so {true, 0} is -1 and {true, UINT64_MAX} is
// -2^64. With magnitude 2^63 the value is one below INT64_MIN, so to_i64() has no answer.
TEST(Integer, RangeEdges) {
  EXPECT_EQ(Integer::from_i64(INT64_MIN).to_i64(), INT64_MIN);
  EXPECT_EQ(Integer::from_i64(-1), (Integer{true, 0}));
  EXPECT_EQ(Integer::from_u64(UINT64_MAX).to_i64(), std::nullopt);
  EXPECT_EQ((Integer{true, uint64_t{1} << 63}).to_i64(), std::nullopt);
  EXPECT_EQ((Integer{true, UINT64_MAX}).to_string(), "-18446744073709551616");
  EXPECT_EQ((Integer{true, 0}).to_string(), "-1");
  EXPECT_EQ(Integer::from_u64(UINT64_MAX).to_string(), "18446744073709551615");
  EXPECT_EQ((Integer{true, 5}).to_u64(), std::nullopt);
}

TEST(Value, EqualityIsByKindAndContent) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN equals NaN here, unlike with plain doubles, so that a value holding one equals its own
  // copy, also inside a list. Kinds are never mixed: 1.0 differs from the integer 1.
  EXPECT_TRUE(Value(nan) == Value(nan));
  EXPECT_TRUE(Value(0.0) == Value(-0.0));
  EXPECT_FALSE(Value(1.0) == Value::integer(1));
  EXPECT_FALSE(Value("a") == Value(Bytes{'a'}));
  EXPECT_TRUE(Value(ValueList{Value(nan)}) == Value(ValueList{Value(nan)}));
  EXPECT_FALSE(Value(ValueMap{{"a", Value()}}) == Value(ValueMap{{"b", Value()}}));
}

}  // namespace
}  // namespace tavo
