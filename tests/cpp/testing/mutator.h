// Deterministic byte-level mutations of valid inputs, for the decoder fuzz
// tests. Each run of a test sees the same sequence, so a failure reproduces.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tavo/base/bytes.h"

namespace tavo::testing {

// Iterations of a fuzz loop: `normal` unless TAVO_FUZZ_ITERATIONS asks for more
// (or fewer), e.g. for a long run by hand. The sanitizer build runs some forty
// times slower and gets an eighth, which keeps it to seconds.
inline uint64_t fuzz_iterations(uint64_t normal) {
  if (const char* env = std::getenv("TAVO_FUZZ_ITERATIONS")) return std::strtoull(env, nullptr, 10);
#if defined(__SANITIZE_ADDRESS__)
  return normal / 8;
#else
  return normal;
#endif
}

class Mutator {
 public:
  explicit Mutator(uint64_t seed) : rng_(seed) {}

  // A copy of `in` with one to four random edits.
  Bytes mutate(const Bytes& in) {
    Bytes b = in;
    int edits = 1 + static_cast<int>(below(4));
    for (int i = 0; i < edits; ++i) edit(b);
    return b;
  }

  uint64_t below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }

 private:
  void edit(Bytes& b) {
    // Bytes that open CBOR heads with large or special arguments.
    static constexpr uint8_t kInteresting[] = {
        0x00, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1f, 0x3b, 0x5b, 0x5f, 0x7b, 0x7f, 0x9b, 0x9f,
        0xbb, 0xbf, 0xd8, 0x2a, 0xf6, 0xf7, 0xf9, 0xfa, 0xfb, 0xff, 0x80, 0xa0, 0x7f, 0xc0};
    size_t pos = below(b.size() + 1);
    switch (below(8)) {
      case 0:  // flip a bit
        if (!b.empty()) b[pos % b.size()] ^= static_cast<uint8_t>(1u << below(8));
        break;
      case 1:  // overwrite with a random byte
        if (!b.empty()) b[pos % b.size()] = static_cast<uint8_t>(rng_());
        break;
      case 2:  // overwrite with an interesting byte
        if (!b.empty()) b[pos % b.size()] = kInteresting[below(std::size(kInteresting))];
        break;
      case 3:  // insert a byte
        b.insert(
            b.begin() + static_cast<ptrdiff_t>(pos),
            below(2) ? static_cast<uint8_t>(rng_()) : kInteresting[below(std::size(kInteresting))]);
        break;
      case 4:  // delete a range
        if (!b.empty()) {
          size_t at = pos % b.size();
          size_t n = std::min<size_t>(1 + below(8), b.size() - at);
          b.erase(b.begin() + static_cast<ptrdiff_t>(at),
                  b.begin() + static_cast<ptrdiff_t>(at + n));
        }
        break;
      case 5:  // truncate
        b.resize(pos);
        break;
      case 6:  // duplicate a range in place
        if (!b.empty()) {
          size_t at = pos % b.size();
          size_t n = std::min<size_t>(1 + below(16), b.size() - at);
          Bytes piece(b.begin() + static_cast<ptrdiff_t>(at),
                      b.begin() + static_cast<ptrdiff_t>(at + n));
          b.insert(b.begin() + static_cast<ptrdiff_t>(at), piece.begin(), piece.end());
        }
        break;
      default:  // append a random byte
        b.push_back(static_cast<uint8_t>(rng_()));
    }
  }

  std::mt19937_64 rng_;
};

}  // namespace tavo::testing
