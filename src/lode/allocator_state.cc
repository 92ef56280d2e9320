/*
 * Persists the page allocator's free blocks in a tree table and rebuilds the allocator from it.
 * Saving writes that table first, then a directory tree that records its root, and returns the
 * directory's header. Loading takes such a header and goes the other way, from directory to table
 * to allocator. Both trees are verified before they are read, and the system pages are then
 * reserved in the rebuilt allocator.
 */
#include "lode/allocator_state.h"

#include <map>

#include "lode/table_definition.h"
#include "lode/tree_read.h"

namespace lode {

namespace {

const char kAllocatorTable[] = "lode_allocator";

// Keys of the allocator table: the empty key holds the layout the free lists
// describe; each region's free blocks are under its index, big-endian, so that
// regions sort in order.
std::vector<uint8_t> region_key(uint32_t region) {
  return {static_cast<uint8_t>(region >> 24), static_cast<uint8_t>(region >> 16),
          static_cast<uint8_t>(region >> 8), static_cast<uint8_t>(region)};
}

// One u32 per free block: index in bits 0-19, order above.
uint32_t pack_block(const PageNumber& p) {
  // The index must stay below 2^20, or it would run into the order bits. Order 3 at index 5 packs
  // to 0x300005.
  return p.index | (uint32_t{p.order} << 20);
}

}  // namespace

Result<TreeHeader> save_allocator_state(Pager& pager, PageWriter& writer, const Geometry& recorded,
                                        const std::vector<PageNumber>& free,
                                        const std::optional<JournalState>& journal) {
  std::map<uint32_t, std::vector<uint8_t>> by_region;
  for (const PageNumber& p : free) {
    std::vector<uint8_t>& v = by_region[p.region];
    v.resize(v.size() + 4);
    store_u32(v.data() + v.size() - 4, pack_block(p));
  }
  WriteScratch scratch;
  MutableTree table(pager, scratch, Widths{}, std::nullopt);
  uint8_t layout[8];
  store_u32(layout, recorded.full_regions);
  store_u32(layout + 4, recorded.trailing_pages);
  LODE_TRY(table.insert(Bytes(), Bytes(layout, 8)));
  for (const auto& [region, blocks] : by_region) {
    LODE_TRY(table.insert(region_key(region), blocks));
  }
  StoredTable def = new_stored_table(ValueType::kBytes);
  // The table is finished before the directory gets its entry, since the entry encodes the table's
  // root and length.
  def.root = LODE_TRY(table.finish(writer));
  def.length = table.length();
  MutableTree directory(pager, scratch, Widths{}, std::nullopt);
  LODE_TRY(directory.insert(as_bytes(kAllocatorTable), encode_stored_table(def)));
  if (journal) LODE_TRY(add_journal_table(pager, scratch, writer, directory, *journal));
  auto root = LODE_TRY(directory.finish(writer));
  return *root;
}

Result<PageAllocator> load_allocator_state(Pager& pager, const TreeHeader& system_root,
                                           const Geometry& current,
                                           std::vector<PageNumber>* system_pages) {
  LODE_TRY(tree_verify(pager, system_root, Widths{}, system_pages));
  auto entry = LODE_TRY(tree_get(pager, system_root.root, as_bytes(kAllocatorTable), Widths{}));
  if (!entry) return fail(Error::corrupted("system tables lack the allocator state"));
  StoredTable def = LODE_TRY(decode_stored_table(entry->bytes()));
  if (!def.root || def.widths != Widths{}) {
    return fail(Error::corrupted("invalid allocator state table"));
  }
  LODE_TRY(tree_verify(pager, *def.root, def.widths, system_pages));

  // Only the two stored counts are overwritten below; region_capacity keeps the current geometry's
  // value.
  Geometry recorded = current;
  bool have_layout = false;
  std::vector<PageNumber> free;
  // The callback can only return a bool, so an error found inside it is kept here and returned
  // after the walk.
  std::optional<Error> bad;
  LODE_TRY(tree_for_each(pager, def.root->root, def.widths, [&](Bytes key, Bytes value) {
    if (key.empty() && value.size() == 8) {
      recorded.full_regions = load_u32(value.data());
      recorded.trailing_pages = load_u32(value.data() + 4);
      have_layout = true;
      return true;
    }
    // An empty key whose value is not 8 bytes also ends up here and is rejected.
    if (key.size() != 4 || value.size() % 4 != 0) {
      bad = Error::corrupted("invalid allocator state entry");
      return false;
    }
    uint32_t region =
        (uint32_t{key[0]} << 24) | (uint32_t{key[1]} << 16) | (uint32_t{key[2]} << 8) | key[3];
    for (size_t i = 0; i < value.size(); i += 4) {
      uint32_t b = load_u32(value.data() + i);
      uint32_t order = b >> 20;
      // Checked before the cast to uint8_t below, which would turn an order of 256 into 0.
      if (order > kMaxOrder) {
        bad = Error::corrupted("invalid allocator state entry");
        return false;
      }
      free.push_back(PageNumber{region, b & 0xFFFFF, static_cast<uint8_t>(order)});
    }
    return true;
  }));
  if (bad) return fail(std::move(*bad));
  // The recorded layout may be smaller than the current one, never larger: 2 full regions and 100
  // trailing pages fit a current 3 and 0, but not 2 and 50.
  bool grew_or_same = recorded.full_regions < current.full_regions ||
                      (recorded.full_regions == current.full_regions &&
                       recorded.trailing_pages <= current.trailing_pages);
  if (!have_layout || !grew_or_same || recorded.trailing_pages >= recorded.region_capacity) {
    return fail(Error::corrupted("invalid allocator state layout"));
  }
  PageAllocator allocator = LODE_TRY(PageAllocator::from_free(recorded, std::move(free)));
  allocator.extend_to(current);
  // Comes after extend_to, so that pages beyond the recorded layout are already covered. The
  // caller must pass a non-null system_pages.
  for (const PageNumber& p : *system_pages) {
    if (!allocator.reserve(p)) return fail(Error::corrupted("system page marked free"));
  }
  return allocator;
}

}  // namespace lode
