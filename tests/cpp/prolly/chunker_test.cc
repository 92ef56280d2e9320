/*
 * Checks where the chunker ends chunks in a run of ascending keys. The window hash is first
 * compared with fixture values; later tests use it through hash_of to build key lists that are
 * known to cut, or not to cut, at given positions. chunk_sizes then feeds such a list to a Chunker
 * and the sizes are compared.
 */
#include "tavo/prolly/chunker.h"

#include <gtest/gtest.h>

#include "prolly_test_util.h"

namespace tavo {
namespace {

// The expected values come from the PyPI blake3 package.
TEST(Chunker, WindowHashMatchesFixture) {
  auto rows = test::fixture_lines("boundary_hashes.txt");
  ASSERT_GE(rows.size(), 10u);
  for (const auto& row : rows) {
    Bytes window = test::from_hex(row.at(0));
    // The fixed-size span below is built from a bare pointer, so a shorter window would be read
    // past its end.
    ASSERT_EQ(window.size(), kWindowBytes);
    uint64_t want = std::stoull(row.at(1), nullptr, 16);
    EXPECT_EQ(window_hash(std::span<const uint8_t, kWindowBytes>(window.data(), kWindowBytes)),
              want)
        << row.at(0);
  }
}

// Hashes the window of keys that ends at index last. At least kWindowItems keys must exist up to
// there, or the index wraps below zero.
uint64_t hash_of(const std::vector<ProllyKey>& keys, size_t last) {
  std::array<uint8_t, kWindowBytes> w;
  for (size_t i = 0; i < kWindowItems; ++i) {
    std::copy_n(keys[last + 1 - kWindowItems + i].bytes().begin(), 16, w.begin() + 16 * i);
  }
  return window_hash(w);
}

// Chunk sizes the chunker gives for `keys`.
std::vector<size_t> chunk_sizes(const std::vector<ProllyKey>& keys) {
  Chunker c;
  std::vector<size_t> sizes;
  size_t n = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    ++n;
    bool ends = c.push(keys[i]);
    EXPECT_EQ(c.size(), ends ? 0 : n);
    // The last chunk is counted even when no cut ends it.
    if (ends || i + 1 == keys.size()) {
      sizes.push_back(n);
      n = 0;
    }
  }
  return sizes;
}

// Ascending keys whose windows never fall under the threshold, counting
// positions from a chunk start every `period` items.
std::vector<ProllyKey> keys_without_cut(size_t count, size_t period) {
  std::mt19937_64 rng(7);
  std::vector<ProllyKey> keys;
  while (keys.size() < count) {
    Id16 k = test::random_key(rng).bytes();
    // The position, high byte first, leads the key and keeps the list ascending; position 258
    // gives the bytes 1 and 2.
    k[0] = uint8_t(keys.size() >> 8);
    k[1] = uint8_t(keys.size());
    keys.emplace_back(k);
    size_t n = (keys.size() - 1) % period + 1;
    // A key that would cut is dropped and drawn again for the same position. Windows reaching back
    // over a chunk start are not tested, since the chunker starts afresh there.
    if (n >= kWindowItems && hash_of(keys, keys.size() - 1) <= kBoundaryThreshold) keys.pop_back();
  }
  return keys;
}

TEST(Chunker, WithoutHashCutsChunksStopAtMaximum) {
  EXPECT_EQ(chunk_sizes(keys_without_cut(600, 512)), (std::vector<size_t>{512, 88}));
}

TEST(Chunker, FirstCutAtSixteenthItemAndWindowRestartsAfterACut) {
  // Keys whose windows all cut: every chunk holds exactly the minimum.
  std::mt19937_64 rng(11);
  std::vector<ProllyKey> keys;
  while (keys.size() < 40) {
    Id16 k = test::random_key(rng).bytes();
    k[0] = uint8_t(keys.size());
    keys.emplace_back(k);
    size_t n = (keys.size() - 1) % 16 + 1;
    // Only every sixteenth key is redrawn, until its window cuts.
    if (n == 16 && hash_of(keys, keys.size() - 1) > kBoundaryThreshold) keys.pop_back();
  }
  EXPECT_EQ(chunk_sizes(keys), (std::vector<size_t>{16, 16, 8}));
}

TEST(Chunker, SixteenOrFewerItemsNeverCutEarly) {
  std::mt19937_64 rng(3);
  for (size_t n = 1; n <= 16; ++n) {
    std::vector<ProllyKey> keys;
    for (size_t i = 0; i < n; ++i) keys.push_back(test::random_key(rng));
    std::sort(keys.begin(), keys.end());
    // With 16 keys the last one may cut, but the result is still one chunk of 16.
    EXPECT_EQ(chunk_sizes(keys), std::vector<size_t>{n});
  }
}

}  // namespace
}  // namespace tavo
