// 16-byte identities: StableId (node and edge identity), ChangeId (a commit's
// change identity), and ProllyKey (the key of every Prolly tree).
#pragma once

#include <array>
#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "tavo/base/bytes.h"
#include "tavo/base/error.h"

namespace tavo {

class Cid;

using Id16 = std::array<uint8_t, 16>;

// Bytewise order of two 16-byte strings, compared as two big-endian words:
// the library's comparison of byte arrays calls memcmp, a large share of
// sorting keys and of map lookups.
inline std::strong_ordering compare_bytes16(const uint8_t* a, const uint8_t* b) {
  auto word = [](const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    return w;
  };
  if (auto c = word(a) <=> word(b); c != 0) return c;
  return word(a + 8) <=> word(b + 8);
}

// A UUID (RFC 9562); minted ids are version 7.
class StableId {
 public:
  StableId() = default;
  explicit constexpr StableId(const Id16& bytes) : bytes_(bytes) {}

  // A fresh UUIDv7 from the process-wide monotonic generator.
  static StableId mint();
  // Exactly 16 bytes, else "stable id: expected 16 bytes, got N".
  static Result<StableId> from_bytes(ByteView bytes);
  // Hyphenated, simple (32 digits), {braced} or urn:uuid: forms, either case.
  static Result<StableId> parse(std::string_view text);

  const Id16& bytes() const { return bytes_; }
  // Lower-case hyphenated 8-4-4-4-12 form.
  std::string to_string() const;
  // The same into `out`, without allocating.
  void format_into(std::span<char, 36> out) const;

  friend std::strong_ordering operator<=>(const StableId& a, const StableId& b) {
    return compare_bytes16(a.bytes_.data(), b.bytes_.data());
  }
  friend bool operator==(const StableId&, const StableId&) = default;

 private:
  Id16 bytes_{};
};

using ChangeId = StableId;

// Bytewise-ordered 16-byte tree key.
class ProllyKey {
 public:
  ProllyKey() = default;
  explicit constexpr ProllyKey(const Id16& bytes) : bytes_(bytes) {}
  explicit ProllyKey(const StableId& id) : bytes_(id.bytes()) {}

  const Id16& bytes() const { return bytes_; }
  StableId as_stable_id() const { return StableId(bytes_); }
  // Diagnostic form: "ProllyKey(" + 32 lower-case hex digits + ")".
  std::string debug_string() const;

  friend std::strong_ordering operator<=>(const ProllyKey& a, const ProllyKey& b) {
    return compare_bytes16(a.bytes_.data(), b.bytes_.data());
  }
  friend bool operator==(const ProllyKey&, const ProllyKey&) = default;

 private:
  Id16 bytes_{};
};

struct Id16Hash {
  size_t operator()(const Id16& b) const noexcept;
  size_t operator()(const StableId& id) const noexcept { return (*this)(id.bytes()); }
  size_t operator()(const ProllyKey& k) const noexcept { return (*this)(k.bytes()); }
};

// The key of a node version in the embedding tree: BLAKE3 of the node CID's
// binary form, first 16 bytes.
ProllyKey embedding_key(const Cid& node_cid);

// The first 16 bytes of the BLAKE3 hash of `data`: how ids and keys are
// derived from content.
Id16 blake3_id16(std::span<const uint8_t> data);

// Microseconds since the Unix epoch; a clock before the epoch reads as 0.
uint64_t now_micros();

}  // namespace tavo
