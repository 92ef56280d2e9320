#include "tavo/base/blake3.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "tavo/base/error.h"

namespace tavo {
namespace {

// Each flag is a separate bit, ORed together for a compression: a one-block plain hash uses 1 + 2
// + 8 = 11, a keyed one 27.
constexpr uint32_t kChunkStart = 1;
constexpr uint32_t kChunkEnd = 2;
constexpr uint32_t kParent = 4;
constexpr uint32_t kRoot = 8;
constexpr uint32_t kKeyedHash = 16;

constexpr size_t kBlockLen = 64;
constexpr size_t kChunkLen = 1024;

constexpr std::array<uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Message word order of each of the seven rounds (the permutation applied repeatedly).
constexpr uint8_t kSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

inline uint32_t rotr(uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

inline void g(uint32_t* s, int a, int b, int c, int d, uint32_t mx, uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

// Eight lanes of 32-bit words; the compiler maps the operations onto the
// vector instructions at hand.
using Lanes = uint32_t __attribute__((vector_size(32)));
constexpr size_t kLanes = 8;

// By reference throughout: vectors passed by value would be passed
// differently with and without the wider instructions. Always inlined, so
// that each version below compiles them for its own instructions.
[[gnu::always_inline]] inline void rotr(Lanes& x, int n) {
  x = (x >> n) | (x << (32 - n));
}

[[gnu::always_inline]] inline void g(Lanes* s, int a, int b, int c, int d, const Lanes& mx,
                                     const Lanes& my) {
  s[a] = s[a] + s[b] + mx;
  s[d] ^= s[a];
  rotr(s[d], 16);
  s[c] = s[c] + s[d];
  s[b] ^= s[c];
  rotr(s[b], 12);
  s[a] = s[a] + s[b] + my;
  s[d] ^= s[a];
  rotr(s[d], 8);
  s[c] = s[c] + s[d];
  s[b] ^= s[c];
  rotr(s[b], 7);
}

// The seven rounds over state `s` and message words `m`: of one message
// (uint32_t words) or of eight side by side (Lanes).
template <class Word>
[[gnu::always_inline]] inline void rounds(Word* s, const Word* m) {
  // Fully unrolled, the schedule's word indices become constants.
#pragma GCC unroll 7
  for (const auto& r : kSchedule) {
    g(s, 0, 4, 8, 12, m[r[0]], m[r[1]]);
    g(s, 1, 5, 9, 13, m[r[2]], m[r[3]]);
    g(s, 2, 6, 10, 14, m[r[4]], m[r[5]]);
    g(s, 3, 7, 11, 15, m[r[6]], m[r[7]]);
    g(s, 0, 5, 10, 15, m[r[8]], m[r[9]]);
    g(s, 1, 6, 11, 12, m[r[10]], m[r[11]]);
    g(s, 2, 7, 8, 13, m[r[12]], m[r[13]]);
    g(s, 3, 4, 9, 14, m[r[14]], m[r[15]]);
  }
}

// The full 16-word compression output.
std::array<uint32_t, 16> compress(const std::array<uint32_t, 8>& cv,
                                  const std::array<uint32_t, 16>& m, uint64_t counter,
                                  uint32_t block_len, uint32_t flags) {
  uint32_t s[16] = {cv[0],
                    cv[1],
                    cv[2],
                    cv[3],
                    cv[4],
                    cv[5],
                    cv[6],
                    cv[7],
                    kIv[0],
                    kIv[1],
                    kIv[2],
                    kIv[3],
                    static_cast<uint32_t>(counter),
                    static_cast<uint32_t>(counter >> 32),
                    block_len,
                    flags};
  rounds(s, m.data());
  std::array<uint32_t, 16> out;
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
  return out;
}

std::array<uint32_t, 8> first8(const std::array<uint32_t, 16>& w) {
  std::array<uint32_t, 8> out;
  std::copy_n(w.begin(), 8, out.begin());
  return out;
}

// Little-endian words from bytes.
template <size_t N>
std::array<uint32_t, N> load_words(const uint8_t* p) {
  std::array<uint32_t, N> words;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(words.data(), p, sizeof words);
  } else {
    for (size_t i = 0; i < N; ++i) {
      words[i] = uint32_t{p[4 * i]} | uint32_t{p[4 * i + 1]} << 8 | uint32_t{p[4 * i + 2]} << 16 |
                 uint32_t{p[4 * i + 3]} << 24;
    }
  }
  return words;
}

std::array<uint32_t, 16> load_block(const uint8_t* p) {
  return load_words<16>(p);
}

std::array<uint32_t, 8> load_key(const Blake3Key& key) {
  return load_words<8>(key.data());
}

std::array<uint32_t, 16> parent_block(const std::array<uint32_t, 8>& left,
                                      const std::array<uint32_t, 8>& right) {
  std::array<uint32_t, 16> m;
  std::copy(left.begin(), left.end(), m.begin());
  std::copy(right.begin(), right.end(), m.begin() + 8);
  return m;
}

}  // namespace

Blake3::Blake3() : key_words_(kIv), base_flags_(0), chunk_cv_(kIv) {}

Blake3::Blake3(const Blake3Key& key)
    : key_words_(load_key(key)), base_flags_(kKeyedHash), chunk_cv_(key_words_) {}

// Must not be called for a chunk's last block, which needs kChunkEnd and goes through
// chunk_output(). The chunk counter stays the same for all blocks of a chunk.
void Blake3::compress_full_block() {
  uint32_t flags = base_flags_ | (blocks_compressed_ == 0 ? kChunkStart : 0);
  chunk_cv_ =
      first8(compress(chunk_cv_, load_block(block_.data()), chunk_counter_, kBlockLen, flags));
  ++blocks_compressed_;
  block_len_ = 0;
}

void Blake3::push_chunk_cv(std::array<uint32_t, 8> cv) {
  // Merge completed subtrees: one merge per trailing zero bit of the chunk count.
  uint64_t total = chunk_counter_ + 1;
  // `total` counts the chunk being pushed, so this has to run before chunk_counter_ goes up. For
  // the fourth chunk total is 4, binary 100: one merge joins chunks 3 and 4, the next joins chunks
  // 1 and 2 with them, and a single entry remains. The stack thus holds one entry per set bit of
  // the count.
  while ((total & 1) == 0) {
    cv = first8(compress(key_words_, parent_block(cv_stack_.back(), cv), 0, kBlockLen,
                         base_flags_ | kParent));
    cv_stack_.pop_back();
    total >>= 1;
  }
  cv_stack_.push_back(cv);
}

void Blake3::update(std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    // A full chunk is finished only when more input arrives, since the last
    // chunk of the input must be finalised differently.
    if (blocks_compressed_ * kBlockLen + block_len_ == kChunkLen) {
      // Reached with 15 blocks compressed and 64 bytes waiting, 960 + 64 = 1024; chunk_output()
      // covers the sixteenth block.
      Output out = chunk_output();
      push_chunk_cv(first8(compress(out.cv, out.block, out.counter, out.block_len, out.flags)));
      ++chunk_counter_;
      chunk_cv_ = key_words_;
      blocks_compressed_ = 0;
      block_len_ = 0;
    }
    // Delayed in the same way: a full block stays in the buffer until more input shows that it is
    // not the last of its chunk.
    if (block_len_ == kBlockLen) compress_full_block();
    size_t take = std::min(kBlockLen - block_len_, n);
    std::memcpy(block_.data() + block_len_, p, take);
    block_len_ += static_cast<uint32_t>(take);
    p += take;
    n -= take;
  }
}

Blake3::Output Blake3::chunk_output() const {
  std::array<uint8_t, 64> padded{};
  // The rest of the block stays zero. block_len_ goes into the compression too, so input ending in
  // zero bytes hashes differently from the same input without them.
  std::memcpy(padded.data(), block_.data(), block_len_);
  uint32_t flags = base_flags_ | kChunkEnd | (blocks_compressed_ == 0 ? kChunkStart : 0);
  return {chunk_cv_, load_block(padded.data()), chunk_counter_, block_len_, flags};
}

void Blake3::finalize_xof(std::span<uint8_t> out) const {
  Output o = chunk_output();
  // Goes from the newest subtree to the oldest, with the result so far as the right child. The
  // last node is left uncompressed, because kRoot has to be set on it and on no other.
  for (size_t i = cv_stack_.size(); i-- > 0;) {
    auto cv = first8(compress(o.cv, o.block, o.counter, o.block_len, o.flags));
    o = {key_words_, parent_block(cv_stack_[i], cv), 0, kBlockLen, base_flags_ | kParent};
  }
  uint64_t block_counter = 0;
  size_t pos = 0;
  while (pos < out.size()) {
    // Repeats the root compression with a rising counter, 64 bytes at a time: 100 bytes take two,
    // the second giving 36.
    auto words = compress(o.cv, o.block, block_counter++, o.block_len, o.flags | kRoot);
    for (int w = 0; w < 16 && pos < out.size(); ++w) {
      for (int b = 0; b < 4 && pos < out.size(); ++b) {
        out[pos++] = static_cast<uint8_t>(words[w] >> (8 * b));
      }
    }
  }
}

Blake3Digest Blake3::finalize() const {
  Blake3Digest d;
  finalize_xof(d);
  return d;
}

namespace {

// Input of at most one block is a single root compression; most of what is
// hashed here (values, CIDs, chunker windows) is that short, and the general
// hasher's set-up cost more than the compression.
Blake3Digest one_block(const std::array<uint32_t, 8>& key_words, uint32_t base_flags,
                       std::span<const uint8_t> data) {
  std::array<uint8_t, kBlockLen> padded{};
  // `data` may be at most 64 bytes, the size of the buffer. Empty input skips the memcpy, as its
  // pointer may be null.
  if (!data.empty()) std::memcpy(padded.data(), data.data(), data.size());
  auto words = compress(key_words, load_block(padded.data()), 0, static_cast<uint32_t>(data.size()),
                        base_flags | kChunkStart | kChunkEnd | kRoot);
  Blake3Digest out;
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4)));
  }
  return out;
}

// The root compression of eight single-block messages, one per lane; only
// the first two output words, which the prefix needs.
[[gnu::always_inline]] inline void compress_prefixes(const std::array<uint32_t, 8>& key_words,
                                                     const Lanes* m, uint64_t* out) {
  Lanes s[16];
  for (int i = 0; i < 8; ++i) s[i] = Lanes{} + key_words[i];
  for (int i = 0; i < 4; ++i) s[8 + i] = Lanes{} + kIv[i];
  s[12] = Lanes{};
  s[13] = Lanes{};
  s[14] = Lanes{} + static_cast<uint32_t>(kBlockLen);
  s[15] = Lanes{} + (kKeyedHash | kChunkStart | kChunkEnd | kRoot);
  rounds(s, m);
  Lanes lo = s[0] ^ s[8];
  Lanes hi = s[1] ^ s[9];
  for (size_t l = 0; l < kLanes; ++l) out[l] = uint64_t{lo[l]} | uint64_t{hi[l]} << 32;
}

// Chosen by a test of the processor rather than by the loader: the thread
// sanitizer cannot run the loader's choice functions.
__attribute__((target("avx2"))) void compress_prefixes_avx2(
    const std::array<uint32_t, 8>& key_words, const Lanes* m, uint64_t* out) {
  compress_prefixes(key_words, m, out);
}

void compress_prefixes_portable(const std::array<uint32_t, 8>& key_words, const Lanes* m,
                                uint64_t* out) {
  compress_prefixes(key_words, m, out);
}

}  // namespace

void blake3_keyed_64_prefixes(const Blake3Key& key, std::span<const std::array<uint8_t, 64>> inputs,
                              std::span<uint64_t> out) {
  TAVO_ASSERT(out.size() == inputs.size(), "one prefix per input");
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  const std::array<uint32_t, 8> key_words = load_key(key);
  for (size_t first = 0; first < inputs.size(); first += kLanes) {
    const size_t n = std::min(kLanes, inputs.size() - first);
    // Word w of message l in lane l of m[w]; lanes past the inputs hash zeros.
    Lanes m[16] = {};
    for (size_t l = 0; l < n; ++l) {
      std::array<uint32_t, 16> words = load_block(inputs[first + l].data());
      for (size_t w = 0; w < 16; ++w) m[w][l] = words[w];
    }
    uint64_t prefixes[kLanes];
    if (avx2) {
      compress_prefixes_avx2(key_words, m, prefixes);
    } else {
      compress_prefixes_portable(key_words, m, prefixes);
    }
    std::copy_n(prefixes, n, out.begin() + first);
  }
}

Blake3Digest blake3(std::span<const uint8_t> data) {
  if (data.size() <= kBlockLen) return one_block(kIv, 0, data);
  Blake3 h;
  h.update(data);
  return h.finalize();
}

// Both branches start from the key's words and set kKeyedHash, so the length of the input does not
// change which function is computed.
Blake3Digest blake3_keyed(const Blake3Key& key, std::span<const uint8_t> data) {
  if (data.size() <= kBlockLen) return one_block(load_key(key), kKeyedHash, data);
  Blake3 h(key);
  h.update(data);
  return h.finalize();
}

}  // namespace tavo
