/*
 * Finds where a tree's pages lie, chooses how far the layout could be cut, and copies the pages in
 * the way. tree_shape() lists branches and leaves; lowest_end() searches for the smallest end
 * whose displaced pages fit into free blocks below it; relocate_tree() then rewrites the picked
 * pages and the branches above them. The branch list from tree_shape() also drives
 * relocate_tree(), so both must be given the same tree. Positions are compared as data page counts
 * running across all regions.
 */
#include "lode/relocate.h"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_set>

#include "lode/tree_read.h"

namespace lode {

namespace {

Error too_deep() {
  return Error::corrupted("tree deeper than " + std::to_string(kMaxTreeDepth));
}

Result<void> check_in(const Geometry& g, uint64_t page) {
  PageNumber p = LODE_TRY(PageNumber::unpack(page));
  if (!g.contains(p)) {
    return fail(Error::corrupted("page " + std::to_string(page) + " outside the layout"));
  }
  return {};
}

// The first byte of a page tells its kind, so one byte is enough when the page is not cached.
Result<bool> is_branch(Pager& pager, uint64_t page) {
  Page head = LODE_TRY(pager.read_head(page, 1));
  return head.size > 0 && head.data[0] == kBranchPage;
}

Result<void> shape_of_branch(Pager& pager, const Geometry& g, uint64_t page, const Widths& w,
                             TreeShape* out, int depth) {
  // Also ends the recursion when corrupt pointers form a cycle.
  if (depth > kMaxTreeDepth) return fail(too_deep());
  Page p = LODE_TRY(pager.read(page));
  BranchView b = LODE_TRY(BranchView::parse(p.bytes(), w.key));
  out->branches.push_back(page);
  // When the first child is a leaf, its siblings are not read at all: a branch over 100 leaves
  // costs its own page and one byte of one child. Otherwise each child is tested by itself.
  const bool leaves = !LODE_TRY(is_branch(pager, b.child(0).page));
  for (uint32_t i = 0; i <= b.key_count(); ++i) {
    uint64_t child = b.child(i).page;
    LODE_TRY(check_in(g, child));
    if (leaves || !LODE_TRY(is_branch(pager, child))) {
      out->leaves.push_back(child);
    } else {
      LODE_TRY(shape_of_branch(pager, g, child, w, out, depth + 1));
    }
  }
  return {};
}

struct Relocator {
  Pager& pager;
  const Widths& w;
  // Tells branches from leaves without reading them. A branch missing here is copied like a leaf,
  // and its children are not visited.
  std::unordered_set<uint64_t> branches;
  const std::function<bool(uint64_t)>& moves;
  PageWriter& writer;
  std::vector<uint64_t>* replaced;

  // Returns `c` itself when nothing at or below it moved. Children go first, since a branch stores
  // their new page numbers and checksums. Moving one leaf under branch A of root R writes the
  // leaf, A and R, in that order, and leaves R's other subtrees alone.
  Result<ChildPointer> move(const ChildPointer& c, int depth) {
    if (depth > kMaxTreeDepth) return fail(too_deep());
    if (!branches.count(c.page)) {
      // A leaf that stays is not even read.
      if (!moves(c.page)) return c;
      Page p = LODE_TRY(pager.read(c.page));
      uint64_t page = LODE_TRY(writer.write_page(std::move(p)));
      replaced->push_back(c.page);
      // The bytes are the same, so the old checksum still holds.
      return ChildPointer{page, c.checksum};
    }
    Page p = LODE_TRY(pager.read(c.page));
    BranchView b = LODE_TRY(BranchView::parse(p.bytes(), w.key));
    bool changed = moves(c.page);
    std::vector<ChildPointer> children;
    children.reserve(b.key_count() + 1);
    for (uint32_t i = 0; i <= b.key_count(); ++i) {
      ChildPointer old = b.child(i);
      children.push_back(LODE_TRY(move(old, depth + 1)));
      // A child that was rewritten has a new page number, which forces this branch to be rewritten
      // even if `moves` did not pick it.
      changed = changed || children.back().page != old.page;
    }
    if (!changed) return c;
    std::vector<Bytes> keys;
    uint64_t key_bytes = 0;
    for (uint32_t i = 0; i < b.key_count(); ++i) {
      keys.push_back(b.key(i));
      key_bytes += keys.back().size();
    }
    uint64_t size = branch_size(keys.size(), key_bytes, w.key);
    // Doubles up to a valid page length: with pages of 4096, a branch of 9000 bytes gets 16384.
    uint64_t length = pager.page_size();
    while (length < size) length *= 2;
    // Zeroed, so the padding after the encoded branch has defined contents. The checksum below
    // covers only the first `size` bytes, not that padding.
    std::shared_ptr<uint8_t[]> buf(new uint8_t[length]());
    encode_branch(keys, children, w.key, buf.get());
    Checksum checksum = checksum_of(Bytes(buf.get(), size));
    uint64_t page = LODE_TRY(writer.write_page(Page{std::move(buf), length}));
    replaced->push_back(c.page);
    return ChildPointer{page, checksum};
  }
};

// A run of data pages [start, end) in the global count.
struct Block {
  uint64_t start, end;
  uint32_t order;
};

}  // namespace

Result<void> tree_shape(Pager& pager, const Geometry& g, uint64_t root, const Widths& w,
                        TreeShape* out) {
  LODE_TRY(check_in(g, root));
  if (LODE_TRY(is_branch(pager, root))) return shape_of_branch(pager, g, root, w, out, 0);
  // A tree of a single leaf. `out` is appended to and not cleared, so the shapes of several trees
  // can be gathered in one.
  out->leaves.push_back(root);
  return {};
}

Result<ChildPointer> relocate_tree(Pager& pager, const ChildPointer& root, const Widths& w,
                                   const TreeShape& shape,
                                   const std::function<bool(uint64_t page)>& moves,
                                   PageWriter& writer, std::vector<uint64_t>* replaced) {
  // `replaced` counts only on success: after an error it may list pages that the old tree still
  // uses.
  Relocator r{pager, w, {shape.branches.begin(), shape.branches.end()}, moves, writer, replaced};
  return r.move(root, 0);
}

// Unpacks the fields without checking them. Order 2, region 1 and index 3 with a region capacity
// of 1000 give 1000 + (3 << 2) = 1012, and global_end() gives 1016.
uint64_t global_start(const Geometry& g, uint64_t packed) {
  uint64_t order = packed >> 59, index = packed & ((uint64_t{1} << 20) - 1);
  uint64_t region = (packed >> 20) & ((uint64_t{1} << 20) - 1);
  return region * g.region_capacity + (index << order);
}

// Binary search that never tests `hi` itself. In [0, 8) with 5 the lowest fit, it tries 4, 6 and 5
// and returns 5.
uint64_t lowest_fitting(uint64_t lo, uint64_t hi, const std::function<bool(uint64_t end)>& fits) {
  while (lo < hi) {
    uint64_t mid = lo + (hi - lo) / 2;
    if (fits(mid)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return hi;
}

uint64_t global_end(const Geometry& g, uint64_t packed) {
  return global_start(g, packed) + (uint64_t{1} << (packed >> 59));
}

uint64_t lowest_end(const PageAllocator& allocator, const std::vector<uint64_t>& pages,
                    uint64_t rewritten, uint64_t max_bytes) {
  const Geometry& g = allocator.geometry();
  const uint64_t layout_end = g.data_pages();
  std::vector<Block> used, free;
  for (uint64_t p : pages) {
    used.push_back(Block{global_start(g, p), global_end(g, p), static_cast<uint32_t>(p >> 59)});
  }
  for (const PageNumber& p : allocator.free_blocks()) {
    uint64_t start = global_start(g, p.pack());
    free.push_back(Block{start, start + (uint64_t{1} << p.order), p.order});
  }
  // Whether the pages reaching past `end` fit into the free blocks below it: a
  // block of order k takes a page of its order or two halves of the order below.
  auto fits = [&](uint64_t end) {
    std::array<uint64_t, kMaxOrder + 1> need{}, have{};
    uint64_t bytes = 0;
    bool any = false;
    for (const Block& b : used) {
      // A page that straddles `end` has to move as well, while a free block below counts only if
      // it lies wholly before `end`.
      if (b.end <= end) continue;
      any = true;
      need[b.order] += 1;
      bytes += uint64_t{g.page_size} << b.order;
    }
    // Without pages to move no branch is rewritten either, so `rewritten` is not asked for. An
    // empty `pages` therefore yields end 0.
    if (!any) return true;
    if (bytes > max_bytes) return false;
    need[0] += rewritten;
    for (const Block& b : free) {
      if (b.end <= end) have[b.order] += 1;
    }
    uint64_t spare = 0;
    // Goes from large to small, passing leftover blocks down as two halves each. Two free blocks
    // of order 1 and no need at that order leave 4 for order 0, enough for 3 pages.
    for (int o = kMaxOrder; o >= 0; --o) {
      uint64_t available = have[o] + spare;
      if (available < need[o]) return false;
      // The cap keeps repeated doubling from overflowing.
      spare = std::min<uint64_t>((available - need[o]) * 2, uint64_t{1} << 40);
    }
    return true;
  };
  return lowest_fitting(0, layout_end, fits);
}

}  // namespace lode
