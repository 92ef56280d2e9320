/*
 * Walks stored trees from a root page down, to look up one key, visit entries in order, check a
 * whole tree or list its pages. The first byte of a page tells a branch from a leaf, and a branch
 * of n keys has n + 1 children. Lookups and the page list first try peek_lone_leaf, which learns
 * the key and the value's place from the head of a one-entry leaf, so that a large value is read
 * only when wanted. Each descent is bounded by kMaxTreeDepth, so damaged links end in an error and
 * not in an endless walk.
 */
#include "lode/tree_read.h"

#include <algorithm>
#include <string>
#include <unordered_set>

namespace lode {

namespace {

Error too_deep() {
  return Error::corrupted("tree deeper than " + std::to_string(kMaxTreeDepth));
}

struct Visit {
  Pager& pager;
  const Widths& widths;
  const EntryVisitor& visit;
  std::string last_key;
  // Tells "no leaf yet" from a last key that is empty. Without it, a tree whose first key is empty
  // would fail the order check, as two empty keys compare equal.
  bool have_last = false;
  bool stopped = false;

  Result<void> node(uint64_t page, int depth) {
    if (depth > kMaxTreeDepth) return fail(too_deep());
    Page p = LODE_TRY(pager.read(page));
    if (p.size > 0 && p.data[0] == kBranchPage) {
      BranchView b = LODE_TRY(BranchView::parse(p.bytes(), widths.key));
      for (uint32_t i = 0; i <= b.key_count() && !stopped; ++i) {
        LODE_TRY(node(b.child(i).page, depth + 1));
      }
      return {};
    }
    LeafView leaf = LODE_TRY(LeafView::parse(p.bytes(), widths));
    for (uint32_t i = 0; i < leaf.count(); ++i) {
      // The first key of a leaf is checked against the last key of the leaf before it. Entries
      // ahead of a misplaced key have already gone to the visitor when the error comes back.
      Bytes prev = i == 0 ? as_bytes(last_key) : leaf.key(i - 1);
      if ((i > 0 || have_last) && compare_keys(prev, leaf.key(i)) >= 0) {
        return fail(Error::corrupted("keys out of order"));
      }
      if (!visit(leaf.key(i), leaf.value(i))) {
        stopped = true;
        return {};
      }
    }
    last_key = to_string(leaf.key(leaf.count() - 1));
    have_last = true;
    return {};
  }
};

struct Verify {
  Pager& pager;
  const Widths& widths;
  std::vector<PageNumber>* pages;
  std::unordered_set<uint64_t> seen;

  // Keys of this subtree must lie in (low, high]; absent bounds are open.
  Result<void> node(uint64_t page, const Checksum& expected, std::optional<std::string> low,
                    std::optional<std::string> high, int depth) {
    if (depth > kMaxTreeDepth) return fail(too_deep());
    PageNumber pn = LODE_TRY(PageNumber::unpack(page));
    // A page may have one parent only. This also ends a loop of pages before the depth limit does.
    if (!seen.insert(page).second) return fail(Error::corrupted("page reachable twice"));
    Page p = LODE_TRY(pager.read_stored(page));
    Checksum actual = LODE_TRY(page_checksum(p.bytes(), widths));
    if (actual != expected) {
      return fail(Error::corrupted("checksum mismatch in page " + std::to_string(page)));
    }
    if (pages) pages->push_back(pn);
    auto in_bounds = [&](Bytes k) {
      return (!low || compare_keys(as_bytes(*low), k) < 0) &&
             (!high || compare_keys(k, as_bytes(*high)) <= 0);
    };
    if (p.data[0] == kBranchPage) {
      BranchView b = LODE_TRY(BranchView::parse(p.bytes(), widths.key));
      for (uint32_t i = 0; i < b.key_count(); ++i) {
        if (!in_bounds(b.key(i)) || (i > 0 && compare_keys(b.key(i - 1), b.key(i)) >= 0)) {
          return fail(Error::corrupted("branch keys out of order"));
        }
      }
      for (uint32_t i = 0; i <= b.key_count(); ++i) {
        // Key i is the highest key child i may hold. With keys c and f and open outer bounds,
        // child 0 may hold keys up to c, child 1 those after c up to f, and child 2 those after f.
        std::optional<std::string> lo = i == 0 ? low : std::optional(to_string(b.key(i - 1)));
        std::optional<std::string> hi =
            i == b.key_count() ? high : std::optional(to_string(b.key(i)));
        ChildPointer c = b.child(i);
        LODE_TRY(node(c.page, c.checksum, std::move(lo), std::move(hi), depth + 1));
      }
      return {};
    }
    LeafView leaf = LODE_TRY(LeafView::parse(p.bytes(), widths));
    for (uint32_t i = 0; i < leaf.count(); ++i) {
      if (!in_bounds(leaf.key(i)) || (i > 0 && compare_keys(leaf.key(i - 1), leaf.key(i)) >= 0)) {
        return fail(Error::corrupted("leaf keys out of order"));
      }
    }
    return {};
  }
};

}  // namespace

// False means only that the head did not settle the matter, and the callers then read the page in
// the ordinary way. On true, `out->key` points into the bytes of `out->head`.
Result<bool> peek_lone_leaf(Pager& pager, uint64_t page, const Widths& w, LoneLeaf* out) {
  if ((page >> 59) == 0) return false;
  // Enough for the header and any key of the block store's size.
  constexpr size_t kHead = 512;
  Page head = LODE_TRY(pager.read_head_or_page(page, kHead));
  Bytes b = head.bytes().first(std::min(head.size, kHead));
  if (b.size() < 4 || b[0] != kLeafPage || load_u16(b.data() + 2) != 1) return false;
  // Four header bytes, then a 4-byte end offset for the key and one for the value, each left out
  // when that width is fixed. With both variable, a 5-byte key and a 100-byte value, the key
  // starts at 12 and ends at 17, and the value ends at 117.
  size_t start = 4 + (w.key ? 0 : 4) + (w.value ? 0 : 4);
  size_t end = w.key ? start + *w.key : (b.size() >= 8 ? load_u32(b.data() + 4) : 0);
  if (end < start || end > b.size()) return false;
  out->key = b.subspan(start, end - start);
  out->value_begin = end;
  if (w.value) {
    out->value_end = end + *w.value;
  } else {
    size_t table = 4 + (w.key ? 0 : 4);
    if (table + 4 > b.size()) return false;
    out->value_end = load_u32(b.data() + table);
    if (out->value_end < end) return false;
  }
  out->head = std::move(head);
  return true;
}

namespace {

Result<void> list_pages(Pager& pager, uint64_t page, const Checksum& checksum, size_t parent,
                        const Widths& w, std::vector<TreePage>* out, int depth) {
  if (depth > kMaxTreeDepth) return fail(too_deep());
  // The page goes in ahead of its children, so this is its place in `out`. They refer to it by
  // index, which stays valid as the vector grows.
  size_t self = out->size();
  LoneLeaf lone;
  if (LODE_TRY(peek_lone_leaf(pager, page, w, &lone))) {
    // The page was not read whole, so its covered length is left at 0.
    out->push_back(TreePage{page, checksum, parent, true, 0, to_string(lone.key)});
    return {};
  }
  Page p = LODE_TRY(pager.read(page));
  if (p.size > 0 && p.data[0] == kBranchPage) {
    BranchView b = LODE_TRY(BranchView::parse(p.bytes(), w.key));
    out->push_back(TreePage{page, checksum, parent, false, b.covered_length(), {}});
    for (uint32_t i = 0; i <= b.key_count(); ++i) {
      ChildPointer c = b.child(i);
      LODE_TRY(list_pages(pager, c.page, c.checksum, self, w, out, depth + 1));
    }
    return {};
  }
  LeafView leaf = LODE_TRY(LeafView::parse(p.bytes(), w));
  out->push_back(
      TreePage{page, checksum, parent, true, leaf.covered_length(), to_string(leaf.key(0))});
  return {};
}

}  // namespace

Result<void> tree_pages(Pager& pager, const TreeHeader& root, const Widths& w,
                        std::vector<TreePage>* out) {
  return list_pages(pager, root.root, root.checksum, SIZE_MAX, w, out, 0);
}

Result<std::optional<Value>> tree_get(Pager& pager, uint64_t root, Bytes key, const Widths& w) {
  uint64_t page = root;
  for (int depth = 0; depth <= kMaxTreeDepth; ++depth) {
    // A large value under another key is not read to learn that the key is absent.
    LoneLeaf lone;
    bool alone = LODE_TRY(peek_lone_leaf(pager, page, w, &lone));
    if (alone && compare_keys(lone.key, key) != 0) return std::nullopt;
    Page p = LODE_TRY(alone ? pager.read_value_page(page) : pager.read(page));
    if (p.size > 0 && p.data[0] == kBranchPage) {
      BranchView b = LODE_TRY(BranchView::parse(p.bytes(), w.key));
      page = b.child(b.child_for(key)).page;
      continue;
    }
    LeafView leaf = LODE_TRY(LeafView::parse(p.bytes(), w));
    auto [i, found] = leaf.search(key);
    if (!found) return std::nullopt;
    // The span points into the page's bytes, so the Value gets `p.data` along with it.
    return Value(p.data, leaf.value(i));
  }
  return fail(too_deep());
}

Result<bool> tree_get_into(Pager& pager, uint64_t root, Bytes key, const Widths& w,
                           std::span<uint8_t> out) {
  uint64_t page = root;
  for (int depth = 0; depth <= kMaxTreeDepth; ++depth) {
    LoneLeaf lone;
    if (LODE_TRY(peek_lone_leaf(pager, page, w, &lone))) {
      // The head already tells the value's length, so a mismatch is answered before anything is
      // written to `out`.
      if (compare_keys(lone.key, key) != 0 || lone.value_end - lone.value_begin != out.size()) {
        return false;
      }
      LODE_TRY(pager.read_into(page, lone.value_begin, out));
      return true;
    }
    Page p = LODE_TRY(pager.read(page));
    if (p.size > 0 && p.data[0] == kBranchPage) {
      BranchView b = LODE_TRY(BranchView::parse(p.bytes(), w.key));
      page = b.child(b.child_for(key)).page;
      continue;
    }
    LeafView leaf = LODE_TRY(LeafView::parse(p.bytes(), w));
    auto [i, found] = leaf.search(key);
    if (!found || leaf.value(i).size() != out.size()) return false;
    std::copy(leaf.value(i).begin(), leaf.value(i).end(), out.begin());
    return true;
  }
  return fail(too_deep());
}

Result<bool> tree_for_each(Pager& pager, uint64_t root, const Widths& w,
                           const EntryVisitor& visit) {
  Visit v{pager, w, visit, {}, false, false};
  LODE_TRY(v.node(root, 0));
  // False even when the visitor stopped at the very last entry.
  return !v.stopped;
}

Result<void> tree_verify(Pager& pager, const TreeHeader& root, const Widths& w,
                         std::vector<PageNumber>* pages) {
  // A null `pages` skips the list. After a failure it may hold the pages that passed up to then.
  Verify v{pager, w, pages, {}};
  return v.node(root.root, root.checksum, std::nullopt, std::nullopt, 0);
}

}  // namespace lode
