/*
 * Reads and writes B-tree leaf and branch pages as flat byte layouts. The parse functions check
 * every offset once and keep the section boundaries, so the accessors and the binary searches can
 * read entries without further checks. Variable-width keys and values have tables of end offsets,
 * counted from the start of the page, while fixed-width ones are found by multiplication and have
 * no table. page_checksum parses a page first to learn how many of its bytes count. The size
 * functions, encoders and parsers share one layout and must be changed together.
 */
#include "lode/page.h"

#include <cstring>
#include <string>

#include "lode/format.h"

namespace lode {

namespace {

Error bad_page(const char* what) {
  return Error::corrupted(std::string(what));
}

// Walks `count` u32 end offsets starting at `table`; each must lie in [start, limit].
Result<size_t> check_ends(const uint8_t* table, uint32_t count, size_t start, size_t limit) {
  // Each end must be at or after the one before it, so no entry gets a negative length. Equal
  // neighbours are allowed and mean an empty entry.
  size_t prev = start;
  for (uint32_t i = 0; i < count; ++i) {
    size_t e = load_u32(table + 4 * i);
    if (e < prev || e > limit) return fail(bad_page("end offset outside the page"));
    prev = e;
  }
  return prev;
}

}  // namespace

// The view keeps a pointer into `page` and copies nothing, so the bytes must outlive the view and
// the spans it returns. The widths must be those the page was encoded with, as they decide which
// tables exist.
Result<LeafView> LeafView::parse(Bytes page, const Widths& widths) {
  if (page.size() < 4 || page[0] != kLeafPage) return fail(bad_page("expected a leaf page"));
  LeafView v;
  v.page_ = page.data();
  v.widths_ = widths;
  v.count_ = load_u16(page.data() + 2);
  if (v.count_ == 0) return fail(bad_page("leaf page without entries"));
  uint64_t n = v.count_;
  // With 3 entries of variable key and value width the header is 4 + 12 + 12 = 28 bytes; with
  // fixed 8-byte keys it is 16. It must fit in the page before check_ends may read the tables.
  uint64_t header = 4 + (widths.key ? 0 : 4 * n) + (widths.value ? 0 : 4 * n);
  if (header > page.size()) return fail(bad_page("leaf page header outside the page"));
  v.header_ = header;
  if (widths.key) {
    uint64_t end = header + n * *widths.key;
    if (end > page.size()) return fail(bad_page("leaf keys outside the page"));
    v.keys_end_ = end;
  } else {
    // The last key's end is also where the values start, so it serves as the lower limit for the
    // value offsets below.
    v.keys_end_ = LODE_TRY(check_ends(page.data() + 4, v.count_, header, page.size()));
  }
  if (widths.value) {
    uint64_t end = v.keys_end_ + n * *widths.value;
    if (end > page.size()) return fail(bad_page("leaf values outside the page"));
    v.end_ = end;
  } else {
    const uint8_t* table = page.data() + 4 + (widths.key ? 0 : 4 * n);
    v.end_ = LODE_TRY(check_ends(table, v.count_, v.keys_end_, page.size()));
  }
  return v;
}

// `i` must be below count(). An entry starts where the previous one ends, and the first starts
// right after the header.
Bytes LeafView::key(uint32_t i) const {
  if (widths_.key) return Bytes(page_ + header_ + size_t{i} * *widths_.key, *widths_.key);
  size_t start = i == 0 ? header_ : load_u32(page_ + 4 + 4 * (i - 1));
  return Bytes(page_ + start, load_u32(page_ + 4 + 4 * i) - start);
}

Bytes LeafView::value(uint32_t i) const {
  if (widths_.value) return Bytes(page_ + keys_end_ + size_t{i} * *widths_.value, *widths_.value);
  const uint8_t* table = page_ + 4 + (widths_.key ? 0 : 4 * size_t{count_});
  size_t start = i == 0 ? keys_end_ : load_u32(table + 4 * (i - 1));
  return Bytes(page_ + start, load_u32(table + 4 * i) - start);
}

// Binary search that needs keys in ascending compare_keys order; parse does not check that order.
// Keys before `lo` are less than `k`, and keys from `hi` on are not. When every key is less, the
// result is count() and false.
std::pair<uint32_t, bool> LeafView::search(Bytes k) const {
  uint32_t lo = 0, hi = count_;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (compare_keys(key(mid), k) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return {lo, lo < count_ && compare_keys(key(lo), k) == 0};
}

Result<BranchView> BranchView::parse(Bytes page, std::optional<uint32_t> key_width) {
  if (page.size() < 8 || page[0] != kBranchPage) return fail(bad_page("expected a branch page"));
  BranchView v;
  v.page_ = page.data();
  v.key_width_ = key_width;
  v.keys_ = load_u16(page.data() + 2);
  if (v.keys_ == 0) return fail(bad_page("branch page without keys"));
  uint64_t k = v.keys_;
  // Each of the k + 1 children takes 24 bytes: a 16-byte checksum and an 8-byte page number. Two
  // variable-width keys give 8 + 72 + 8 = 88 bytes.
  uint64_t header = 8 + 24 * (k + 1) + (key_width ? 0 : 4 * k);
  if (header > page.size()) return fail(bad_page("branch page header outside the page"));
  v.header_ = header;
  if (key_width) {
    uint64_t end = header + k * *key_width;
    if (end > page.size()) return fail(bad_page("branch keys outside the page"));
    v.end_ = end;
  } else {
    v.end_ = LODE_TRY(check_ends(page.data() + 8 + 24 * (k + 1), v.keys_, header, page.size()));
  }
  return v;
}

Bytes BranchView::key(uint32_t i) const {
  if (key_width_) return Bytes(page_ + header_ + size_t{i} * *key_width_, *key_width_);
  const uint8_t* table = page_ + 8 + 24 * (size_t{keys_} + 1);
  size_t start = i == 0 ? header_ : load_u32(table + 4 * (i - 1));
  return Bytes(page_ + start, load_u32(table + 4 * i) - start);
}

// All checksums come first and then all page numbers, so the two parts of one child are not
// adjacent. `i` may equal key_count(), which is the last child.
ChildPointer BranchView::child(uint32_t i) const {
  size_t children = size_t{keys_} + 1;
  return ChildPointer{load_u64(page_ + 8 + 16 * children + 8 * i),
                      load_checksum(page_ + 8 + 16 * i)};
}

// A key equal to key(i) goes to child i, so each separator is the inclusive upper bound of the
// child to its left. With separators 10 and 20, key 10 goes to child 0, 11 to child 1 and 21 to
// child 2.
uint32_t BranchView::child_for(Bytes k) const {
  uint32_t lo = 0, hi = keys_;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (compare_keys(key(mid), k) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

uint64_t leaf_size(uint64_t count, uint64_t key_bytes, uint64_t value_bytes, const Widths& w) {
  return 4 + (w.key ? 0 : 4 * count) + (w.value ? 0 : 4 * count) + key_bytes + value_bytes;
}

uint64_t branch_size(uint64_t keys, uint64_t key_bytes, std::optional<uint32_t> key_width) {
  return 8 + 24 * (keys + 1) + (key_width ? 0 : 4 * keys) + key_bytes;
}

// Entries must already be in key order, number at most 65535 to fit the 16-bit count, and match
// any fixed width exactly, because a fixed width is not stored in the page.
void encode_leaf(std::span<const Entry> entries, const Widths& w, uint8_t* out) {
  uint32_t n = static_cast<uint32_t>(entries.size());
  out[0] = kLeafPage;
  out[1] = 0;
  store_u16(out + 2, static_cast<uint16_t>(n));
  uint8_t* key_ends = out + 4;
  uint8_t* value_ends = key_ends + (w.key ? 0 : 4 * size_t{n});
  size_t pos = 4 + (w.key ? 0 : 4 * size_t{n}) + (w.value ? 0 : 4 * size_t{n});
  for (uint32_t i = 0; i < n; ++i) {
    if (!entries[i].key.empty())
      std::memcpy(out + pos, entries[i].key.data(), entries[i].key.size());
    pos += entries[i].key.size();
    if (!w.key) store_u32(key_ends + 4 * i, static_cast<uint32_t>(pos));
  }
  // Values go in a second pass because all keys lie before the first value; `pos` carries on from
  // the end of the last key.
  for (uint32_t i = 0; i < n; ++i) {
    const Bytes& v = entries[i].value;
    if (!v.empty()) std::memcpy(out + pos, v.data(), v.size());
    pos += v.size();
    if (!w.value) store_u32(value_ends + 4 * i, static_cast<uint32_t>(pos));
  }
}

// `children` must hold one more element than `keys`, since the loop below runs through index k.
void encode_branch(std::span<const Bytes> keys, std::span<const ChildPointer> children,
                   std::optional<uint32_t> key_width, uint8_t* out) {
  size_t k = keys.size();
  out[0] = kBranchPage;
  out[1] = 0;
  store_u16(out + 2, static_cast<uint16_t>(k));
  store_u32(out + 4, 0);
  for (size_t i = 0; i <= k; ++i) {
    store_checksum(out + 8 + 16 * i, children[i].checksum);
    store_u64(out + 8 + 16 * (k + 1) + 8 * i, children[i].page);
  }
  uint8_t* ends = out + 8 + 24 * (k + 1);
  size_t pos = 8 + 24 * (k + 1) + (key_width ? 0 : 4 * k);
  for (size_t i = 0; i < k; ++i) {
    if (!keys[i].empty()) std::memcpy(out + pos, keys[i].data(), keys[i].size());
    pos += keys[i].size();
    if (!key_width) store_u32(ends + 4 * i, static_cast<uint32_t>(pos));
  }
}

Result<Checksum> page_checksum(Bytes page, const Widths& widths) {
  if (page.empty()) return fail(bad_page("empty page"));
  size_t covered;
  if (page[0] == kLeafPage) {
    covered = LODE_TRY(LeafView::parse(page, widths)).covered_length();
  } else if (page[0] == kBranchPage) {
    covered = LODE_TRY(BranchView::parse(page, widths.key)).covered_length();
  } else {
    return fail(bad_page("unknown page type"));
  }
  // Bytes after the last entry are left out, so whatever fills the rest of the page does not
  // affect the checksum.
  return checksum_of(page.first(covered));
}

}  // namespace lode
