#include "tavo/repo/tree_merge.h"

#include <algorithm>
#include <functional>
#include <optional>

#include "tavo/prolly/cursor.h"
#include "tavo/prolly/rewrite.h"
#include "tavo/prolly/tree_build.h"

namespace tavo {
namespace {

bool strictly_ascending(const std::vector<TreeEntry>& entries) {
  return std::ranges::adjacent_find(entries, std::ranges::greater_equal{}, &TreeEntry::first) ==
         entries.end();
}

// One input tree, read whole.
struct Side {
  Cid root;
  std::vector<TreeEntry> entries;
  // A tree out of key order (never written by this system) is merged by its
  // entries but is not rewritten in place.
  bool usable_base = true;
  size_t next = 0;
  size_t differences = 0;  // keys whose merged value this tree lacks
};

// The merged entries that `base` lacks or holds with another value; base's
// keys are a subset of the merged keys.
std::vector<TreeEntry> changes_from(const Side& base, const std::vector<TreeEntry>& merged) {
  std::vector<TreeEntry> out;
  out.reserve(base.differences);
  auto b = base.entries.begin();
  for (const TreeEntry& e : merged) {
    if (b != base.entries.end() && b->first == e.first) {
      if (b->second != e.second) out.push_back(e);
      ++b;
    } else {
      out.push_back(e);
    }
  }
  return out;
}

}  // namespace

Result<TreeMerge> merge_trees(Blockstore& store, std::span<const Cid> roots, ChunkCache* cache) {
  std::vector<Cid> distinct(roots.begin(), roots.end());
  std::ranges::sort(distinct);
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  if (distinct.empty()) return TreeMerge{TAVO_TRY(build_empty_tree(store)), {}};
  // Equal roots hold equal entries; one tree merges to itself.
  if (distinct.size() == 1) return TreeMerge{distinct.front(), {}};

  std::vector<Side> sides;
  sides.reserve(distinct.size());
  for (const Cid& root : distinct) {
    Side side{root, TAVO_TRY(read_tree(store, root, cache))};
    if (!strictly_ascending(side.entries)) {
      side.usable_base = false;
      std::ranges::stable_sort(side.entries, std::less{}, &TreeEntry::first);
    }
    sides.push_back(std::move(side));
  }

  TreeMerge out;
  std::vector<TreeEntry> merged;
  std::vector<Cid> values;
  std::vector<std::optional<Cid>> own(sides.size());
  while (true) {
    const ProllyKey* key = nullptr;
    for (const Side& s : sides) {
      if (s.next < s.entries.size() && (key == nullptr || s.entries[s.next].first < *key)) {
        key = &s.entries[s.next].first;
      }
    }
    if (key == nullptr) break;
    const ProllyKey k = *key;
    values.clear();
    for (size_t i = 0; i < sides.size(); ++i) {
      Side& s = sides[i];
      own[i].reset();
      for (; s.next < s.entries.size() && s.entries[s.next].first == k; ++s.next) {
        own[i] = s.entries[s.next].second;
        values.push_back(s.entries[s.next].second);
      }
    }
    std::ranges::sort(values);
    values.erase(std::unique(values.begin(), values.end()), values.end());
    const Cid kept = values.back();
    for (size_t i = 0; i < sides.size(); ++i) {
      if (own[i] != kept) ++sides[i].differences;
    }
    merged.emplace_back(k, kept);
    if (values.size() > 1) out.conflicts.emplace(k, values);
  }

  // Every input tree holds a subset of the merged keys, so the merged tree is
  // the input tree with the fewest differences plus those entries; a rewrite
  // yields exactly the tree built from scratch.
  const Side* base = nullptr;
  for (const Side& s : sides) {
    if (s.usable_base && (base == nullptr || s.differences < base->differences)) base = &s;
  }
  if (base == nullptr) {
    out.root = TAVO_TRY(build_tree(store, merged, cache));
  } else {
    out.root = TAVO_TRY(rewrite_tree(store, base->root, changes_from(*base, merged), {}, cache));
  }
  return out;
}

}  // namespace tavo
