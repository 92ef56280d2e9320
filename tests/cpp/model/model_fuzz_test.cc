// Randomised mutation of valid blocks through every object decoder: each input
// is rejected with a codec error or accepted, and an accepted object writes
// back to bytes that decode to the same object.
#include <gtest/gtest.h>

#include <cmath>

#include "tavo/model/commit.h"
#include "tavo/model/edge.h"
#include "tavo/model/embedding.h"
#include "tavo/model/node.h"
#include "tavo/model/operation.h"
#include "tavo/model/view.h"
#include "testing/fixtures.h"
#include "testing/mutator.h"

namespace tavo {
namespace {

// Sparse weights are read as doubles and held as floats, so a weight beyond
// the float range becomes infinite and the node cannot be written back.
bool has_infinite_weight(const Node& n) {
  if (!n.sparse_embed) return false;
  for (float f : n.sparse_embed->values) {
    if (!std::isfinite(f)) return true;
  }
  return false;
}
template <class T>
bool has_infinite_weight(const T&) {
  return false;
}

template <class T>
void check(Result<T> (*dec)(ByteView), Result<Block> (*enc)(const T&), const Bytes& input) {
  auto obj = dec(input);
  if (!obj) {
    ASSERT_TRUE(obj.error().is(CodecErrorKind::kDecode)) << obj.error().message();
    return;
  }
  auto block = enc(*obj);
  if (!block) {
    ASSERT_TRUE(has_infinite_weight(*obj)) << block.error().message();
    return;
  }
  auto again = dec(block->bytes);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  ASSERT_TRUE(*again == *obj);
  ASSERT_EQ(enc(*again).value().bytes, block->bytes);
}

void check_all(const Bytes& input) {
  check(decode_node, encode_node, input);
  check(decode_edge, encode_edge, input);
  check(decode_commit, encode_commit, input);
  check(decode_operation, encode_operation, input);
  check(decode_view, encode_view, input);
  check(decode_embedding_bucket, encode_embedding_bucket, input);
}

TEST(ModelFuzz, MutatedBlocksNeverMisbehave) {
  std::vector<Bytes> seeds;
  for (const auto& row : testing::read_fixture("model_blocks.txt")) {
    seeds.push_back(testing::from_hex(row[1]));
  }
  testing::Mutator mutator(0x0b1ec75);
  const uint64_t iterations = testing::fuzz_iterations(100000);
  for (uint64_t i = 0; i < iterations; ++i) {
    Bytes input = mutator.mutate(seeds[mutator.below(seeds.size())]);
    check_all(input);
    if (::testing::Test::HasFatalFailure()) {
      FAIL() << "iteration " << i << ", input " << testing::to_hex(input);
    }
  }
}

}  // namespace
}  // namespace tavo
