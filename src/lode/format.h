// The stored file format: header, commit slots, geometry and page addressing.
// Every constant here is part of the stored format; changing one breaks files.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "lode/bytes.h"
#include "lode/checksum.h"
#include "lode/error.h"

namespace lode {

inline constexpr std::array<uint8_t, 9> kMagic = {0x6C, 0x6F, 0x64, 0x65, 0x1A,
                                                  0x0A, 0xA9, 0x0D, 0x0A};
inline constexpr uint32_t kHeaderSize = 320;
inline constexpr uint8_t kFormatVersion = 3;
inline constexpr uint32_t kSlotSize = 128;
inline constexpr uint32_t kSlotOffset[2] = {64, 192};
inline constexpr uint8_t kStatePrimaryBit = 1;
inline constexpr uint8_t kStateRecoveryBit = 2;
inline constexpr uint8_t kStateTwoPhaseBit = 4;

inline constexpr uint8_t kLeafPage = 1;
inline constexpr uint8_t kBranchPage = 2;

inline constexpr uint32_t kDefaultPageSize = 4096;
inline constexpr uint64_t kDefaultRegionSize = uint64_t{1} << 32;
inline constexpr uint32_t kMaxOrder = 20;  // page index field width in bits
inline constexpr uint64_t kMaxKeyValueLength = uint64_t{3} << 30;

// Packed page address: index (bits 0-19), region (20-39), order (59-63).
struct PageNumber {
  uint32_t region = 0;
  uint32_t index = 0;  // in units of the page's own size
  uint8_t order = 0;

  uint64_t pack() const {
    return uint64_t{index} | (uint64_t{region} << 20) | (uint64_t{order} << 59);
  }
  // Fails on reserved bits or an index outside the order's range.
  static Result<PageNumber> unpack(uint64_t raw);
  bool operator==(const PageNumber&) const = default;
};

// Where the pages live. Only `full_regions` and `trailing_pages` change as a file grows.
struct Geometry {
  uint32_t page_size = kDefaultPageSize;
  uint32_t region_header_pages = 0;
  uint32_t region_capacity = 0;  // data pages of a full region
  uint32_t full_regions = 0;
  uint32_t trailing_pages = 0;  // data pages of the trailing region

  uint64_t region_bytes() const {
    return (uint64_t{region_header_pages} + region_capacity) * page_size;
  }
  uint32_t region_count() const { return full_regions + (trailing_pages ? 1 : 0); }
  // Data pages of every region, counted across regions: where the layout ends.
  uint64_t data_pages() const { return uint64_t{full_regions} * region_capacity + trailing_pages; }
  // Data pages of region `r` (which must be below region_count()).
  uint32_t region_pages(uint32_t r) const {
    return r < full_regions ? region_capacity : trailing_pages;
  }
  uint64_t offset_of(PageNumber p) const {
    return page_size + p.region * region_bytes() + uint64_t{region_header_pages} * page_size +
           uint64_t{p.index} * (uint64_t{page_size} << p.order);
  }
  uint64_t length_of(PageNumber p) const { return uint64_t{page_size} << p.order; }
  // Bytes the file needs to hold every region.
  uint64_t file_length() const;
  // True when the page lies inside a region of this layout.
  bool contains(PageNumber p) const;
  uint32_t max_order() const;

  // A new file's geometry: region size = min(page size * 2^20, region_size).
  static Result<Geometry> for_new_file(uint32_t page_size, uint64_t region_size);
  // The layout that fits in `file_length` bytes, partial pages left out.
  Geometry fitting(uint64_t file_length) const;
};

struct TreeHeader {
  uint64_t root = 0;  // packed page number
  Checksum checksum;
  uint64_t length = 0;
  bool operator==(const TreeHeader&) const = default;
};

struct CommitSlot {
  std::optional<TreeHeader> user_root;
  std::optional<TreeHeader> system_root;
  uint64_t transaction_id = 0;
  bool operator==(const CommitSlot&) const = default;
};

void encode_slot(const CommitSlot& slot, uint8_t* out);
// Version errors are failures; a checksum mismatch gives nullopt (an invalid slot).
Result<std::optional<CommitSlot>> decode_slot(const uint8_t* in);

struct Header {
  uint8_t state = 0;
  Geometry geometry;
  std::array<CommitSlot, 2> slots;
};

// Writes the first kHeaderSize bytes of the file.
void encode_header(const Header& header, uint8_t* out);

struct DecodedHeader {
  uint8_t state = 0;
  Geometry geometry;
  std::array<std::optional<CommitSlot>, 2> slots;  // nullopt: invalid checksum
};

// Decodes the header bytes; a bad magic or geometry is corruption.
Result<DecodedHeader> decode_header(Bytes bytes);
// Applies the slot selection rules; returns the index of the slot to use.
Result<int> choose_slot(const DecodedHeader& header);

}  // namespace lode
