// Randomised mutation of valid DAG-CBOR: the reader must reject or accept
// every input cleanly (run under the sanitizers in CI), and whatever it accepts
// must write back and read again to the same value.
#include <gtest/gtest.h>

#include "tavo/base/cbor.h"
#include "tavo/base/links.h"
#include "testing/fixtures.h"
#include "testing/mutator.h"

namespace tavo {
namespace {

std::vector<Bytes> seeds() {
  std::vector<Bytes> out;
  for (auto& [name, bytes] : testing::read_named_hex("cbor_values.txt")) out.push_back(bytes);
  // Deep nesting close to the decoder's budget and the walk's cap.
  for (int depth : {63, 64, 255, 256}) {
    Bytes b(static_cast<size_t>(depth), 0x81);
    b.push_back(0x01);
    out.push_back(std::move(b));
  }
  return out;
}

void check_input(const Bytes& input) {
  auto value = decode_value(input);
  auto links = block_links(input);
  if (!value) {
    ASSERT_TRUE(value.error().is(CodecErrorKind::kDecode)) << value.error().message();
    ASSERT_FALSE(links.has_value());
    return;
  }
  if (links) {
    for (const Cid& c : *links) ASSERT_EQ(Cid::from_bytes(c.to_bytes()).value(), c);
  } else {
    ASSERT_TRUE(links.error().message().starts_with("codec: decode: walk_ipld:"))
        << links.error().message();
  }
  auto again = encode_value(*value);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  auto reread = decode_value(*again);
  ASSERT_TRUE(reread.has_value()) << reread.error().message();
  ASSERT_TRUE(*reread == *value);
  // Canonical bytes are a fixed point.
  ASSERT_EQ(encode_value(*reread).value(), *again);
}

TEST(CborFuzz, MutatedInputsNeverMisbehave) {
  std::vector<Bytes> corpus = seeds();
  const size_t n_seeds = corpus.size();
  testing::Mutator mutator(0x7a5d0c0de);
  const uint64_t iterations = testing::fuzz_iterations(300000);
  for (uint64_t i = 0; i < iterations; ++i) {
    const Bytes& base = corpus[mutator.below(corpus.size())];
    Bytes input = mutator.mutate(base);
    check_input(input);
    if (::testing::Test::HasFatalFailure()) {
      FAIL() << "iteration " << i << ", input " << testing::to_hex(input);
    }
    // Keep some accepted mutants as further seeds, bounded.
    if (corpus.size() < n_seeds + 512 && decode_value(input).has_value()) {
      corpus.push_back(std::move(input));
    }
  }
}

// Every prefix of every seed is rejected (a CBOR item is never a proper prefix
// of another), and the reader never looks past the end.
TEST(CborFuzz, EveryTruncationIsRejected) {
  for (const Bytes& seed : seeds()) {
    for (size_t n = 0; n < seed.size(); ++n) {
      Bytes prefix(seed.begin(), seed.begin() + static_cast<ptrdiff_t>(n));
      auto r = decode_value(prefix);
      ASSERT_FALSE(r.has_value()) << testing::to_hex(prefix);
      ASSERT_TRUE(r.error().message().starts_with("codec: decode: Eof") ||
                  r.error().message().starts_with("codec: decode: ReadEof"))
          << r.error().message();
    }
  }
}

}  // namespace
}  // namespace tavo
