// Content identifiers: CIDv1 (and CIDv0 when read from foreign input) with
// their binary and text forms, minting, and verification recomputation.
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "tavo/base/bytes.h"
#include "tavo/base/error.h"
#include "tavo/base/ids.h"

namespace tavo {

class Cid {
 public:
  // Codec and multihash codes; part of the stored format.
  static constexpr uint64_t kDagPb = 0x70;
  static constexpr uint64_t kDagCbor = 0x71;
  static constexpr uint64_t kRaw = 0x55;
  static constexpr uint64_t kSha256 = 0x12;
  static constexpr uint64_t kBlake3 = 0x1e;
  static constexpr size_t kMaxDigest = 64;
  // Binary length of every CID the system mints.
  static constexpr size_t kMintedSize = 36;

  // A zero-filled version-0 placeholder; never the CID of any block.
  Cid() = default;
  Cid(uint8_t version, uint64_t codec, uint64_t hash_code, ByteView digest);

  // CIDv1, DAG-CBOR, SHA2-256 of the block bytes.
  static Cid mint(ByteView block);
  // Reads a whole byte string as a CID (nothing may follow it).
  static Result<Cid> from_bytes(ByteView bytes);
  // Reads a CID from the front of `bytes`; returns it and its length.
  static Result<std::pair<Cid, size_t>> read_prefix(ByteView bytes);

  uint8_t version() const { return version_; }
  uint64_t codec() const { return codec_; }
  uint64_t hash_code() const { return hash_code_; }
  ByteView digest() const { return {digest_.data(), digest_len_}; }

  Bytes to_bytes() const;
  void append_bytes(Bytes& out) const;
  // Base32 lower case with prefix "b" for v1; base58btc without prefix for v0.
  std::string to_string() const;

  // The CID the bytes would have under this CID's version-1 form, codec and
  // hash function; nullopt for hash functions we cannot compute.
  std::optional<Cid> recompute(ByteView bytes) const;

  // Version, codec, hash code, digest length, then digest bytes (zero-padded).
  friend auto operator<=>(const Cid& a, const Cid& b) {
    if (auto c = a.version_ <=> b.version_; c != 0) return c;
    if (auto c = a.codec_ <=> b.codec_; c != 0) return c;
    if (auto c = a.hash_code_ <=> b.hash_code_; c != 0) return c;
    if (auto c = a.digest_len_ <=> b.digest_len_; c != 0) return c;
    // Digests mostly differ in their first bytes: settle those without a
    // memcmp call.
    if (auto c = compare_bytes16(a.digest_.data(), b.digest_.data()); c != 0) return c;
    return std::lexicographical_compare_three_way(a.digest_.begin() + 16, a.digest_.end(),
                                                  b.digest_.begin() + 16, b.digest_.end());
  }
  friend bool operator==(const Cid&, const Cid&) = default;

 private:
  uint8_t version_ = 0;
  uint8_t digest_len_ = 0;
  uint64_t codec_ = 0;
  uint64_t hash_code_ = 0;
  std::array<uint8_t, kMaxDigest> digest_{};
};

// Inline: block stores and caches hash a CID on every lookup.
struct CidHash {
  size_t operator()(const Cid& c) const noexcept {
    // Digests are uniformly distributed already; fold in the rest for foreign CIDs.
    ByteView d = c.digest();
    uint64_t h = 0;
    std::memcpy(&h, d.data(), std::min<size_t>(d.size(), 8));
    return static_cast<size_t>(h ^ (c.codec() * 0x9E3779B97F4A7C15ull) ^ (c.hash_code() << 32) ^
                               c.version());
  }
};

// Multibase encodings used by the text forms.
std::string base32_lower(ByteView bytes);
std::string base58btc(ByteView bytes);

}  // namespace tavo
