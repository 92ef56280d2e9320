// Reading stored B-trees: lookup, ordered visit and full verification.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lode/format.h"
#include "lode/page.h"
#include "lode/pager.h"
#include "lode/value.h"

namespace lode {

// Deeper trees than this only come from damaged files.
inline constexpr int kMaxTreeDepth = 64;

// Called for each entry in key order; returning false stops the visit.
using EntryVisitor = std::function<bool(Bytes key, Bytes value)>;

// A page longer than the page size that is a leaf of a single entry: a large value
// kept alone, whose key is known from the page's head without reading the value.
struct LoneLeaf {
  Page head;  // holds `key`
  Bytes key;
  // Where the value lies in the page, as the head states it (checked against the
  // page's length only when it is read).
  uint64_t value_begin = 0;
  uint64_t value_end = 0;
};
// True, with `out` filled, when the page at `page` is a lone leaf; false when it is
// not one or is of order 0 (small pages are cheaper to read whole).
Result<bool> peek_lone_leaf(Pager& pager, uint64_t page, const Widths& w, LoneLeaf* out);

Result<std::optional<Value>> tree_get(Pager& pager, uint64_t root, Bytes key, const Widths& w);

// Copies the value under `key` into `out` when it is exactly out.size() bytes; false
// when the key is missing or its value has another length. A large value kept alone
// is read from the file straight into `out`, bypassing the cache.
Result<bool> tree_get_into(Pager& pager, uint64_t root, Bytes key, const Widths& w,
                           std::span<uint8_t> out);

// Visits every entry of the tree at `root` in key order; false when the visitor
// stopped early. Keys that are not strictly ascending are reported as corruption.
Result<bool> tree_for_each(Pager& pager, uint64_t root, const Widths& w, const EntryVisitor& visit);

// One page of a tree, as tree_pages lists them.
struct TreePage {
  uint64_t page = 0;         // packed page number
  Checksum checksum;         // as its parent holds it
  size_t parent = SIZE_MAX;  // index of the parent in the list; SIZE_MAX for the root
  bool leaf = false;
  uint64_t used = 0;      // bytes the checksum covers (0 for lone leaves, which are not read)
  std::string first_key;  // of a leaf
};

// Every page of the tree at `root`, each parent before its children and the leaves
// in key order. Lone leaves are known by their heads and not read whole.
Result<void> tree_pages(Pager& pager, const TreeHeader& root, const Widths& w,
                        std::vector<TreePage>* out);

// Recomputes every page checksum from the file and compares it with the one its
// parent (or `root.checksum`) holds; also checks key order and separator bounds.
// Appends each page of the tree to `pages` when given.
Result<void> tree_verify(Pager& pager, const TreeHeader& root, const Widths& w,
                         std::vector<PageNumber>* pages);

}  // namespace lode
