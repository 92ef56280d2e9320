#include "tavo/prolly/diff.h"

#include <algorithm>

namespace tavo {
namespace {

// One side of the walk: what is left of a tree, in key order, as a stack
// whose top comes first. An item is either a whole subtree (a chunk not yet
// read, with the first key under it when known and its height) or an entry.
class Side {
 public:
  struct Item {
    bool subtree = false;
    Cid cid;                         // the chunk, or the entry's value
    std::optional<ProllyKey> first;  // subtree: first key under it; nullopt: the tree's start
    ProllyKey key;                   // entry: its key
    int height = 0;                  // subtree: 0 for a leaf chunk
  };

  Side(const Blockstore& store, ChunkCache* cache) : store_(store), cache_(cache) {}

  // Starts with the whole tree under `root`; its height is found on the way
  // down its first children, chunks the walk reads anyway.
  Result<void> start(const std::optional<Cid>& root) {
    if (!root) return {};
    int height = 0;
    std::shared_ptr<const Chunk> chunk = TAVO_TRY(load_chunk(store_, *root, cache_));
    while (!chunk->leaf) {
      ++height;
      chunk = TAVO_TRY(load_chunk(store_, chunk->items.front().second, cache_));
    }
    stack_.push_back(Item{true, *root, std::nullopt, {}, height});
    return {};
  }

  bool empty() const { return stack_.empty(); }
  const Item& top() const { return stack_.back(); }
  Item pop() {
    Item item = std::move(stack_.back());
    stack_.pop_back();
    return item;
  }

  // Replaces the subtree on top by its children (or its entries).
  Result<void> expand() {
    Item item = pop();
    std::shared_ptr<const Chunk> chunk = TAVO_TRY(load_chunk(store_, item.cid, cache_));
    const std::vector<TreeEntry>& items = chunk->items;
    for (size_t i = items.size(); i-- > 0;) {
      if (chunk->leaf) {
        stack_.push_back(Item{false, items[i].second, std::nullopt, items[i].first, 0});
      } else {
        std::optional<ProllyKey> first = i == 0 ? item.first : std::optional(items[i].first);
        stack_.push_back(Item{true, items[i].second, first, {}, item.height - 1});
      }
    }
    return {};
  }

 private:
  const Blockstore& store_;
  ChunkCache* cache_;
  std::vector<Item> stack_;
};

// Whether the subtree's first key lies after `key` (the tree's start lies
// after nothing).
bool starts_after(const Side::Item& subtree, const ProllyKey& key) {
  return subtree.first && key < *subtree.first;
}

bool first_before(const Side::Item& a, const Side::Item& b) {
  if (!b.first) return false;
  return !a.first || *a.first < *b.first;
}

}  // namespace

Result<std::vector<TreeChange>> diff_trees(const Blockstore& store,
                                           const std::optional<Cid>& before,
                                           const std::optional<Cid>& after, ChunkCache* cache) {
  std::vector<TreeChange> out;
  if (before == after) return out;
  Side a(store, cache), b(store, cache);
  TAVO_TRY(a.start(before));
  TAVO_TRY(b.start(after));
  auto removed = [&](Side::Item item) { out.push_back({item.key, item.cid, std::nullopt}); };
  auto added = [&](Side::Item item) { out.push_back({item.key, std::nullopt, item.cid}); };

  while (!a.empty() || !b.empty()) {
    if (a.empty()) {
      if (b.top().subtree) {
        TAVO_TRY(b.expand());
      } else {
        added(b.pop());
      }
      continue;
    }
    if (b.empty()) {
      if (a.top().subtree) {
        TAVO_TRY(a.expand());
      } else {
        removed(a.pop());
      }
      continue;
    }
    const Side::Item& x = a.top();
    const Side::Item& y = b.top();
    if (x.subtree && y.subtree) {
      if (x.first == y.first) {
        if (x.cid == y.cid) {  // the same entries from here on both sides
          a.pop();
          b.pop();
          continue;
        }
        int hx = x.height, hy = y.height;
        if (hx >= hy) TAVO_TRY(a.expand());
        if (hy >= hx) TAVO_TRY(b.expand());
      } else if (first_before(x, y)) {
        TAVO_TRY(a.expand());
      } else {
        TAVO_TRY(b.expand());
      }
    } else if (x.subtree) {
      // An entry of `after` before everything under the subtree was added.
      if (starts_after(x, y.key)) {
        added(b.pop());
      } else {
        TAVO_TRY(a.expand());
      }
    } else if (y.subtree) {
      if (starts_after(y, x.key)) {
        removed(a.pop());
      } else {
        TAVO_TRY(b.expand());
      }
    } else if (x.key < y.key) {
      removed(a.pop());
    } else if (y.key < x.key) {
      added(b.pop());
    } else {
      Side::Item old_entry = a.pop();
      Side::Item new_entry = b.pop();
      if (old_entry.cid != new_entry.cid) {
        out.push_back({old_entry.key, old_entry.cid, new_entry.cid});
      }
    }
  }
  return out;
}

}  // namespace tavo
