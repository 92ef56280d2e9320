#include "lode/tree_write.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace lode {

// An editable copy of a page. Its entries and separators are views of bytes held by the scratch,
// either in pinned pages or in the arena, so the scratch must outlive the node's use.
struct MutableTree::Node {
  bool leaf = true;
  std::vector<Entry> entries;      // leaf
  std::vector<Bytes> keys;         // branch: separators
  std::vector<ChildRef> children;  // branch: keys.size() + 1 children
  // Running totals that give the encoded size without a walk over the node. Code that adds or
  // drops an entry or separator must adjust them too, or splits and page lengths come out wrong.
  uint64_t key_bytes = 0;
  uint64_t value_bytes = 0;
  // Index of the last insert: a leaf that overflows by appending splits at the end,
  // so ascending inserts leave full pages behind.
  size_t last_insert = std::numeric_limits<size_t>::max();
};

namespace {

// A page holds fewer than 65,536 entries or keys.
constexpr size_t kMaxCount = 65535;

// A leaf of small entries is one page, so that a change rewrites little. Where
// entries are large a leaf takes up to this many pages, enough for about
// kLeafEntries of them: a 4 KiB page holds only two 1.6 KiB values and leaves a
// fifth of itself over, a page four times as large a twentieth.
constexpr uint64_t kLeafPages = 4;
constexpr uint64_t kLeafEntries = 8;

// Bytes a leaf page may take for `count` entries of `bytes` (their cost in the page).
uint64_t leaf_capacity(uint64_t count, uint64_t bytes, uint64_t page_size) {
  uint64_t capacity = page_size;
  while (capacity < kLeafPages * page_size && bytes * kLeafEntries > capacity * count) {
    capacity *= 2;
  }
  return capacity;
}

using Node = MutableTree::Node;

// Finds the first separator not below the key; its index is the child to follow. A separator is
// the upper bound of the child on its left, so with separators 10 and 20 the key 10 goes to child
// 0, 11 to child 1 and 25 to child 2.
size_t branch_child_for(const Node& n, Bytes key) {
  auto it = std::lower_bound(n.keys.begin(), n.keys.end(), key,
                             [](Bytes a, Bytes b) { return compare_keys(a, b) < 0; });
  return static_cast<size_t>(it - n.keys.begin());
}

std::pair<size_t, bool> leaf_search(const Node& n, Bytes key) {
  auto it = std::lower_bound(n.entries.begin(), n.entries.end(), key,
                             [](const Entry& e, Bytes k) { return compare_keys(e.key, k) < 0; });
  size_t i = static_cast<size_t>(it - n.entries.begin());
  return {i, it != n.entries.end() && compare_keys(it->key, key) == 0};
}

}  // namespace

void WriteScratch::copy(Bytes a, Bytes b, Bytes* a_out, Bytes* b_out) {
  auto buf = std::make_unique<uint8_t[]>(a.size() + b.size() + 1);
  if (!a.empty()) std::memcpy(buf.get(), a.data(), a.size());
  if (!b.empty()) std::memcpy(buf.get() + a.size(), b.data(), b.size());
  *a_out = Bytes(buf.get(), a.size());
  *b_out = Bytes(buf.get() + a.size(), b.size());
  // Moving the pointer does not move the block, so both views stay valid for as long as the arena
  // keeps it.
  arena.push_back(std::move(buf));
}

MutableTree::MutableTree(Pager& pager, WriteScratch& scratch, Widths widths,
                         std::optional<TreeHeader> root)
    : pager_(pager), scratch_(scratch), widths_(widths) {
  if (root) {
    root_.emplace(ChildRef{});
    root_->page = root->root;
    root_->checksum = root->checksum;
    length_ = root->length;
  }
}

MutableTree::~MutableTree() = default;
MutableTree::MutableTree(MutableTree&&) noexcept = default;

uint64_t MutableTree::node_size(const Node& n) const {
  if (n.leaf) return leaf_size(n.entries.size(), n.key_bytes, n.value_bytes, widths_);
  return branch_size(n.keys.size(), n.key_bytes, widths_.key);
}

uint64_t MutableTree::leaf_bytes(const Node& n) const {
  return leaf_capacity(n.entries.size(), node_size(n) - 4, pager_.page_size());
}

bool MutableTree::oversized(const Node& n) const {
  if (n.leaf) {
    return n.entries.size() > 1 && (n.entries.size() > kMaxCount || node_size(n) > leaf_bytes(n));
  }
  // A branch needs a key on each side of the one it gives up, so fewer than three
  // keys stay together whatever their size.
  return n.keys.size() >= 3 && (n.keys.size() > kMaxCount || node_size(n) > pager_.page_size());
}

// Turns a stored child into an editable node, or hands back the node it already has. `ref.page`
// keeps the old number, which lets absorb_neighbours() drop the node and fall back to the stored
// page.
Result<MutableTree::Node*> MutableTree::materialize(ChildRef& ref) {
  if (ref.node) return ref.node.get();
  Page page = LODE_TRY(pager_.read(ref.page));
  auto n = std::make_unique<Node>();
  if (page.size > 0 && page.data[0] == kBranchPage) {
    BranchView b = LODE_TRY(BranchView::parse(page.bytes(), widths_.key));
    n->leaf = false;
    n->keys.reserve(b.key_count());
    n->children.resize(b.key_count() + 1);
    for (uint32_t i = 0; i < b.key_count(); ++i) {
      n->keys.push_back(b.key(i));
      n->key_bytes += b.key(i).size();
    }
    for (uint32_t i = 0; i <= b.key_count(); ++i) {
      ChildPointer c = b.child(i);
      n->children[i].page = c.page;
      n->children[i].checksum = c.checksum;
    }
  } else {
    LeafView leaf = LODE_TRY(LeafView::parse(page.bytes(), widths_));
    n->entries.reserve(leaf.count() + 1);
    for (uint32_t i = 0; i < leaf.count(); ++i) {
      n->entries.push_back(Entry{leaf.key(i), leaf.value(i)});
      n->key_bytes += leaf.key(i).size();
      n->value_bytes += leaf.value(i).size();
    }
  }
  // The views taken above point into this page, so it has to stay pinned. absorb_neighbours()
  // undoes a load by popping the last entry of `replaced`, so exactly one is pushed per load.
  scratch_.pins.push_back(std::move(page));
  scratch_.replaced.push_back(ref.page);
  ref.node = std::move(n);
  return ref.node.get();
}

// Walks down through changed nodes. At the first child that exists only as a stored page,
// tree_get() takes over the search.
Result<std::optional<Value>> MutableTree::get(Bytes key) {
  if (!root_) return std::nullopt;
  ChildRef* ref = &*root_;
  while (ref->node) {
    Node& n = *ref->node;
    if (n.leaf) {
      auto [i, found] = leaf_search(n, key);
      if (!found) return std::nullopt;
      // Changed nodes point into memory the transaction may still replace: copy out.
      auto copy = std::make_shared<std::vector<uint8_t>>(n.entries[i].value.begin(),
                                                         n.entries[i].value.end());
      Bytes bytes(copy->data(), copy->size());
      return Value(std::move(copy), bytes);
    }
    ref = &n.children[branch_child_for(n, key)];
  }
  return tree_get(pager_, ref->page, key, widths_);
}

Result<bool> MutableTree::insert(Bytes key, Bytes value) {
  Bytes k, v;
  scratch_.copy(key, value, &k, &v);
  return insert_copied(k, v);
}

Result<bool> MutableTree::insert(Bytes key, const Value& value) {
  Bytes k, unused;
  scratch_.copy(key, Bytes(), &k, &unused);
  scratch_.owners.push_back(value.owner());
  return insert_copied(k, value.bytes());
}

Result<bool> MutableTree::insert_copied(Bytes k, Bytes v) {
  modified_ = true;
  if (!root_) {
    root_.emplace(ChildRef{});
    root_->node = std::make_unique<Node>();
    root_->node->entries.push_back(Entry{k, v});
    root_->node->key_bytes = k.size();
    root_->node->value_bytes = v.size();
    length_ = 1;
    return false;
  }
  LoneLeaf lone;
  if (LODE_TRY(lone_leaf(*root_, &lone))) {
    // A root that is a large value alone gets a branch above it instead.
    auto top = std::make_unique<Node>();
    top->leaf = false;
    top->children.push_back(std::move(*root_));
    bool replaced = insert_beside(*top, 0, std::move(lone), k, v);
    root_.emplace(ChildRef{});
    if (top->keys.empty()) {
      *root_ = std::move(top->children[0]);
    } else {
      root_->node = std::move(top);
    }
    if (!replaced) ++length_;
    return replaced;
  }
  Node* root = LODE_TRY(materialize(*root_));
  bool replaced = LODE_TRY(insert_into(*root, k, v, 0));
  if (!replaced) ++length_;
  grow_root();
  return replaced;
}

Result<bool> MutableTree::insert_into(Node& n, Bytes key, Bytes value, int depth) {
  // A damaged file can hold a branch that leads back to itself.
  if (depth > kMaxTreeDepth) {
    return fail(Error::corrupted("tree deeper than " + std::to_string(kMaxTreeDepth)));
  }
  if (n.leaf) {
    auto [i, found] = leaf_search(n, key);
    if (found) {
      n.value_bytes = n.value_bytes - n.entries[i].value.size() + value.size();
      n.entries[i].value = value;
      return true;
    }
    n.entries.insert(n.entries.begin() + static_cast<ptrdiff_t>(i), Entry{key, value});
    n.key_bytes += key.size();
    n.value_bytes += value.size();
    n.last_insert = i;
    return false;
  }
  size_t i = branch_child_for(n, key);
  LoneLeaf lone;
  if (LODE_TRY(lone_leaf(n.children[i], &lone))) {
    return insert_beside(n, i, std::move(lone), key, value);
  }
  Node* child = LODE_TRY(materialize(n.children[i]));
  bool replaced = LODE_TRY(insert_into(*child, key, value, depth + 1));
  // The child may have overflowed. Splitting it adds separators to this node, which may then
  // overflow in turn; that is settled one level up.
  split_child(n, i);
  return replaced;
}

Result<bool> MutableTree::lone_leaf(const ChildRef& ref, LoneLeaf* out) {
  if (ref.node) return false;
  return peek_lone_leaf(pager_, ref.page, widths_, out);
}

// A large value kept alone is neither read nor rewritten when a key lands next to
// it: the new entry gets a leaf of its own beside it (or replaces it).
bool MutableTree::insert_beside(Node& n, size_t i, LoneLeaf lone, Bytes key, Bytes value) {
  auto leaf = std::make_unique<Node>();
  leaf->entries.push_back(Entry{key, value});
  leaf->key_bytes = key.size();
  leaf->value_bytes = value.size();
  int c = compare_keys(key, lone.key);
  if (c == 0) {
    // Recorded here because this page is replaced without going through materialize(), which does
    // it for the others.
    scratch_.replaced.push_back(n.children[i].page);
    n.children[i].node = std::move(leaf);
    return true;
  }
  // Child i holds the keys up to its separator: the smaller of the two keys
  // becomes the separator between them.
  Bytes separator = c < 0 ? key : lone.key;
  ChildRef ref;
  ref.node = std::move(leaf);
  // Take separators 40 and 90 with the large value under 50 as child 1. Inserting 45 puts the new
  // leaf at 1 and gives 40, 45, 90; inserting 60 puts it at 2 and gives 40, 50, 90.
  size_t at = c < 0 ? i : i + 1;
  n.children.insert(n.children.begin() + static_cast<ptrdiff_t>(at), std::move(ref));
  n.keys.insert(n.keys.begin() + static_cast<ptrdiff_t>(i), separator);
  n.key_bytes += separator.size();
  // The separator may be a view of the lone key, whose bytes live in this head.
  scratch_.pins.push_back(std::move(lone.head));
  return false;
}

namespace {

// The two halves of a split node. `separator` is the upper bound of `left`: a leaf still holds
// that key, while a branch gives it up.
struct Cut {
  std::unique_ptr<Node> left, right;
  Bytes separator;
};

// Splits a leaf before entry m (0 < m < n).
Cut cut_leaf(Node& n, size_t m) {
  Cut c{std::make_unique<Node>(), std::make_unique<Node>(), n.entries[m - 1].key};
  c.left->entries.assign(n.entries.begin(), n.entries.begin() + static_cast<ptrdiff_t>(m));
  c.right->entries.assign(n.entries.begin() + static_cast<ptrdiff_t>(m), n.entries.end());
  for (Node* part : {c.left.get(), c.right.get()}) {
    for (const Entry& e : part->entries) {
      part->key_bytes += e.key.size();
      part->value_bytes += e.value.size();
    }
  }
  return c;
}

// Splits a branch at key m (0 < m < keys - 1); key m moves up as the separator.
Cut cut_branch(Node& n, size_t m) {
  Cut c{std::make_unique<Node>(), std::make_unique<Node>(), n.keys[m]};
  c.left->leaf = c.right->leaf = false;
  // With 5 keys and m = 2, the left part takes keys 0 and 1 with children 0 to 2, and the right
  // part takes keys 3 and 4 with children 3 to 5.
  auto km = n.keys.begin() + static_cast<ptrdiff_t>(m);
  auto cm = n.children.begin() + static_cast<ptrdiff_t>(m) + 1;
  c.left->keys.assign(n.keys.begin(), km);
  c.right->keys.assign(km + 1, n.keys.end());
  c.left->children.assign(std::make_move_iterator(n.children.begin()), std::make_move_iterator(cm));
  c.right->children.assign(std::make_move_iterator(cm), std::make_move_iterator(n.children.end()));
  for (Node* part : {c.left.get(), c.right.get()}) {
    for (Bytes k : part->keys) part->key_bytes += k.size();
  }
  return c;
}

}  // namespace

// Replaces child i by as many nodes as its contents need and adds the separators between them to
// the parent. Child i must already be an in-memory node. The parent may end up oversized, which is
// left to the caller.
void MutableTree::split_child(Node& parent, size_t i) {
  if (!oversized(*parent.children[i].node)) return;
  std::vector<std::unique_ptr<Node>> parts;
  std::vector<Bytes> separators;
  // Halve by bytes until every part fits (or cannot be split further).
  auto split = [&](auto&& self, std::unique_ptr<Node> n) -> void {
    if (!oversized(*n)) {
      parts.push_back(std::move(n));
      return;
    }
    size_t count = n->leaf ? n->entries.size() : n->keys.size();
    uint64_t half = node_size(*n) / 2;
    size_t m;
    // The last insert was an append, so only the new entry moves right and the left part keeps the
    // rest. The parts start without a `last_insert`, so any further cut goes by bytes.
    if (n->leaf && n->last_insert == count - 1) {
      m = count - 1;
    } else {
      // Smallest m whose prefix holds half the bytes, kept inside the valid range.
      uint64_t acc = 0;
      m = 0;
      while (m < count && acc < half) {
        // The cost only has to be close, since each part is tested again. If three entries count
        // as 1000, 3000 and 1000 bytes and half is near 2500, the loop stops at m = 2 and the left
        // part gets the first two.
        acc += n->leaf ? n->entries[m].key.size() + n->entries[m].value.size() + 8
                       : n->keys[m].size() + 28;
        ++m;
      }
      // Both sides must keep something: an entry in a leaf, a key in a branch besides the one
      // moving up. oversized() ensures at least two entries or three keys here, so neither range
      // is empty.
      m = n->leaf ? std::clamp<size_t>(m, 1, count - 1) : std::clamp<size_t>(m, 1, count - 2);
    }
    Cut c = n->leaf ? cut_leaf(*n, m) : cut_branch(*n, m);
    self(self, std::move(c.left));
    // Pushed between the two recursive calls, so the separators come out in key order, one fewer
    // than the parts.
    separators.push_back(c.separator);
    self(self, std::move(c.right));
  };
  split(split, std::move(parent.children[i].node));
  parent.children.erase(parent.children.begin() + static_cast<ptrdiff_t>(i));
  for (size_t j = 0; j < parts.size(); ++j) {
    ChildRef ref;
    ref.node = std::move(parts[j]);
    parent.children.insert(parent.children.begin() + static_cast<ptrdiff_t>(i + j), std::move(ref));
  }
  // The new separators go ahead of the parent's old key i, which remains the upper bound of the
  // last part.
  parent.keys.insert(parent.keys.begin() + static_cast<ptrdiff_t>(i), separators.begin(),
                     separators.end());
  for (Bytes s : separators) parent.key_bytes += s.size();
}

void MutableTree::grow_root() {
  // When the old root breaks into many parts, the new top can be oversized as well, so levels are
  // added until the top fits.
  while (oversized(*root_->node)) {
    auto top = std::make_unique<Node>();
    top->leaf = false;
    top->children.push_back(std::move(*root_));
    split_child(*top, 0);
    root_.emplace(ChildRef{});
    root_->node = std::move(top);
  }
}

Result<void> MutableTree::apply(Bytes key, const std::optional<Value>& value) {
  if (value) {
    LODE_TRY(insert(key, *value));
  } else {
    LODE_TRY(remove(key));
  }
  return {};
}

Result<bool> MutableTree::remove(Bytes key) {
  if (!root_) return false;
  // Look first, so that removing an absent key copies no pages.
  if (!LODE_TRY(get(key))) return false;
  modified_ = true;
  Node* root = LODE_TRY(materialize(*root_));
  LODE_TRY(remove_from(*root, key));
  --length_;
  // Drop emptied roots and branch roots left with a single child.
  while (root_ && root_->node) {
    Node& r = *root_->node;
    if (r.leaf) {
      if (r.entries.empty()) root_.reset();
      break;
    }
    if (!r.keys.empty()) break;
    // Taken out first, since assigning to the root destroys the node `r` that still owns this
    // child.
    ChildRef only = std::move(r.children[0]);
    *root_ = std::move(only);
  }
  return true;
}

Result<bool> MutableTree::remove_from(Node& n, Bytes key) {
  if (n.leaf) {
    auto [i, found] = leaf_search(n, key);
    if (!found) return false;
    n.key_bytes -= n.entries[i].key.size();
    n.value_bytes -= n.entries[i].value.size();
    n.entries.erase(n.entries.begin() + static_cast<ptrdiff_t>(i));
    return true;
  }
  size_t i = branch_child_for(n, key);
  LoneLeaf lone;
  if (LODE_TRY(lone_leaf(n.children[i], &lone))) {
    if (compare_keys(lone.key, key) != 0) return false;
    scratch_.replaced.push_back(n.children[i].page);
    n.children.erase(n.children.begin() + static_cast<ptrdiff_t>(i));
    // The child goes together with a separator next to it: its own upper bound, or the one before
    // it when it was the last child. With keys 10 and 20, dropping child 1 or child 2 removes 20
    // in both cases, and the remaining right child covers everything above 10.
    size_t k = i < n.keys.size() ? i : i - 1;
    n.key_bytes -= n.keys[k].size();
    n.keys.erase(n.keys.begin() + static_cast<ptrdiff_t>(k));
    return true;
  }
  Node* child = LODE_TRY(materialize(n.children[i]));
  bool removed = LODE_TRY(remove_from(*child, key));
  if (removed) LODE_TRY(rebalance(n, i));
  return removed;
}

Result<void> MutableTree::rebalance(Node& parent, size_t i) {
  Node& c = *parent.children[i].node;
  auto erase_key = [&](size_t k) {
    parent.key_bytes -= parent.keys[k].size();
    parent.keys.erase(parent.keys.begin() + static_cast<ptrdiff_t>(k));
  };
  if (c.leaf && c.entries.empty()) {
    parent.children.erase(parent.children.begin() + static_cast<ptrdiff_t>(i));
    erase_key(i < parent.keys.size() ? i : i - 1);
    return {};
  }
  bool underflow = c.leaf ? node_size(c) < leaf_bytes(c) / 4
                          : c.keys.empty() || node_size(c) < pager_.page_size() / 4;
  if (!underflow) return {};
  // A branch left with one child, which cannot merge, gives it its place.
  auto collapse = [&]() {
    if (c.leaf || !c.keys.empty()) return;
    ChildRef only = std::move(c.children[0]);
    parent.children[i] = std::move(only);
  };
  if (parent.children.size() < 2) {
    collapse();
    return {};
  }
  // Merge with a neighbour, then split again if the two no longer fit one page.
  size_t lo = i + 1 < parent.children.size() ? i : i - 1;
  // A large value stays where it is rather than being read and rewritten.
  LoneLeaf lone;
  if (LODE_TRY(lone_leaf(parent.children[lo == i ? lo + 1 : lo], &lone))) {
    collapse();
    return {};
  }
  Node* a = LODE_TRY(materialize(parent.children[lo]));
  Node* b = LODE_TRY(materialize(parent.children[lo + 1]));
  // A leaf beside a branch (a branch that gave its only child its place, or a
  // damaged file) does not merge.
  if (a->leaf != b->leaf) {
    collapse();
    return {};
  }
  if (a->leaf) {
    a->entries.insert(a->entries.end(), b->entries.begin(), b->entries.end());
    a->value_bytes += b->value_bytes;
  } else {
    a->keys.push_back(parent.keys[lo]);
    a->key_bytes += parent.keys[lo].size();
    a->keys.insert(a->keys.end(), b->keys.begin(), b->keys.end());
    for (ChildRef& ch : b->children) a->children.push_back(std::move(ch));
  }
  a->key_bytes += b->key_bytes;
  a->last_insert = std::numeric_limits<size_t>::max();
  parent.children.erase(parent.children.begin() + static_cast<ptrdiff_t>(lo + 1));
  erase_key(lo);
  split_child(parent, lo);
  return {};
}

// Has stored pages written anew by loading them as nodes, with their contents unchanged. The walk
// does not go below a stored page that is not listed, so the set must also name the ancestors of a
// listed page unless they are already in memory.
Result<void> MutableTree::rewrite(const std::unordered_set<uint64_t>& pages) {
  if (!root_) return {};
  return rewrite_in(*root_, pages);
}

Result<void> MutableTree::rewrite_in(ChildRef& ref, const std::unordered_set<uint64_t>& pages) {
  if (!ref.node && !pages.count(ref.page)) return {};
  Node* n = LODE_TRY(materialize(ref));
  modified_ = true;
  if (n->leaf) return {};
  for (ChildRef& c : n->children) LODE_TRY(rewrite_in(c, pages));
  return {};
}

Result<bool> MutableTree::for_each(const EntryVisitor& visit) {
  if (!root_) return true;
  return this->visit(*root_, visit);
}

Result<bool> MutableTree::visit(ChildRef& ref, const EntryVisitor& fn) {
  if (!ref.node) return tree_for_each(pager_, ref.page, widths_, fn);
  Node& n = *ref.node;
  if (n.leaf) {
    for (const Entry& e : n.entries) {
      if (!fn(e.key, e.value)) return false;
    }
    return true;
  }
  for (ChildRef& c : n.children) {
    if (!LODE_TRY(visit(c, fn))) return false;
  }
  return true;
}

Result<void> MutableTree::pack(Node& n) {
  bool leaves = false;
  for (size_t i = 0; i < n.children.size();) {
    Node* c = n.children[i].node.get();
    if (c && c->leaf) leaves = true;
    if (!c || c->leaf) {
      ++i;
      continue;
    }
    LODE_TRY(pack(*c));
    // Packing can leave a branch with a single child, which then takes its place
    // (and is looked at again).
    if (c->keys.empty()) {
      ChildRef only = std::move(c->children[0]);
      n.children[i] = std::move(only);
      continue;
    }
    size_t before = n.children.size();
    split_child(n, i);
    i += n.children.size() - before + 1;
  }
  if (!leaves) return {};
  for (size_t i = 0; i < n.children.size();) {
    auto changed_leaf = [&](size_t k) { return n.children[k].node && n.children[k].node->leaf; };
    if (!changed_leaf(i)) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < n.children.size() && changed_leaf(j)) ++j;
    LODE_TRY(absorb_neighbours(n, i, j));
    i += repack_run(n, i, j);
  }
  return {};
}

namespace {

// A value too large for a leaf takes a page of the order it needs. While that page
// is at most this many pages long, the entries after it fill what the rounding up
// leaves over; a larger value keeps its page alone, and keys landing beside it
// neither read nor rewrite it.
constexpr uint64_t kSharedLargePages = 8;

// Bytes of entries a leaf page holds when one of them costs `cost`.
uint64_t leaf_room(uint64_t cost, uint64_t page_size) {
  uint64_t length = page_size;
  while (length - 4 < cost) length *= 2;
  return length - 4;
}

// Where each leaf starts when `all` is packed in order, in leaves of the size the
// entries' mean calls for: a run of entries that fit one goes into as few leaves
// as it needs, its bytes spread evenly over them (or full leaves first when
// `appended`); `whole` keeps at least two leaves, since the run is all its branch
// holds and a branch needs a key.
std::vector<size_t> plan_leaves(std::span<const Entry> all, uint64_t page_size, uint64_t overhead,
                                bool appended, bool whole) {
  auto cost = [&](size_t x) { return all[x].key.size() + all[x].value.size() + overhead; };
  uint64_t bytes = 0;
  for (size_t x = 0; x < all.size(); ++x) bytes += cost(x);
  const uint64_t cap = leaf_capacity(all.size(), bytes, page_size) - 4;
  std::vector<size_t> starts;
  for (size_t k = 0; k < all.size();) {
    if (cost(k) > cap) {
      starts.push_back(k);
      const uint64_t room = leaf_room(cost(k), page_size);
      uint64_t used = cost(k++);
      if (room + 4 > kSharedLargePages * page_size) continue;
      for (size_t count = 1;
           k < all.size() && cost(k) <= cap && used + cost(k) <= room && count < kMaxCount;
           ++count) {
        used += cost(k++);
      }
      continue;
    }
    size_t e = k;
    uint64_t total = 0;
    while (e < all.size() && cost(e) <= cap) total += cost(e++);
    size_t pages = 1;
    uint64_t fill = 0;
    for (size_t x = k, count = 0; x < e; ++x, ++count) {
      if (fill + cost(x) > cap || count == kMaxCount) {
        ++pages;
        fill = count = 0;
      }
      fill += cost(x);
    }
    if (pages == 1 && whole && k == 0 && e == all.size() && e - k >= 2) pages = 2;
    uint64_t remaining = total;
    while (k < e) {
      starts.push_back(k);
      uint64_t target = appended && pages > 1 ? cap : (remaining + pages - 1) / pages;
      uint64_t used = 0;
      size_t count = 0;
      while (k < e && used + cost(k) <= cap && count < kMaxCount &&
             (count == 0 || used + cost(k) / 2 <= target)) {
        used += cost(k++);
        ++count;
      }
      remaining -= used;
      if (pages > 1) --pages;
    }
  }
  // A large value that took in everything after it.
  if (whole && starts.size() == 1 && all.size() >= 2) starts.push_back(1);
  return starts;
}

}  // namespace

std::vector<size_t> MutableTree::plan_run(const Node& parent, size_t begin, size_t end,
                                          std::vector<Entry>& all) const {
  for (size_t k = begin; k < end; ++k) {
    const Node& leaf = *parent.children[k].node;
    all.insert(all.end(), leaf.entries.begin(), leaf.entries.end());
  }
  const Node& last = *parent.children[end - 1].node;
  const bool appended = last.last_insert + 1 == last.entries.size();
  const bool whole = begin == 0 && end == parent.children.size();
  const uint64_t overhead = (widths_.key ? 0 : 4) + (widths_.value ? 0 : 4);
  return plan_leaves(all, pager_.page_size(), overhead, appended, whole);
}

// The pages a run of leaves takes when packed in order, as repack_run packs it.
size_t MutableTree::run_pages(const Node& parent, size_t begin, size_t end) const {
  std::vector<Entry> all;
  return plan_run(parent, begin, end, all).size();
}

// A leaf that overflows splits in two half-full pages; an unchanged neighbour
// with room joins its run when the run then needs no more pages than before,
// which fills the pages without writing more of them.
Result<void> MutableTree::absorb_neighbours(Node& parent, size_t& begin, size_t& end) {
  for (bool left : {true, false}) {
    if (left ? begin == 0 : end == parent.children.size()) continue;
    ChildRef& ref = parent.children[left ? begin - 1 : end];
    LoneLeaf lone;
    if (ref.node || LODE_TRY(lone_leaf(ref, &lone))) continue;
    size_t before = run_pages(parent, begin, end);
    Node* n = LODE_TRY(materialize(ref));
    // Say the cap is 4092 and the run holds 5000 bytes of small entries, so it takes two pages. A
    // neighbour with 2000 still leaves two and is absorbed; one with 3500 would make it three and
    // is put back.
    if (n->leaf && run_pages(parent, begin - (left ? 1 : 0), end + (left ? 0 : 1)) <= before) {
      left ? --begin : ++end;
      continue;
    }
    // Left as it was: still stored, still referenced.
    scratch_.replaced.pop_back();
    ref.node.reset();
  }
  return {};
}

// Leaves split by halves as entries arrive, so that random inserts find room;
// a run of adjacent leaves that all changed (a batch of inserts, or leaves left
// small by removals) is cut again into as few pages as its entries need, with the
// bytes spread evenly over them. A run that grew by appending keeps full pages
// and puts the rest last, where the next appends go.
size_t MutableTree::repack_run(Node& parent, size_t begin, size_t end) {
  std::vector<Entry> all;
  std::vector<size_t> starts = plan_run(parent, begin, end, all);

  std::vector<ChildRef> pages;
  std::vector<Bytes> separators;
  for (size_t p = 0; p < starts.size(); ++p) {
    size_t from = starts[p], to = p + 1 < starts.size() ? starts[p + 1] : all.size();
    auto leaf = std::make_unique<Node>();
    leaf->entries.assign(all.begin() + static_cast<ptrdiff_t>(from),
                         all.begin() + static_cast<ptrdiff_t>(to));
    for (const Entry& e : leaf->entries) {
      leaf->key_bytes += e.key.size();
      leaf->value_bytes += e.value.size();
    }
    if (p + 1 < starts.size()) separators.push_back(all[to - 1].key);
    ChildRef ref;
    ref.node = std::move(leaf);
    pages.push_back(std::move(ref));
  }
  auto first_key = parent.keys.begin() + static_cast<ptrdiff_t>(begin);
  auto last_key = parent.keys.begin() + static_cast<ptrdiff_t>(end - 1);
  for (auto it = first_key; it != last_key; ++it) parent.key_bytes -= it->size();
  for (Bytes k : separators) parent.key_bytes += k.size();
  parent.keys.erase(first_key, last_key);
  parent.keys.insert(parent.keys.begin() + static_cast<ptrdiff_t>(begin), separators.begin(),
                     separators.end());
  parent.children.erase(parent.children.begin() + static_cast<ptrdiff_t>(begin),
                        parent.children.begin() + static_cast<ptrdiff_t>(end));
  parent.children.insert(parent.children.begin() + static_cast<ptrdiff_t>(begin),
                         std::make_move_iterator(pages.begin()),
                         std::make_move_iterator(pages.end()));
  return starts.size();
}

Result<std::optional<TreeHeader>> MutableTree::finish(PageWriter& writer) {
  if (!root_) return std::nullopt;
  if (root_->node && !root_->node->leaf) {
    LODE_TRY(pack(*root_->node));
    while (root_->node && !root_->node->leaf && root_->node->keys.empty()) {
      ChildRef only = std::move(root_->node->children[0]);
      *root_ = std::move(only);
    }
    if (root_->node && !root_->node->leaf) grow_root();
  }
  LODE_TRY(write(*root_, writer));
  return TreeHeader{root_->page, root_->checksum, length_};
}

// Writes children before their parent, because each write fills in the page number and checksum
// the parent encodes. A child without a node is already stored and keeps both.
Result<void> MutableTree::write(ChildRef& ref, PageWriter& writer) {
  if (!ref.node) return {};
  Node& n = *ref.node;
  uint64_t size = node_size(n);
  if (n.leaf) {
    LODE_CHECK(!n.entries.empty());
  } else {
    LODE_CHECK(!n.keys.empty());
    for (ChildRef& c : n.children) LODE_TRY(write(c, writer));
  }
  // The length doubles until the node fits: with 4096-byte pages, 9000 bytes take a page of 16384.
  // The zeroed rest is left out of the checksum.
  uint64_t length = pager_.page_size();
  while (length < size) length *= 2;
  std::shared_ptr<uint8_t[]> buf(new uint8_t[length]());
  if (n.leaf) {
    encode_leaf(n.entries, widths_, buf.get());
  } else {
    std::vector<ChildPointer> children;
    children.reserve(n.children.size());
    for (const ChildRef& c : n.children) children.push_back(ChildPointer{c.page, c.checksum});
    encode_branch(n.keys, children, widths_.key, buf.get());
  }
  ref.checksum = checksum_of(Bytes(buf.get(), size));
  ref.page = LODE_TRY(writer.write_page(Page{std::move(buf), length}));
  ref.node.reset();
  return {};
}

Result<uint64_t> TreeBuilder::write(std::shared_ptr<uint8_t[]> buf, uint64_t size,
                                    Checksum* checksum) {
  *checksum = checksum_of(Bytes(buf.get(), size));
  uint64_t length = page_size_;
  while (length < size) length *= 2;
  if (length != size) {
    std::shared_ptr<uint8_t[]> page(new uint8_t[length]());
    std::memcpy(page.get(), buf.get(), size);
    buf = std::move(page);
  }
  return writer_.write_page(Page{std::move(buf), length});
}

Result<void> TreeBuilder::add(Bytes key, Bytes value) {
  uint64_t cost = key.size() + value.size() + (widths_.key ? 0 : 4) + (widths_.value ? 0 : 4);
  const bool large = 4 + cost > kLeafPages * page_size_;
  if (!keys_.empty()) {
    // Packed as repack_run packs: a leaf grows to the size its entries call for,
    // and the page of a large value takes what fits after it.
    uint64_t room = large_room_
                        ? large_room_
                        : leaf_capacity(keys_.size() + 1, leaf_bytes_ + cost, page_size_) - 4;
    if (large || leaf_bytes_ + cost > room || keys_.size() == kMaxCount) LODE_TRY(flush_leaf());
  }
  if (keys_.empty()) large_room_ = large ? leaf_room(cost, page_size_) : 0;
  keys_.push_back(to_string(key));
  values_.push_back(to_string(value));
  leaf_bytes_ += cost;
  if (large && large_room_ + 4 > kSharedLargePages * page_size_) LODE_TRY(flush_leaf());
  return {};
}

Result<void> TreeBuilder::add_leaf_page(Bytes key, const ChildPointer& page) {
  // Pending entries come before this page in key order, so their leaf has to be handed up first.
  LODE_TRY(flush_leaf());
  return add_child(0, Child{to_string(key), page});
}

Result<void> TreeBuilder::flush_leaf() {
  if (keys_.empty()) return {};
  std::vector<Entry> entries;
  uint64_t key_bytes = 0, value_bytes = 0;
  for (size_t i = 0; i < keys_.size(); ++i) {
    entries.push_back(Entry{as_bytes(keys_[i]), as_bytes(values_[i])});
    key_bytes += keys_[i].size();
    value_bytes += values_[i].size();
  }
  uint64_t size = leaf_size(entries.size(), key_bytes, value_bytes, widths_);
  std::shared_ptr<uint8_t[]> buf(new uint8_t[size]());
  encode_leaf(entries, widths_, buf.get());
  Child child{keys_.back(), {}};
  child.pointer.page = LODE_TRY(write(std::move(buf), size, &child.pointer.checksum));
  keys_.clear();
  values_.clear();
  leaf_bytes_ = 0;
  return add_child(0, std::move(child));
}

// The last keys of all children but the final one become separators. The final one's last key
// bounds the whole branch, so it is passed up for the level above to use.
Result<TreeBuilder::Child> TreeBuilder::write_branch(std::span<const Child> children) {
  std::vector<Bytes> keys;
  std::vector<ChildPointer> pointers;
  uint64_t key_bytes = 0;
  for (size_t i = 0; i < children.size(); ++i) {
    if (i + 1 < children.size()) {
      keys.push_back(as_bytes(children[i].last_key));
      key_bytes += children[i].last_key.size();
    }
    pointers.push_back(children[i].pointer);
  }
  uint64_t size = branch_size(keys.size(), key_bytes, widths_.key);
  std::shared_ptr<uint8_t[]> buf(new uint8_t[size]());
  encode_branch(keys, pointers, widths_.key, buf.get());
  Child up{children.back().last_key, {}};
  up.pointer.page = LODE_TRY(write(std::move(buf), size, &up.pointer.checksum));
  return up;
}

// A full level gives all but its last child to a new branch: at least two children
// are always left for the next one, since a branch needs a key.
Result<void> TreeBuilder::add_child(size_t level, Child child) {
  if (levels_.size() == level) levels_.emplace_back();
  std::vector<Child>& pending = levels_[level];
  uint64_t key_bytes = child.last_key.size();
  for (const Child& c : pending) key_bytes += c.last_key.size();
  if (pending.size() >= 2 && (branch_size(pending.size(), key_bytes, widths_.key) > page_size_ ||
                              pending.size() == kMaxCount)) {
    Child up = LODE_TRY(write_branch(std::span(pending).first(pending.size() - 1)));
    Child last = std::move(pending.back());
    pending.clear();
    pending.push_back(std::move(last));
    LODE_TRY(add_child(level + 1, std::move(up)));
  }
  // Indexed anew, because the recursive call may add a level to `levels_`, after which the
  // `pending` reference can no longer be relied on.
  levels_[level].push_back(std::move(child));
  return {};
}

// Closes the levels from the bottom up, each handing a last branch to the one above, until the top
// level holds a single child, the root. The number of levels is read on each turn because
// add_child() may add one. With nothing added there are no levels, and the result is empty.
Result<std::optional<TreeHeader>> TreeBuilder::finish(uint64_t length) {
  LODE_TRY(flush_leaf());
  for (size_t level = 0; level < levels_.size(); ++level) {
    std::vector<Child> pending = std::move(levels_[level]);
    if (pending.size() == 1 && level + 1 == levels_.size()) {
      return TreeHeader{pending[0].pointer.page, pending[0].pointer.checksum, length};
    }
    Child up = LODE_TRY(write_branch(pending));
    LODE_TRY(add_child(level + 1, std::move(up)));
  }
  return std::nullopt;
}

}  // namespace lode
