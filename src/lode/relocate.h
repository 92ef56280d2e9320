// Moving the pages of stored trees to other places in the file, unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "lode/error.h"
#include "lode/format.h"
#include "lode/page_allocator.h"
#include "lode/pager.h"
#include "lode/tree_write.h"

namespace lode {

// Where a tree's pages lie. Only branches are read: the children of a branch whose
// first child is a leaf are taken for leaves (a deeper page among them is moved
// whole, like a leaf, so the guess can only leave pages where they are). A page
// number that is malformed or outside `g` is corruption.
struct TreeShape {
  std::vector<uint64_t> branches;  // packed page numbers
  std::vector<uint64_t> leaves;
};
Result<void> tree_shape(Pager& pager, const Geometry& g, uint64_t root, const Widths& w,
                        TreeShape* out);

// Writes anew through `writer` every page of the tree that `moves` picks, byte for
// byte (a leaf keeps its checksum), and every branch above one; the pages it stops
// referencing go to `replaced`. Returns the new root.
Result<ChildPointer> relocate_tree(Pager& pager, const ChildPointer& root, const Widths& w,
                                   const TreeShape& shape,
                                   const std::function<bool(uint64_t page)>& moves,
                                   PageWriter& writer, std::vector<uint64_t>* replaced);

// The smallest end (a data page counted across regions) such that every page in
// `pages` that reaches past it, and `rewritten` pages besides (branches above
// them, of order 0), fit into the free blocks of `allocator` below it, and such
// that the pages past it hold at most `max_bytes`. The end of the layout when
// nothing can move.
uint64_t lowest_end(const PageAllocator& allocator, const std::vector<uint64_t>& pages,
                    uint64_t rewritten, uint64_t max_bytes);

// The lowest end in [lo, hi) that `fits`, or `hi`; `fits` holds for every end
// above one it holds for.
uint64_t lowest_fitting(uint64_t lo, uint64_t hi, const std::function<bool(uint64_t end)>& fits);

// Data page `p` starts at, and the one past its end, counted across regions.
uint64_t global_start(const Geometry& g, uint64_t packed);
uint64_t global_end(const Geometry& g, uint64_t packed);

}  // namespace lode
