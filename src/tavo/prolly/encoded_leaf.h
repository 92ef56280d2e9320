// Leaf chunks handled in their encoding. A rewrite copies most entries of a
// leaf into its new version unchanged; reading them from the stored bytes
// and copying those bytes spares decoding and encoding each entry again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tavo/base/bytes.h"
#include "tavo/prolly/chunk.h"
#include "tavo/prolly/chunker.h"

namespace tavo {

// The encoded size of a leaf entry with a minted link: array(2), bytes(16)
// key, tag 42, bytes(37) of the identity prefix and the CID's version, codec,
// hash and length varints, then the 32-byte digest.
inline constexpr size_t kMintedEntrySize = 59;

// The entries of a leaf chunk, each as the bytes a leaf chunk holds it in.
class EncodedLeaf {
 public:
  // A leaf without entries.
  EncodedLeaf() = default;

  // The leaf stored as `bytes`. A leaf in the form encode_leaf writes with
  // minted links is read in place; any other chunk is decoded (its failures
  // are decode_chunk's), and a leaf among them has its entries encoded anew.
  // Nullopt for an internal chunk.
  static Result<std::optional<EncodedLeaf>> read(SharedBytes bytes);
  // The entries of a decoded leaf.
  static EncodedLeaf of(std::span<const TreeEntry> entries);

  size_t size() const { return count_; }
  ProllyKey key(size_t i) const;
  // The encoding of entry i.
  ByteView entry(size_t i) const;
  // The value of entry i.
  Result<Cid> value(size_t i) const;

 private:
  SharedBytes bytes_;
  const uint8_t* entries_ = nullptr;
  size_t count_ = 0;
  // Offsets of the entries after the first, when they differ in size.
  std::vector<uint32_t> offsets_;
};

// Collects the encoded entries of one new leaf chunk.
class LeafWriter {
 public:
  LeafWriter() { entries_.reserve(kMaxChunkBytes); }

  void add(const ProllyKey& key, const Cid& value);
  void add(ByteView entry) {
    entries_.insert(entries_.end(), entry.begin(), entry.end());
    ++count_;
  }
  bool empty() const { return count_ == 0; }
  // The key of the first entry; the leaf must not be empty.
  ProllyKey first_key() const;
  // The leaf chunk of the entries, encoded as encode_leaf would; starts
  // a new, empty leaf.
  Block finish();
  // Drops the entries added since the last finish.
  void clear() {
    entries_.clear();
    count_ = 0;
  }
  size_t capacity_bytes() const { return entries_.capacity(); }

 private:
  // A full leaf of minted links, so that a chunk never grows the buffer.
  static constexpr size_t kMaxChunkBytes = kMaxChunkItems * kMintedEntrySize;

  Bytes entries_;
  size_t count_ = 0;
};

}  // namespace tavo
