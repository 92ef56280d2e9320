// Little-endian integer access to raw page bytes.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace lode {

using Bytes = std::span<const uint8_t>;

inline uint16_t load_u16(const uint8_t* p) {
  // Assembled by shifts, so bytes 34 12 give 0x1234 whatever the host order.
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  // Copying allows p to be unaligned; four bytes must be readable there.
  std::memcpy(&v, p, 4);
  return v;  // little-endian host (x86-64, aarch64)
}
inline uint64_t load_u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void store_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void store_u32(uint8_t* p, uint32_t v) {
  std::memcpy(p, &v, 4);
}
inline void store_u64(uint8_t* p, uint64_t v) {
  std::memcpy(p, &v, 8);
}

// The 32-bit and 64-bit helpers above copy host byte order straight to the page, so the stored
// format depends on this.
static_assert(std::endian::native == std::endian::little, "lode assumes a little-endian host");

// Bytewise comparison of the common prefix, then the shorter first.
inline int compare_keys(Bytes a, Bytes b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  // An empty span may hold a null pointer, which memcmp must not be given even for zero bytes.
  int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0 ? -1 : 1;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Returns a view, not a copy: the characters behind s must outlive the result.
inline Bytes as_bytes(std::string_view s) {
  return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
inline std::string to_string(Bytes b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace lode
