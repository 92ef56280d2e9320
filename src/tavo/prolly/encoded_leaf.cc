#include "tavo/prolly/encoded_leaf.h"

#include <algorithm>
#include <cstring>

#include "tavo/base/cbor.h"

namespace tavo {
namespace {

// Where the key and the link start in an entry with a minted link.
constexpr size_t kKeyOffset = 2;
constexpr uint8_t kEntryHead[] = {0x82, 0x50};
constexpr uint8_t kLinkHead[] = {0xd8, 0x2a, 0x58, 0x25, 0x00, 0x01, 0x71, 0x12, 0x20};
constexpr size_t kLinkOffset = kKeyOffset + 16;

// Whether the bytes of an entry, but for its key and digest, are those of an
// entry with a minted link (word compares: this runs for every entry read).
bool minted_entry(const uint8_t* p) {
  static const uint64_t kLinkWord = [] {
    uint64_t w;
    std::memcpy(&w, kLinkHead, sizeof w);
    return w;
  }();
  uint64_t link;
  std::memcpy(&link, p + kLinkOffset, sizeof link);
  return p[0] == kEntryHead[0] && p[1] == kEntryHead[1] && link == kLinkWord &&
         p[kLinkOffset + 8] == kLinkHead[8];
}

// The entry count of a leaf whose bytes start as append_leaf_header writes,
// and where its entries start; nullopt for bytes that start otherwise.
std::optional<std::pair<size_t, size_t>> plain_header(ByteView bytes) {
  static const Bytes kEmpty = [] {
    Bytes b;
    append_leaf_header(b, 0);
    return b;
  }();
  // The array header is the last byte of the empty leaf's header.
  const size_t fixed = kEmpty.size() - 1;
  if (bytes.size() <= fixed || !std::equal(kEmpty.begin(), kEmpty.end() - 1, bytes.begin())) {
    return std::nullopt;
  }
  // The count's head, in its shortest form only (the one writers use).
  const uint8_t head = bytes[fixed];
  const size_t info = head & 0x1f;
  if ((head & 0xe0) != 0x80) return std::nullopt;
  if (info < 24) return std::pair{info, fixed + 1};
  if (info == 24 && bytes.size() > fixed + 1 && bytes[fixed + 1] >= 24) {
    return std::pair{size_t{bytes[fixed + 1]}, fixed + 2};
  }
  if (info == 25 && bytes.size() > fixed + 2 && bytes[fixed + 1] > 0) {
    return std::pair{size_t{bytes[fixed + 1]} << 8 | bytes[fixed + 2], fixed + 3};
  }
  return std::nullopt;
}

}  // namespace

Result<std::optional<EncodedLeaf>> EncodedLeaf::read(SharedBytes bytes) {
  if (auto header = plain_header(*bytes)) {
    auto [count, start] = *header;
    const uint8_t* p = bytes->data() + start;
    bool minted = bytes->size() - start == count * kMintedEntrySize;
    for (size_t i = 0; minted && i < count; ++i, p += kMintedEntrySize) {
      minted = minted_entry(p);
    }
    if (minted) {
      EncodedLeaf leaf;
      leaf.entries_ = bytes->data() + start;
      leaf.count_ = count;
      leaf.bytes_ = std::move(bytes);
      return leaf;
    }
  }
  Chunk chunk = TAVO_TRY(decode_chunk(*bytes));
  if (!chunk.leaf) return std::optional<EncodedLeaf>();
  return of(chunk.items);
}

EncodedLeaf EncodedLeaf::of(std::span<const TreeEntry> entries) {
  auto owned = std::make_shared<Bytes>();
  // Entries with minted links, the usual ones, fill exactly this.
  owned->reserve(entries.size() * kMintedEntrySize);
  EncodedLeaf leaf;
  // Offsets are listed only once an entry of another size shows up; the
  // entries before it all had the minted size.
  bool minted = true;
  for (size_t k = 0; k < entries.size(); ++k) {
    const size_t start = owned->size();
    if (!minted) leaf.offsets_.push_back(static_cast<uint32_t>(start));
    append_leaf_entry(*owned, entries[k].first, entries[k].second);
    if (minted && owned->size() - start != kMintedEntrySize) {
      minted = false;
      leaf.offsets_.reserve(entries.size() - 1);
      for (size_t j = 1; j <= k; ++j) {
        leaf.offsets_.push_back(static_cast<uint32_t>(j * kMintedEntrySize));
      }
    }
  }
  leaf.entries_ = owned->data();
  leaf.count_ = entries.size();
  leaf.bytes_ = std::move(owned);
  return leaf;
}

ProllyKey EncodedLeaf::key(size_t i) const {
  Id16 key;
  std::memcpy(key.data(), entry(i).data() + kKeyOffset, key.size());
  return ProllyKey(key);
}

ByteView EncodedLeaf::entry(size_t i) const {
  if (offsets_.empty()) return {entries_ + i * kMintedEntrySize, kMintedEntrySize};
  size_t begin = i == 0 ? 0 : offsets_[i - 1];
  size_t end = i < offsets_.size() ? offsets_[i] : bytes_->size() - (entries_ - bytes_->data());
  return {entries_ + begin, end - begin};
}

Result<Cid> EncodedLeaf::value(size_t i) const {
  CborReader r(entry(i));
  TAVO_TRY(r.array_header());
  TAVO_TRY(r.enter());
  TAVO_TRY(r.id16("ProllyKey"));
  return r.link();
}

void LeafWriter::add(const ProllyKey& key, const Cid& value) {
  append_leaf_entry(entries_, key, value);
  ++count_;
}

ProllyKey LeafWriter::first_key() const {
  TAVO_ASSERT(count_ > 0, "first key of an empty leaf");
  Id16 key;
  std::memcpy(key.data(), entries_.data() + kKeyOffset, key.size());
  return ProllyKey(key);
}

Block LeafWriter::finish() {
  Block b = encode_leaf_entries(count_, entries_);
  entries_.clear();
  count_ = 0;
  return b;
}

}  // namespace tavo
