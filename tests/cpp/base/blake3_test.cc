#include "tavo/base/blake3.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "testing/fixtures.h"

namespace tavo {
namespace {

using testing::from_hex;
using testing::to_hex;

constexpr char kKeyText[] = "whats the Elvish word for friend";

Blake3Key vector_key() {
  Blake3Key key;
  std::memcpy(key.data(), kKeyText, key.size());
  return key;
}

Bytes vector_input(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i % 251);
  return b;
}

std::string xof_hex(const Blake3& h, size_t len) {
  Bytes out(len);
  h.finalize_xof(out);
  return to_hex(out);
}

TEST(Blake3, WellKnownDigests) {
  EXPECT_EQ(to_hex(blake3({})), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(to_hex(blake3(as_bytes("abc"))),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  EXPECT_EQ(to_hex(blake3_keyed(vector_key(), {})),
            "92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26");
}

// Every input length of the published vectors, in both modes, with the full
// 131-byte extended output; the expected values come from the reference package.
TEST(Blake3, PublishedVectorLengthsMatchReference) {
  auto rows = testing::read_fixture("blake3_vectors.txt");
  ASSERT_EQ(rows.size(), 35u);
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 3u);
    size_t n = std::stoul(row[0]);
    Bytes input = vector_input(n);
    SCOPED_TRACE("input_len " + row[0]);

    Blake3 plain;
    plain.update(input);
    EXPECT_EQ(xof_hex(plain, 131), row[1]);
    EXPECT_EQ(to_hex(blake3(input)), row[1].substr(0, 64));

    Blake3 keyed(vector_key());
    keyed.update(input);
    EXPECT_EQ(xof_hex(keyed, 131), row[2]);
    EXPECT_EQ(to_hex(blake3_keyed(vector_key(), input)), row[2].substr(0, 64));
  }
}

// Feeding the input in pieces that straddle block and chunk boundaries must
// give the one-shot digest.
TEST(Blake3, IncrementalUpdatesMatchOneShot) {
  Bytes input = vector_input(8193);
  const std::string whole = to_hex(blake3(input));
  for (size_t piece : {1u, 7u, 63u, 64u, 65u, 1000u, 1024u, 1025u, 4096u}) {
    Blake3 h;
    for (size_t pos = 0; pos < input.size(); pos += piece) {
      h.update(ByteView(input).subspan(pos, std::min(piece, input.size() - pos)));
    }
    EXPECT_EQ(to_hex(h.finalize()), whole) << "piece " << piece;
  }
}

TEST(Blake3, FinalizeDoesNotConsumeTheHasher) {
  Blake3 h;
  h.update(as_bytes("ab"));
  EXPECT_EQ(h.finalize(), blake3(as_bytes("ab")));
  h.update(as_bytes("c"));
  EXPECT_EQ(h.finalize(), blake3(as_bytes("abc")));
  // Extended output begins with the 32-byte digest.
  EXPECT_EQ(xof_hex(h, 40).substr(0, 64), to_hex(blake3(as_bytes("abc"))));
}

// Side by side, each 64-byte message gets the first 8 bytes of its own
// digest: batches shorter than, equal to and longer than one group of lanes.
TEST(Blake3, KeyedPrefixesOfManyMessagesMatchOneAtATime) {
  std::vector<std::array<uint8_t, 64>> inputs(19);
  for (size_t i = 0; i < inputs.size(); ++i) {
    for (size_t b = 0; b < 64; ++b) inputs[i][b] = static_cast<uint8_t>(i * 64 + b * 7);
  }
  for (size_t n : {0u, 1u, 7u, 8u, 9u, 19u}) {
    std::vector<uint64_t> out(n);
    blake3_keyed_64_prefixes(vector_key(), std::span(inputs).first(n), out);
    for (size_t i = 0; i < n; ++i) {
      Blake3Digest d = blake3_keyed(vector_key(), inputs[i]);
      uint64_t want = 0;
      for (int b = 7; b >= 0; --b) want = want << 8 | d[b];
      EXPECT_EQ(out[i], want) << n << " " << i;
    }
  }
}

}  // namespace
}  // namespace tavo
