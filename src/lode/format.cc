/*
 * Converts the header, commit slots and page addresses to and from their stored bytes, and does
 * the arithmetic of the region layout. decode_header checks the magic, the length and the
 * geometry, then decodes both slots; choose_slot picks one of them from the state bits, slot
 * validity and transaction ids. The encoders write the offsets the decoders read, so each pair
 * must change together.
 */
#include "lode/format.h"

#include <bit>
#include <cstring>
#include <string>

namespace lode {

Result<PageNumber> PageNumber::unpack(uint64_t raw) {
  PageNumber p;
  p.index = static_cast<uint32_t>(raw & 0xFFFFF);
  p.region = static_cast<uint32_t>((raw >> 20) & 0xFFFFF);
  p.order = static_cast<uint8_t>(raw >> 59);
  bool reserved = (raw >> 40) & ((uint64_t{1} << 19) - 1);
  // The order test comes before the shift, so kMaxOrder - order cannot go below zero. An order 3
  // page needs an index below 2^17, because 2^17 blocks of 8 pages already make 2^20 pages.
  if (reserved || p.order > kMaxOrder || (p.index >> (kMaxOrder - p.order)) != 0) {
    return fail(Error::corrupted("invalid page number " + std::to_string(raw)));
  }
  return p;
}

uint64_t Geometry::file_length() const {
  // The file's first page lies before region 0. Without trailing pages, nothing is added for a
  // trailing region, not even its header pages.
  uint64_t len = page_size + full_regions * region_bytes();
  if (trailing_pages) len += (uint64_t{region_header_pages} + trailing_pages) * page_size;
  return len;
}

bool Geometry::contains(PageNumber p) const {
  if (p.region >= region_count()) return false;
  // Data page just past the block. With 100 trailing pages, an order 3 page at index 11 ends at 96
  // and fits; index 12 ends at 104 and does not.
  uint64_t end = (uint64_t{p.index} + 1) << p.order;
  return end <= region_pages(p.region);
}

// Rounds down when the capacity is not a power of two: 1000 pages give order 9, a block of 512.
uint32_t Geometry::max_order() const {
  return static_cast<uint32_t>(std::bit_width(region_capacity) - 1);
}

Result<Geometry> Geometry::for_new_file(uint32_t page_size, uint64_t region_size) {
  if (!std::has_single_bit(page_size) || page_size < kHeaderSize ||
      !std::has_single_bit(region_size)) {
    return fail(Error::corrupted("invalid page or region size"));
  }
  // Both sides are powers of two, so the division below is exact and the capacity is a power of
  // two, at most 2^20.
  uint64_t bytes = std::min(uint64_t{page_size} << kMaxOrder, region_size);
  if (bytes < page_size) return fail(Error::corrupted("region smaller than a page"));
  Geometry g;
  g.page_size = page_size;
  g.region_capacity = static_cast<uint32_t>(bytes / page_size);
  return g;
}

Geometry Geometry::fitting(uint64_t file_length) const {
  Geometry g = *this;
  uint64_t usable = file_length > page_size ? file_length - page_size : 0;
  uint64_t full = usable / region_bytes();
  g.full_regions = static_cast<uint32_t>(std::min<uint64_t>(full, 0xFFFFF));
  // With one header page per region, 9 pages left over give 8 trailing data pages, and 1 page left
  // over gives none.
  uint64_t rest = (usable - g.full_regions * region_bytes()) / page_size;
  g.trailing_pages = rest > region_header_pages
                         ? static_cast<uint32_t>(
                               std::min<uint64_t>(rest - region_header_pages, region_capacity - 1))
                         : 0;
  return g;
}

namespace {

void encode_tree(const std::optional<TreeHeader>& t, uint8_t* out) {
  if (!t) {
    std::memset(out, 0, 32);
    return;
  }
  store_u64(out, t->root);
  store_checksum(out + 8, t->checksum);
  store_u64(out + 24, t->length);
}

TreeHeader decode_tree(const uint8_t* in) {
  return TreeHeader{load_u64(in), load_checksum(in + 8), load_u64(in + 24)};
}

}  // namespace

void encode_slot(const CommitSlot& slot, uint8_t* out) {
  // Clears the gaps between fields too: the checksum covers them, so equal slots must encode to
  // equal bytes.
  std::memset(out, 0, kSlotSize);
  out[0] = kFormatVersion;
  out[1] = slot.user_root ? 1 : 0;
  out[2] = slot.system_root ? 1 : 0;
  encode_tree(slot.user_root, out + 8);
  encode_tree(slot.system_root, out + 40);
  store_u64(out + 104, slot.transaction_id);
  store_checksum(out + 112, checksum_of(Bytes(out, 112)));
}

Result<std::optional<CommitSlot>> decode_slot(const uint8_t* in) {
  uint8_t version = in[0];
  // Tested before the checksum, so a version error is returned even for a slot whose checksum
  // would not match.
  if (version == 1 || version == 2) return fail(Error::upgrade_required(version));
  if (version != kFormatVersion) {
    return fail(
        Error::corrupted("Expected file format version <= 3, found " + std::to_string(version)));
  }
  if (load_checksum(in + 112) != checksum_of(Bytes(in, 112))) return std::nullopt;
  CommitSlot slot;
  if (in[1]) slot.user_root = decode_tree(in + 8);
  if (in[2]) slot.system_root = decode_tree(in + 40);
  slot.transaction_id = load_u64(in + 104);
  return slot;
}

void encode_header(const Header& h, uint8_t* out) {
  std::memset(out, 0, kHeaderSize);
  std::memcpy(out, kMagic.data(), kMagic.size());
  out[9] = h.state;
  store_u32(out + 12, h.geometry.page_size);
  store_u32(out + 16, h.geometry.region_header_pages);
  store_u32(out + 20, h.geometry.region_capacity);
  store_u32(out + 24, h.geometry.full_regions);
  store_u32(out + 28, h.geometry.trailing_pages);
  encode_slot(h.slots[0], out + kSlotOffset[0]);
  encode_slot(h.slots[1], out + kSlotOffset[1]);
}

namespace {

bool has_magic(Bytes first) {
  return first.size() >= kMagic.size() &&
         std::memcmp(first.data(), kMagic.data(), kMagic.size()) == 0;
}

}  // namespace

Result<DecodedHeader> decode_header(Bytes bytes) {
  if (!has_magic(bytes)) return fail(Error::corrupted("not a lode database file (bad magic)"));
  if (bytes.size() < kHeaderSize) return fail(Error::corrupted("file too short for a header"));
  const uint8_t* p = bytes.data();
  DecodedHeader h;
  h.state = p[9];
  Geometry& g = h.geometry;
  g.page_size = load_u32(p + 12);
  g.region_header_pages = load_u32(p + 16);
  g.region_capacity = load_u32(p + 20);
  g.full_regions = load_u32(p + 24);
  g.trailing_pages = load_u32(p + 28);
  // trailing_pages stays below the capacity because a filled region counts in full_regions. The
  // region count limit keeps region indices within their 20 bits in a PageNumber.
  if (!std::has_single_bit(g.page_size) || g.page_size < kHeaderSize || g.page_size > (1u << 28) ||
      g.region_capacity == 0 || g.region_capacity > (1u << kMaxOrder) ||
      g.region_header_pages > (1u << kMaxOrder) || g.trailing_pages >= g.region_capacity ||
      g.full_regions > 0xFFFFF || g.region_count() > 0xFFFFF) {
    return fail(Error::corrupted("invalid geometry in the database header"));
  }
  for (int i = 0; i < 2; ++i) h.slots[i] = LODE_TRY(decode_slot(p + kSlotOffset[i]));
  return h;
}

Result<int> choose_slot(const DecodedHeader& h) {
  int primary = h.state & kStatePrimaryBit;
  int secondary = 1 - primary;
  const auto& p = h.slots[primary];
  const auto& s = h.slots[secondary];
  // With this bit set a valid secondary is not used, even when its transaction id is higher.
  if (h.state & kStateTwoPhaseBit) {
    if (!p) return fail(Error::corrupted("Primary is corrupted despite 2-phase commit"));
    return primary;
  }
  if (!p) {
    if (!s) return fail(Error::corrupted("Both commit slots are corrupted"));
    return secondary;
  }
  // The newer valid slot wins and a tie goes to the primary: primary at 7 and secondary at 8
  // selects the secondary.
  if (!s || p->transaction_id >= s->transaction_id) return primary;
  return secondary;
}

}  // namespace lode
