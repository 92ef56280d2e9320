// The stored format, byte by byte: checksums, page numbers, header, slots and
// their selection, pages and table definitions.
#include <gtest/gtest.h>

#include <xxhash.h>

#include <cstring>

#include "lode/checksum.h"
#include "lode/format.h"
#include "lode/page.h"
#include "lode/table_definition.h"

namespace lode_test {
namespace {

using namespace lode;

std::vector<uint8_t> bytes_of(const std::string& s) {
  return {s.begin(), s.end()};
}

// Reference digests from an independent XXH3 implementation (the Python xxhash
// package): xxh3_128_intdigest(b"") and (b"lode"), stored little-endian.
TEST(Format, ChecksumsAreXxh3OfSeedZeroStoredLittleEndian) {
  struct Case {
    std::string input;
    uint64_t high, low;
  } cases[] = {{"", 0x99aa06d3014798d8ull, 0x6001c324468d497full},
               {"lode", 0x7327e0074b58ee0eull, 0x96f666e7bdde36ecull}};
  for (const auto& c : cases) {
    Checksum sum = checksum_of(as_bytes(c.input));
    EXPECT_EQ(sum.high, c.high);
    EXPECT_EQ(sum.low, c.low);
    uint8_t out[16];
    store_checksum(out, sum);
    for (int i = 0; i < 8; ++i) {
      // The low half comes first, each half with its lowest byte first: for the empty input out[0]
      // is 0x7f and out[8] is 0xd8.
      EXPECT_EQ(out[i], static_cast<uint8_t>(c.low >> (8 * i)));
      EXPECT_EQ(out[8 + i], static_cast<uint8_t>(c.high >> (8 * i)));
    }
  }
}

TEST(Format, VectorChecksumsEqualTheLibrarys) {
  __builtin_cpu_init();
  // The direct call to the AVX2 version below would execute instructions this CPU may lack, so the
  // whole test is skipped without them.
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no 256-bit vectors here";
  std::vector<uint8_t> data(70000);
  // i * 131 alone repeats every 256 bytes; the i >> 7 term adds 2 per 256 bytes, so neighbouring
  // stretches differ and swapped or repeated blocks would change the digest.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 7));
  // Each of XXH3's length classes, stripes and whole blocks, and a journal record.
  for (size_t n : {0, 1, 3, 4, 8, 9, 16, 17, 128, 129, 240, 241, 1024, 1025, 4096, 32768, 70000}) {
    std::span<const uint8_t> b(data.data(), n);
    XXH128_hash_t want = XXH3_128bits(b.data(), b.size());
    EXPECT_EQ(checksum_of_avx2(b), (Checksum{want.low64, want.high64})) << n;
    EXPECT_EQ(checksum_of(b), (Checksum{want.low64, want.high64})) << n;
  }
}

TEST(Format, PageNumbersPackAndLocatePages) {
  // The fields are region, index and order: the index sits in the low bits, the region from bit 20
  // and the order from bit 59.
  PageNumber p{5, 3, 2};
  EXPECT_EQ(p.pack(), 3ull | (5ull << 20) | (2ull << 59));
  EXPECT_EQ(*PageNumber::unpack(p.pack()), p);
  Geometry g = *Geometry::for_new_file(4096, kDefaultRegionSize);
  EXPECT_EQ(g.region_capacity, 1u << 20);
  // Order 2 at index 3 of region 0, 4096-byte pages, no region header pages.
  EXPECT_EQ(g.offset_of(PageNumber{0, 3, 2}), 4096u + 3u * 16384);
  EXPECT_EQ(g.length_of(PageNumber{0, 3, 2}), 16384u);
  // Region 1 starts after the 4096 bytes at the front of the file and one whole region of 2^20
  // pages of 4096 bytes, which is 4 GiB.
  EXPECT_EQ(g.offset_of(PageNumber{1, 0, 0}), 4096u + (4ull << 30));
  // Region header pages (written by other writers) shift every page of a region.
  g.region_header_pages = 2;
  // The terms in order: the front page of the file, all of region 0 with its 2 header pages, the 2
  // header pages of region 1, and the one page before index 1.
  EXPECT_EQ(g.offset_of(PageNumber{1, 1, 0}), 4096 + (2ull + (1 << 20)) * 4096 + 2 * 4096 + 4096);
  // Reserved bits and indexes beyond the order's range are corruption.
  EXPECT_FALSE(PageNumber::unpack(1ull << 45));
  // An order 2 page spans 4 base pages, so a region of 2^20 has indexes 0 to 2^18 - 1. This index
  // is the first beyond them, though it still fits the index bits.
  EXPECT_FALSE(PageNumber::unpack(PageNumber{0, 1u << 18, 2}.pack()));
  // An order 20 page already spans 2^20 base pages, a full region, so order 21 is refused even
  // though the bits from 59 up can hold it.
  EXPECT_FALSE(PageNumber::unpack(21ull << 59));
  // Small test geometries: the region is page size * 2^20 or the configured size.
  Geometry small = *Geometry::for_new_file(512, 64 << 10);
  // 64 KiB divided by 512-byte pages gives 128; in the next case the cap of 2^20 pages decides
  // instead.
  EXPECT_EQ(small.region_capacity, 128u);
  EXPECT_EQ(Geometry::for_new_file(512, kDefaultRegionSize)->region_capacity, 1u << 20);
  EXPECT_FALSE(Geometry::for_new_file(300, kDefaultRegionSize));
  EXPECT_FALSE(Geometry::for_new_file(1000, kDefaultRegionSize));
}

TEST(Format, LayoutFitsWholeRegionsThenATrailingRegion) {
  Geometry g = *Geometry::for_new_file(512, 64 << 10);  // 128 pages per region
  // 512 + 131072 + 5120 + 100 is 136804 bytes. The last 100 do not make a page, so they are left
  // out and the layout's own length is 136704.
  Geometry two = g.fitting(512 + 2 * (64 << 10) + 10 * 512 + 100);
  EXPECT_EQ(two.full_regions, 2u);
  EXPECT_EQ(two.trailing_pages, 10u);
  EXPECT_EQ(two.file_length(), 512 + 2 * (64u << 10) + 10 * 512);
  // A file holding just its front page is a valid layout with no regions, not an error.
  Geometry none = g.fitting(512);
  EXPECT_EQ(none.region_count(), 0u);
  EXPECT_EQ(none.file_length(), 512u);
}

// Slot 1 is the primary and has both roots, while slot 0 has an id but no roots, so one header
// shows both the filled and the empty encoding. The layout test depends on these exact values.
Header sample_header() {
  Header h;
  h.state = kStatePrimaryBit | kStateRecoveryBit;
  h.geometry = *Geometry::for_new_file(4096, kDefaultRegionSize);
  h.geometry.full_regions = 1;
  h.geometry.trailing_pages = 77;
  h.slots[0].transaction_id = 9;
  h.slots[1].transaction_id = 10;
  h.slots[1].user_root = TreeHeader{PageNumber{0, 7, 0}.pack(), Checksum{1, 2}, 3};
  h.slots[1].system_root = TreeHeader{PageNumber{0, 8, 1}.pack(), Checksum{4, 5}, 6};
  return h;
}

TEST(Format, HeaderAndSlotLayout) {
  uint8_t b[kHeaderSize];
  encode_header(sample_header(), b);
  const uint8_t magic[] = {0x6C, 0x6F, 0x64, 0x65, 0x1A, 0x0A, 0xA9, 0x0D, 0x0A};
  EXPECT_EQ(std::memcmp(b, magic, 9), 0);
  // The primary bit is 1 and the recovery bit 2, so both together give 3.
  EXPECT_EQ(b[9], 3);
  EXPECT_EQ(load_u16(b + 10), 0);
  EXPECT_EQ(load_u32(b + 12), 4096u);
  EXPECT_EQ(load_u32(b + 16), 0u);
  EXPECT_EQ(load_u32(b + 20), 1u << 20);
  EXPECT_EQ(load_u32(b + 24), 1u);
  EXPECT_EQ(load_u32(b + 28), 77u);
  for (int i = 32; i < 64; ++i) EXPECT_EQ(b[i], 0) << i;
  const uint8_t* s = b + 192;  // slot 1
  // Byte 0 is the slot's format version; the two bytes after it are 1 because both roots are
  // present, and 0 in slot 0 where they are absent.
  EXPECT_EQ(s[0], 3);
  EXPECT_EQ(s[1], 1);
  EXPECT_EQ(s[2], 1);
  EXPECT_EQ(load_u64(s + 8), (PageNumber{0, 7, 0}.pack()));
  EXPECT_EQ(load_checksum(s + 16), (Checksum{1, 2}));
  EXPECT_EQ(load_u64(s + 32), 3u);
  EXPECT_EQ(load_u64(s + 40), (PageNumber{0, 8, 1}.pack()));
  EXPECT_EQ(load_checksum(s + 48), (Checksum{4, 5}));
  EXPECT_EQ(load_u64(s + 64), 6u);
  for (int i = 72; i < 104; ++i) EXPECT_EQ(s[i], 0) << i;
  EXPECT_EQ(load_u64(s + 104), 10u);
  // The checksum covers the 112 bytes before it, including the transaction id at 104, and its own
  // 16 bytes complete the 128-byte slot.
  EXPECT_EQ(load_checksum(s + 112), checksum_of(Bytes(s, 112)));
  // An absent root is all zero.
  const uint8_t* s0 = b + 64;
  // The range leaves out byte 0, which holds the version, and stops at 104, where transaction id 9
  // begins.
  for (int i = 1; i < 104; ++i) EXPECT_EQ(s0[i], 0) << i;

  auto decoded = decode_header(Bytes(b, kHeaderSize));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->slots[1], sample_header().slots[1]);
  EXPECT_EQ(decoded->geometry.trailing_pages, 77u);
}

struct SlotCase {
  const char* name;
  uint8_t state;
  bool valid0, valid1;
  uint64_t id0, id1;
  int chosen;           // -1: error
  const char* message;  // when failing
};

// In the state byte, bit 0 gives the primary slot and the value 4 marks a two-phase commit.
// Without that mark the newer valid slot wins and a tie stays with the primary; with it the
// primary is the one choice, so an invalid primary is an error even when the other slot is intact.
TEST(Format, SlotSelection) {
  const SlotCase cases[] = {
      {"primary newer", 0, true, true, 5, 4, 0, nullptr},
      {"primary equal", 1, true, true, 5, 5, 1, nullptr},
      {"secondary newer", 0, true, true, 4, 5, 1, nullptr},
      {"bit 0 names slot 1", 1, true, true, 5, 6, 1, nullptr},
      {"primary 1 invalid, slot 0 used", 1, true, false, 5, 6, 0, nullptr},
      {"primary valid, secondary invalid", 0, true, false, 5, 6, 0, nullptr},
      {"both invalid", 0, false, false, 1, 2, -1, "DB corrupted: Both commit slots are corrupted"},
      {"two-phase keeps an older primary", 4, true, true, 3, 9, 0, nullptr},
      {"two-phase with invalid primary", 5, true, false, 3, 9, -1,
       "DB corrupted: Primary is corrupted despite 2-phase commit"},
  };
  for (const auto& c : cases) {
    Header h = sample_header();
    h.state = c.state;
    h.slots[0].transaction_id = c.id0;
    h.slots[1].transaction_id = c.id1;
    uint8_t b[kHeaderSize];
    encode_header(h, b);
    // The flip hits the low bit of the transaction id after the checksum was computed. An id of 6
    // becomes 7, still newer than 5, so only the checksum can rule that slot out.
    if (!c.valid0) b[64 + 104] ^= 1;  // breaks the slot checksum only
    if (!c.valid1) b[192 + 104] ^= 1;
    auto decoded = decode_header(Bytes(b, kHeaderSize));
    // Decoding succeeds even when both slots have bad checksums; the failure is reported by
    // choose_slot, which weighs validity together with the state bits.
    ASSERT_TRUE(decoded) << c.name;
    auto chosen = choose_slot(*decoded);
    if (c.chosen < 0) {
      ASSERT_FALSE(chosen) << c.name;
      EXPECT_EQ(chosen.error().message(), c.message) << c.name;
    } else {
      ASSERT_TRUE(chosen) << c.name;
      EXPECT_EQ(*chosen, c.chosen) << c.name;
    }
  }
}

TEST(Format, SlotVersionByte) {
  struct Case {
    uint8_t version;
    ErrorKind kind;
    const char* message;
  } cases[] = {
      {2, ErrorKind::kUpgradeRequired,
       "Manual upgrade required. Expected file format version 3, but file is version 2"},
      {1, ErrorKind::kUpgradeRequired,
       "Manual upgrade required. Expected file format version 3, but file is version 1"},
      {0, ErrorKind::kCorrupted, "DB corrupted: Expected file format version <= 3, found 0"},
      {4, ErrorKind::kCorrupted, "DB corrupted: Expected file format version <= 3, found 4"},
  };
  for (const auto& c : cases) {
    uint8_t b[kHeaderSize];
    encode_header(sample_header(), b);
    // Only slot 1 is changed and its checksum no longer matches, yet the version error must come
    // out of decoding itself rather than the slot merely counting as invalid.
    b[192] = c.version;
    auto decoded = decode_header(Bytes(b, kHeaderSize));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind(), c.kind);
    EXPECT_EQ(decoded.error().message(), c.message);
  }
}

TEST(Format, OpHeadsLeafLayout) {
  std::vector<std::string> keys;
  for (char c : {'a', 'b', 'c'}) keys.push_back(std::string(1, '\x01') + std::string(35, c));
  std::vector<Entry> entries;
  for (const auto& k : keys) entries.push_back(Entry{as_bytes(k), Bytes()});
  Widths w{std::nullopt, 0};
  // 4 bytes of type and count, 3 key ends of 4 bytes and 3 keys of 36 bytes make 124. Values have
  // the fixed width 0, so no table of value ends is stored.
  EXPECT_EQ(leaf_size(3, 108, 0, w), 124u);
  std::vector<uint8_t> page(512, 0xEE);
  encode_leaf(entries, w, page.data());
  EXPECT_EQ(page[0], 1);
  EXPECT_EQ(page[1], 0);
  EXPECT_EQ(load_u16(&page[2]), 3);
  // Ends are offsets from the start of the page, not of the key area: the keys begin at 16, so the
  // first ends at 16 + 36 = 52.
  EXPECT_EQ(load_u32(&page[4]), 52u);
  EXPECT_EQ(load_u32(&page[8]), 88u);
  EXPECT_EQ(load_u32(&page[12]), 124u);
  EXPECT_EQ(std::string(page.begin() + 16, page.begin() + 124), keys[0] + keys[1] + keys[2]);
  EXPECT_EQ(page[124], 0xEE);  // nothing written past the covered bytes
  // Only the 124 covered bytes are hashed, so the 0xEE filler behind them has no effect on the
  // checksum.
  EXPECT_EQ(*page_checksum(page, w), checksum_of(Bytes(page.data(), 124)));
  auto leaf = LeafView::parse(page, w);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(to_string(leaf->key(1)), keys[1]);
  EXPECT_EQ(leaf->value(2).size(), 0u);
}

TEST(Format, VariableLeafAndBranchLayout) {
  std::vector<Entry> entries = {{as_bytes("k1"), as_bytes("vv1")}, {as_bytes("k22"), as_bytes("")}};
  Widths w;
  std::vector<uint8_t> page(256, 0);
  encode_leaf(entries, w, page.data());
  // type, reserved, count, key ends, value ends, keys, values
  EXPECT_EQ(load_u32(&page[4]), 22u);
  // Keys begin at 4 + 2 * 4 + 2 * 4 = 20 and end at 22 and 25. The values follow and end at 28
  // twice, because an empty value repeats the end before it.
  EXPECT_EQ(load_u32(&page[8]), 25u);
  EXPECT_EQ(load_u32(&page[12]), 28u);
  EXPECT_EQ(load_u32(&page[16]), 28u);
  EXPECT_EQ(std::string(page.begin() + 20, page.begin() + 28), "k1k22vv1");
  EXPECT_EQ(*page_checksum(page, w), checksum_of(Bytes(page.data(), 28)));

  std::vector<Bytes> keys = {as_bytes("b"), as_bytes("dd")};
  std::vector<ChildPointer> children = {{11, {1, 2}}, {12, {3, 4}}, {13, {5, 6}}};
  // 8 bytes of head, 24 per child (a 16-byte checksum and an 8-byte page number), two 4-byte key
  // ends and 3 key bytes make 91.
  EXPECT_EQ(branch_size(2, 3, std::nullopt), 8u + 24 * 3 + 8 + 3);
  encode_branch(keys, children, std::nullopt, page.data());
  EXPECT_EQ(page[0], 2);
  EXPECT_EQ(load_u16(&page[2]), 2);
  // The page still held the leaf from above, whose first key end, 22, was stored here, so the
  // encoder has to write these zeros itself.
  EXPECT_EQ(load_u32(&page[4]), 0u);
  EXPECT_EQ(load_checksum(&page[8 + 16]), (Checksum{3, 4}));
  // All the checksums come first, 3 * 16 = 48 bytes, and then the page numbers; the third number
  // is thus at 8 + 48 + 16 = 72.
  EXPECT_EQ(load_u64(&page[8 + 48 + 16]), 13u);
  EXPECT_EQ(load_u32(&page[80]), 89u);
  EXPECT_EQ(load_u32(&page[84]), 91u);
  EXPECT_EQ(std::string(page.begin() + 88, page.begin() + 91), "bdd");
  EXPECT_EQ(*page_checksum(page, w), checksum_of(Bytes(page.data(), 91)));
  auto b = BranchView::parse(page, std::nullopt);
  ASSERT_TRUE(b);
  // A key equal to a branch key belongs to the child left of that boundary.
  struct Probe {
    std::string key;
    uint32_t child;
  } probes[] = {{"a", 0}, {"b", 0}, {"ba", 1}, {"c", 1}, {"dd", 1}, {"dda", 2}, {"e", 2}};
  for (const auto& p : probes) EXPECT_EQ(b->child_for(as_bytes(p.key)), p.child) << p.key;
  EXPECT_EQ(b->child(2).page, 13u);
}

// The intact page has its key end, 13, at offset 4 and its value end, 14, at offset 8. Each case
// damages one field of a fresh copy.
TEST(Format, DamagedPagesAreCorruption) {
  Widths w;
  std::vector<Entry> entries = {{as_bytes("k"), as_bytes("v")}};
  std::vector<uint8_t> good(64, 0);
  encode_leaf(entries, w, good.data());
  struct Case {
    const char* name;
    size_t offset;
    uint32_t value;
    bool u32;
  } cases[] = {{"count 0", 2, 0, false},
               {"key end past page", 4, 1000, true},
               {"value end before key end", 8, 5, true},
               {"unknown type", 0, 9, false}};
  for (const auto& c : cases) {
    auto page = good;
    if (c.u32) {
      store_u32(&page[c.offset], c.value);
    } else if (c.offset == 0) {
      page[0] = static_cast<uint8_t>(c.value);
    } else {
      store_u16(&page[c.offset], static_cast<uint16_t>(c.value));
    }
    // The number of bytes to hash is worked out from the page's own fields, so a damaged field
    // must give an error here rather than a checksum of the wrong range.
    auto r = page_checksum(page, w);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::kCorrupted) << c.name;
  }
}

TEST(Format, TableDefinitionsOfTheTwoStoreTables) {
  std::string head;
  head += '\x03';                 // kind
  head += std::string(8, '\0');   // table length 0
  head += '\0';                   // no root
  head += std::string(32, '\0');  // tree header
  head += '\0';                   // key width variable
  head += std::string(4, '\0');
  std::string tail_bytes = std::string(1, '\0') + std::string(4, '\0');
  std::string tail_unit = std::string(1, '\x01') + std::string(4, '\0');
  // The explicit length is needed because a string built from the bare literal would stop at the
  // first zero byte.
  std::string aligns = std::string("\x01\0\0\0\x01\0\0\0", 8);
  std::string name_len = std::string("\x06\0\0\0", 4);
  // The stored length 6 covers the key type name with its leading classification byte, 1 + 5. The
  // value type name has no length of its own and runs to the end.
  std::string objects = head + tail_bytes + aligns + name_len + "\x01&[u8]" + "\x01&[u8]";
  std::string heads = head + tail_unit + aligns + name_len + "\x01&[u8]" + "\x01()";
  EXPECT_EQ(encode_stored_table(new_stored_table(ValueType::kBytes)), bytes_of(objects));
  EXPECT_EQ(encode_stored_table(new_stored_table(ValueType::kUnit)), bytes_of(heads));

  StoredTable t = new_stored_table(ValueType::kBytes);
  t.length = 42;
  t.root = TreeHeader{PageNumber{1, 2, 3}.pack(), Checksum{7, 8}, 42};
  auto enc = encode_stored_table(t);
  // The root flag follows 1 byte of kind and 8 of length, which puts the root's page number at 10
  // and its checksum at 18.
  EXPECT_EQ(enc[9], 1);
  EXPECT_EQ(load_u64(&enc[10]), t.root->root);
  EXPECT_EQ(load_checksum(&enc[18]), (Checksum{7, 8}));
  EXPECT_EQ(*decode_stored_table(enc), t);

  auto multimap = t;
  // A multimap kind is refused by check_definition, whereas the kind byte 2 below already fails in
  // decoding.
  multimap.kind = kMultimapTable;
  auto r = check_definition(multimap, {"m", ValueType::kBytes});
  EXPECT_EQ(r.error().message(), "m is a multimap table");
  auto older = enc;
  older[0] = 2;
  EXPECT_EQ(decode_stored_table(older).error().kind(), ErrorKind::kCorrupted);
  auto widened = t;
  // A fixed key width of 8 contradicts the variable-width byte keys the store expects, and the
  // message reports the stored width.
  widened.widths.key = 8;
  EXPECT_EQ(check_definition(widened, {"t", ValueType::kBytes}).error().message(),
            "Current definition of &[u8] does not match stored definition (width=8, alignment=1)");
}

}  // namespace
}  // namespace lode_test
