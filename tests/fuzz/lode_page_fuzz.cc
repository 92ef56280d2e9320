// The page and header readers on raw bytes: leaf and branch pages of any widths,
// the file header with its commit slots, and stored table definitions. Parsing
// checks bounds; whatever parses must be safe to walk entirely.
#include <cstdint>
#include <optional>

#include "fuzz_check.h"
#include "lode/format.h"
#include "lode/page.h"
#include "lode/table_definition.h"

namespace {

// The high bit selects nullopt; otherwise the low five bits are the width and bits 5 and 6 are
// ignored. So 0x85 gives nullopt, and 0x25 gives 5.
std::optional<uint32_t> width(uint8_t b) {
  if (b & 0x80) return std::nullopt;
  return b & 0x1f;  // 0..31 bytes, zero included
}

void walk_leaf(lode::Bytes page, const lode::Widths& w) {
  auto leaf = lode::LeafView::parse(page, w);
  if (!leaf) return;
  FUZZ_CHECK(leaf->covered_length() <= page.size(), "leaf covers bytes past the page");
  for (uint32_t i = 0; i < leaf->count(); ++i) {
    auto k = leaf->key(i);
    auto v = leaf->value(i);
    // Both ends are inclusive, so an empty key may point just past the last byte of the page.
    FUZZ_CHECK(k.data() >= page.data() && k.data() + k.size() <= page.data() + page.size(),
               "leaf key outside the page");
    FUZZ_CHECK(v.data() >= page.data() && v.data() + v.size() <= page.data() + page.size(),
               "leaf value outside the page");
    // Only the position is checked, and it may equal the count. A miss on a key just read from
    // this leaf is not a failure, so keys out of order pass.
    auto [at, found] = leaf->search(k);
    FUZZ_CHECK(at <= leaf->count(), "leaf search past the end");
    (void)found;
  }
  (void)lode::page_checksum(page, w);
}

void walk_branch(lode::Bytes page, std::optional<uint32_t> key_width) {
  auto branch = lode::BranchView::parse(page, key_width);
  if (!branch) return;
  FUZZ_CHECK(branch->covered_length() <= page.size(), "branch covers bytes past the page");
  for (uint32_t i = 0; i < branch->key_count(); ++i) {
    auto k = branch->key(i);
    FUZZ_CHECK(k.data() >= page.data() && k.data() + k.size() <= page.data() + page.size(),
               "branch key outside the page");
    // A branch has one more child than it has keys, so an index equal to key_count() is still
    // valid.
    FUZZ_CHECK(branch->child_for(k) <= branch->key_count(), "branch routes past its children");
  }
  // Runs to key_count() inclusive to reach the last child; with no keys, child 0 is still read.
  for (uint32_t i = 0; i <= branch->key_count(); ++i)
    (void)lode::PageNumber::unpack(branch->child(i).page);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Byte 0 picks the reader and bytes 1 and 2 give widths. The body starts at byte 3 even for
  // readers that ignore the widths, and may be empty.
  if (size < 3) return 0;
  lode::Bytes rest(data + 3, size - 3);
  switch (data[0] % 4) {
    case 0:
      walk_leaf(rest, lode::Widths{width(data[1]), width(data[2])});
      break;
    case 1:
      walk_branch(rest, width(data[1]));
      break;
    case 2:
      if (auto h = lode::decode_header(rest); h) {
        (void)lode::choose_slot(*h);
        (void)h->geometry.file_length();
        (void)h->geometry.fitting(rest.size());
      }
      break;
    case 3:
      if (auto t = lode::decode_stored_table(rest); t) {
        // The second decode only has to succeed; its result is not compared with the first.
        auto again = lode::decode_stored_table(lode::encode_stored_table(*t));
        FUZZ_CHECK(again, "an encoded table definition does not decode");
        (void)lode::table_type_text(*t);
      }
      break;
  }
  return 0;
}
