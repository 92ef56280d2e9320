// Shared helpers of the Prolly tree tests: keys, values, fixture files and a
// block store that counts its traffic.
#pragma once

#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tavo/base/sha256.h"
#include "tavo/prolly/chunk.h"
#include "tavo/store/memory_stores.h"

namespace tavo::test {

// The fixture generator's entries (tests/fixtures/prolly/make_fixtures.py).
inline ProllyKey fixture_key(uint32_t i) {
  // Hashes "key" and the index, low byte first, and keeps the first 16 bytes of the digest. Index
  // 258 adds the bytes 2, 1, 0, 0.
  uint8_t in[7] = {'k', 'e', 'y', uint8_t(i), uint8_t(i >> 8), uint8_t(i >> 16), uint8_t(i >> 24)};
  Sha256Digest d = sha256(in);
  Id16 k;
  std::copy_n(d.begin(), 16, k.begin());
  return ProllyKey(k);
}
inline Cid fixture_value(uint64_t i) {
  uint8_t in[8];
  // Low byte first on every platform, so a number gives the same CID everywhere.
  for (int b = 0; b < 8; ++b) in[b] = uint8_t(i >> (8 * b));
  return Cid::mint(in);
}
inline std::vector<TreeEntry> fixture_entries(uint32_t n) {
  std::vector<TreeEntry> out;
  for (uint32_t i = 0; i < n; ++i) out.emplace_back(fixture_key(i), fixture_value(i));
  // Sorted by key, so the entry at position i is generally not the one made from index i.
  std::sort(out.begin(), out.end());
  return out;
}

inline ProllyKey random_key(std::mt19937_64& rng) {
  Id16 k;
  // Two draws per key, in this order; a fixed seed therefore repeats the same keys.
  uint64_t a = rng(), b = rng();
  for (int i = 0; i < 8; ++i) {
    k[i] = uint8_t(a >> (8 * i));
    k[8 + i] = uint8_t(b >> (8 * i));
  }
  return ProllyKey(k);
}
// Filled keys sort by their byte, with 0x00 the lowest possible key and 0xff the highest.
inline ProllyKey filled_key(uint8_t byte) {
  Id16 k;
  k.fill(byte);
  return ProllyKey(k);
}

inline Bytes from_hex(const std::string& hex) {
  Bytes out;
  // Takes two digits at a time: "0aff" gives 10 and 255. An odd last digit is ignored.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The lines of a fixture file, split at spaces.
inline std::vector<std::vector<std::string>> fixture_lines(const std::string& name) {
  // A file that cannot be opened yields no lines and so an empty result, not an error. Blank lines
  // are left out.
  std::ifstream in(std::string(TAVO_FIXTURE_DIR) + "/prolly/" + name);
  std::vector<std::vector<std::string>> out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> row;
    for (std::string f; fields >> f;) row.push_back(f);
    if (!row.empty()) out.push_back(row);
  }
  return out;
}

// Wraps a store and counts reads and writes.
class CountingBlockstore final : public Blockstore {
 public:
  std::string debug_string() const override { return inner_.debug_string(); }
  Result<bool> has(const Cid& cid) const override { return inner_.has(cid); }
  Result<SharedBytes> get(const Cid& cid) const override {
    // Counted before the read, so failed reads count too; has() and delete_block() are not
    // counted.
    ++gets;
    return inner_.get(cid);
  }
  Result<void> put_unverified(const Cid& cid, Bytes bytes) override {
    ++puts;
    return inner_.put_unverified(cid, std::move(bytes));
  }
  Result<void> delete_block(const Cid& cid) override { return inner_.delete_block(cid); }

  // Mutable because get() is const. Tests set the counters to zero after building a tree to
  // measure only what follows.
  mutable std::atomic<uint64_t> gets = 0;
  std::atomic<uint64_t> puts = 0;

 private:
  MemoryBlockstore inner_;
};

}  // namespace tavo::test
