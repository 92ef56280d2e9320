// Leaf and branch pages of the B-trees: parsing with bounds checks, encoding, checksums.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "lode/bytes.h"
#include "lode/checksum.h"
#include "lode/error.h"

namespace lode {

// Fixed width in bytes, or nullopt for variable width.
struct Widths {
  std::optional<uint32_t> key;
  std::optional<uint32_t> value;
  bool operator==(const Widths&) const = default;
};

struct Entry {
  Bytes key;
  Bytes value;
};

struct ChildPointer {
  uint64_t page = 0;  // packed page number
  Checksum checksum;
};

class LeafView {
 public:
  // Checks the type, the count and that every entry lies inside the page.
  static Result<LeafView> parse(Bytes page, const Widths& widths);

  uint32_t count() const { return count_; }
  Bytes key(uint32_t i) const;
  Bytes value(uint32_t i) const;
  // Index of the first key not less than `key`, and whether it is equal.
  std::pair<uint32_t, bool> search(Bytes key) const;
  // End of the bytes the page checksum covers.
  size_t covered_length() const { return end_; }

 private:
  const uint8_t* page_ = nullptr;
  uint32_t count_ = 0;
  Widths widths_;
  size_t header_ = 0;    // start of the first key
  size_t keys_end_ = 0;  // start of the first value
  size_t end_ = 0;
};

class BranchView {
 public:
  static Result<BranchView> parse(Bytes page, std::optional<uint32_t> key_width);

  uint32_t key_count() const { return keys_; }
  Bytes key(uint32_t i) const;
  ChildPointer child(uint32_t i) const;
  // The child whose key range holds `key`: the first i with key <= key(i), else the last.
  uint32_t child_for(Bytes key) const;
  size_t covered_length() const { return end_; }

 private:
  const uint8_t* page_ = nullptr;
  uint32_t keys_ = 0;
  std::optional<uint32_t> key_width_;
  size_t header_ = 0;
  size_t end_ = 0;
};

// Byte size of an encoded leaf or branch (the span the checksum covers).
uint64_t leaf_size(uint64_t count, uint64_t key_bytes, uint64_t value_bytes, const Widths& w);
uint64_t branch_size(uint64_t keys, uint64_t key_bytes, std::optional<uint32_t> key_width);

// `out` must hold at least the encoded size; bytes after it are left alone.
void encode_leaf(std::span<const Entry> entries, const Widths& widths, uint8_t* out);
void encode_branch(std::span<const Bytes> keys, std::span<const ChildPointer> children,
                   std::optional<uint32_t> key_width, uint8_t* out);

// The checksum of a page by the coverage rules; fails when the page does not parse.
Result<Checksum> page_checksum(Bytes page, const Widths& widths);

}  // namespace lode
