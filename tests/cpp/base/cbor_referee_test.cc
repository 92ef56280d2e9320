// Our DAG-CBOR writer and reader against encodings made by the reference
// dag-cbor package (tests/fixtures/cbor_values.txt, cbor_rejects.txt).
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "tavo/base/cbor.h"
#include "tavo/base/sha256.h"
#include "testing/fixtures.h"

namespace tavo {
namespace {

using testing::from_hex;
using testing::to_hex;

Value list(std::initializer_list<Value> xs) {
  return Value(ValueList(xs));
}
Value map(std::initializer_list<std::pair<const std::string, Value>> xs) {
  return Value(ValueMap(xs));
}
Value uint(uint64_t v) {
  return Value(Integer::from_u64(v));
}
// -1 - magnitude
Value nint(uint64_t magnitude) {
  // With the sign flag set, magnitude 0 is -1 and UINT64_MAX is -2^64, which no signed 64-bit type
  // can hold.
  return Value(Integer{true, magnitude});
}
Value bytes_of(Bytes b) {
  return Value(std::move(b));
}
// Bytes count from 0 to 250 and start over, so index 251 holds 0 again. The length 300 used below
// needs two length bytes after the CBOR head.
Value vector_input(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i % 251);
  return Value(std::move(b));
}
Cid cid_hex(std::string_view hex) {
  return Cid::from_bytes(from_hex(hex)).value();
}

// The same values as VALUE_CASES in tests/fixtures/generate.py.
std::map<std::string, Value> value_cases() {
  const Cid empty = Cid::mint({});
  const Cid abc = Cid::mint(as_bytes("abc"));
  // The bytes before the digest are 01 for the version, 71 for DAG-CBOR, 1e for BLAKE3 and 20 for
  // a length of 32.
  const Cid blake3 =
      cid_hex("01711e206437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  // A version 0 CID is a bare SHA-256 multihash: 12 is the hash, 20 the length, and neither
  // version nor codec is written.
  const Cid v0 = cid_hex("1220ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const Cid raw(1, Cid::kRaw, Cid::kSha256, sha256(as_bytes("abc")));
  // CBOR keeps a length up to 23 in the head byte, takes one more byte from 24 and two from 256,
  // so these sizes sit on either side of each step.
  const std::string x23(23, 'x'), x24(24, 'x'), x255(255, 'x'), x256(256, 'x');
  Bytes b23, b24;
  // b23 receives 0 to 22 and b24 only 23; the insert below then puts the first 23 in front, so b24
  // ends as 0 to 23.
  for (uint8_t i = 0; i < 24; ++i) (i < 23 ? b23 : b24).push_back(i);
  b24.insert(b24.begin(), b23.begin(), b23.end());

  ValueList l24;
  ValueMap m24, m40;
  for (int i = 0; i < 24; ++i) {
    l24.push_back(Value::integer(i));
    // The zero padding gives every key three characters, so here canonical order equals plain text
    // order.
    m24.emplace(cat("k", i < 10 ? "0" : "", i), Value::integer(i));
  }
  // Keys of one and two digits mix here, so the writer must put "9" before "10", which plain text
  // order would reverse.
  for (int i = 0; i < 40; ++i) m40.emplace(cat(i), Value::integer(i));
  Value deep = Value::integer(7);
  for (int i = 0; i < 40; ++i) deep = list({deep});

  return {
      {"null", Value()},
      {"true", Value(true)},
      {"false", Value(false)},
      {"uint_edges",
       list({uint(0), uint(1), uint(23), uint(24), uint(255), uint(256), uint(65535), uint(65536),
             uint(0xffffffff), uint(0x100000000), uint(uint64_t{1} << 63), uint(UINT64_MAX)})},
      {"nint_edges",
       list({nint(0), nint(23), nint(24), nint(255), nint(256), nint(65535), nint(65536),
             nint(0xffffffff), nint(0x100000000), nint(uint64_t{1} << 63), nint(UINT64_MAX)})},
      {"floats", list({Value(0.0), Value(-0.0), Value(1.0), Value(1.5), Value(-2.5), Value(0.1),
                       Value(static_cast<double>(0.1f)), Value(1e300), Value(5e-324),
                       Value(2.2250738585072014e-308), Value(1.7976931348623157e308)})},
      {"texts",
       list({Value(""), Value("a"), Value("\xc3\xa9"), Value("\xf0\x9f\x98\x80"), Value(x23),
             Value(x24), Value(x255), Value(x256), Value("quote \" and \\ and \n")})},
      {"byte_strings",
       list({bytes_of({}), bytes_of({0}), bytes_of(b23), bytes_of(b24), vector_input(300)})},
      {"links", list({Value(empty), Value(blake3), Value(v0), Value(raw)})},
      {"key_order",
       map({{"b", Value::integer(1)},
            {"aa", Value::integer(2)},
            {"a", Value::integer(3)},
            {"", Value::integer(4)},
            {"ab", Value::integer(5)},
            {"\xc3\xa9", Value::integer(6)},
            {"z", Value::integer(7)},
            {"bbb", map({{"b", list({map({{"zz", Value::integer(1)}, {"y", Value::integer(2)}})})},
                         {"aa", map({{"cc", Value()}, {"d", Value(false)}})},
                         {"a", list({})}})}})},
      {"list24", Value(l24)},
      {"map24", Value(m24)},
      {"map40", Value(m40)},
      {"empty_containers", list({list({}), map({}), list({list({})}), map({{"", map({})}})})},
      {"deep_list_40", deep},
      {"mixed", map({{"props", map({{"n", Value::integer(-7)},
                                    {"f", Value(2.0)},
                                    {"t", Value("x")},
                                    {"l", list({Value(), Value(true), Value(abc)})}})},
                     {"raw", bytes_of({0xff, 0x00})},
                     {"link", Value(abc)}})},
  };
}

TEST(CborReferee, EncodingsMatchTheReferenceByteForByte) {
  auto fixture = testing::read_named_hex("cbor_values.txt");
  auto cases = value_cases();
  // Equal counts together with the lookup by name below mean that no case on either side can go
  // missing unnoticed.
  ASSERT_EQ(fixture.size(), cases.size());
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fixture.contains(name));
    const Bytes& expected = fixture.at(name);
    auto encoded = encode_value(value);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
    EXPECT_EQ(to_hex(*encoded), to_hex(expected));

    auto decoded = decode_value(expected);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_TRUE(*decoded == value);
    // Value equality takes -0.0 for 0.0, so it is writing the value back that shows the bits
    // survived the read.
    EXPECT_EQ(to_hex(encode_value(*decoded).value()), to_hex(expected));
  }
}

// Floats keep their exact bits through a round trip, including -0.0, which
// compares equal to 0.0.
TEST(CborReferee, FloatBitsSurviveDecoding) {
  auto fixture = testing::read_named_hex("cbor_values.txt");
  auto decoded = decode_value(fixture.at("floats")).value();
  const auto& list = *decoded.get_if<ValueList>();
  // Index 1 of the floats case is -0.0, where only the sign bit tells, and index 6 is 0.1f
  // widened, so it must equal the exact single-precision value and not 0.1.
  EXPECT_TRUE(std::signbit(*list[1].get_if<double>()));
  EXPECT_EQ(*list[6].get_if<double>(), 0.100000001490116119384765625);
}

TEST(CborReferee, MalformedItemsAreRejectedWithTheirDiagnostic) {
  for (const auto& row : testing::read_fixture("cbor_rejects.txt", 2)) {
    ASSERT_EQ(row.size(), 2u);
    SCOPED_TRACE(row[0]);
    auto r = decode_value(from_hex(row[0]));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(CodecErrorKind::kDecode));
    // The second column needs only the start of the diagnostic, so details after the failure's
    // name may be left out; "Eof" still does not match "ReadEof".
    EXPECT_TRUE(r.error().message().starts_with("codec: decode: " + row[1])) << r.error().message();
  }
}

}  // namespace
}  // namespace tavo
