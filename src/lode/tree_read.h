// Reading stored B-trees: lookup, ordered visit and full verification.
#pragma once

#include <functional>
#include <optional>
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

Result<std::optional<Value>> tree_get(Pager& pager, uint64_t root, Bytes key, const Widths& w);

// Visits every entry of the tree at `root` in key order; false when the visitor
// stopped early. Keys that are not strictly ascending are reported as corruption.
Result<bool> tree_for_each(Pager& pager, uint64_t root, const Widths& w, const EntryVisitor& visit);

// Recomputes every page checksum from the file and compares it with the one its
// parent (or `root.checksum`) holds; also checks key order and separator bounds.
// Appends each page of the tree to `pages` when given.
Result<void> tree_verify(Pager& pager, const TreeHeader& root, const Widths& w,
                         std::vector<PageNumber>* pages);

}  // namespace lode
