#include "tavo/index/index_update.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tavo/index/adjacency.h"
#include "tavo/index/index_set.h"
#include "tavo/prolly/chunk.h"
#include "tavo/prolly/lookup.h"
#include "tavo/prolly/rewrite.h"
#include "tavo/prolly/tree_build.h"

namespace tavo {
namespace {

// Changes to one tree, both lists ascending by key.
struct TreeEdit {
  std::vector<TreeEntry> upserts;
  std::vector<ProllyKey> removals;
};

// The root of `base` (absent: the empty tree) after `edit`; nullopt when the
// tree ends up empty, which a full build never records.
Result<std::optional<Cid>> apply_edit(Blockstore& store, const std::optional<Cid>& base,
                                      const TreeEdit& edit, ChunkCache* cache) {
  static const Cid kEmptyRoot = encode_leaf({}).cid;
  Cid root;
  if (base) {
    root = TAVO_TRY(rewrite_tree(store, *base, edit.upserts, edit.removals, cache));
  } else if (!edit.upserts.empty()) {
    root = TAVO_TRY(build_tree(store, edit.upserts, cache));
  } else {
    return std::nullopt;
  }
  if (root == kEmptyRoot) return std::nullopt;
  return root;
}

template <class Map>
std::optional<Cid> find_root(const Map& roots, const std::string& name) {
  auto it = roots.find(name);
  if (it == roots.end()) return std::nullopt;
  return it->second;
}

template <class Map>
void set_root(Map& roots, const std::string& name, const std::optional<Cid>& root) {
  if (root) {
    roots.insert_or_assign(name, *root);
  } else {
    roots.erase(name);
  }
}

Result<void> update_label_trees(Blockstore& store, std::span<const NodeVersions> nodes,
                                ChunkCache* cache, IndexSet& set) {
  std::map<std::string, TreeEdit> edits;
  for (const NodeVersions& c : nodes) {
    if (c.before != nullptr &&
        (c.after == nullptr || c.after->node.ntype != c.before->node.ntype)) {
      edits[c.before->node.ntype].removals.emplace_back(c.id);
    }
    if (c.after != nullptr)
      edits[c.after->node.ntype].upserts.emplace_back(ProllyKey(c.id), *c.after_cid);
  }
  for (const auto& [label, edit] : edits) {
    std::optional<Cid> root =
        TAVO_TRY(apply_edit(store, find_root(set.nodes_by_label, label), edit, cache));
    set_root(set.nodes_by_label, label, root);
  }
  return {};
}

// A property tree's entry for one value: the node with the greatest id among
// those of the label holding the value, as a full build keeps it.
struct Holder {
  StableId id;
  Cid cid;
};

// What the changed nodes do to one value key of one property tree.
struct KeyChange {
  // The greatest changed node holding the value after the commit.
  std::optional<Holder> fresh;
  // The greatest changed node that held it before.
  std::optional<StableId> held_before;
};

Result<void> update_property_trees(Blockstore& store, std::span<const NodeVersions> nodes,
                                   const PropertyHolders& holders, ChunkCache* cache,
                                   IndexSet& set) {
  using PropKey = std::pair<std::string, std::string>;  // label, property name
  // Every value key a changed node held or holds (later ids replace earlier
  // ones: `nodes` is ascending).
  std::map<PropKey, std::map<ProllyKey, KeyChange>> touched;
  for (const NodeVersions& c : nodes) {
    if (c.before != nullptr) {
      for (const auto& [name, key] : c.before->value_keys) {
        touched[{c.before->node.ntype, name}][key].held_before = c.id;
      }
    }
    if (c.after != nullptr) {
      for (const auto& [name, key] : c.after->value_keys) {
        touched[{c.after->node.ntype, name}][key].fresh = Holder{c.id, *c.after_cid};
      }
    }
  }
  if (touched.empty()) return {};

  // The changed ids are answered by their new versions above, not by the base.
  auto changed = [&](const StableId& id) {
    auto it = std::lower_bound(nodes.begin(), nodes.end(), id,
                               [](const NodeVersions& c, const StableId& x) { return c.id < x; });
    return it != nodes.end() && it->id == id;
  };
  for (auto& [prop, keys] : touched) {
    const auto& [label, name] = prop;
    TreeEdit edit;
    for (auto& [key, change] : keys) {
      auto kept = holders.greatest_holder(label, name, key, changed);
      if (kept && (!change.fresh || change.fresh->id < kept->first)) {
        // An unchanged node above every changed one held the value before
        // and holds it still: the base's entry stands, and rewriting its
        // leaf would only cut the same chunk again.
        if (!change.held_before || *change.held_before < kept->first) continue;
        edit.upserts.emplace_back(key, kept->second);
      } else if (change.fresh) {
        edit.upserts.emplace_back(key, change.fresh->cid);
      } else {
        edit.removals.push_back(key);
      }
    }
    if (edit.upserts.empty() && edit.removals.empty()) continue;
    auto label_it = set.nodes_by_prop.find(label);
    std::optional<Cid> base;
    if (label_it != set.nodes_by_prop.end()) base = find_root(label_it->second, name);
    std::optional<Cid> root = TAVO_TRY(apply_edit(store, base, edit, cache));
    if (root) {
      set.nodes_by_prop[label].insert_or_assign(name, *root);
    } else if (label_it != set.nodes_by_prop.end()) {
      label_it->second.erase(name);
      if (label_it->second.empty()) set.nodes_by_prop.erase(label_it);
    }
  }
  return {};
}

// The bucket changes of one node in one adjacency direction.
template <class Entry>
struct BucketEdit {
  std::set<Cid> leaving;  // edge versions that leave the bucket
  std::vector<Entry> entering;
};

// Rewrites the buckets of the nodes in `edits` (entries read from the base
// tree, the leaving ones dropped, the entering ones added, then sorted) and
// returns the new adjacency root.
template <class Entry, class Decode, class Encode>
Result<std::optional<Cid>> update_adjacency(Blockstore& store, const std::optional<Cid>& base,
                                            std::map<StableId, BucketEdit<Entry>>& edits,
                                            ChunkCache* cache, Decode decode, Encode encode) {
  if (edits.empty()) return base;
  TreeEdit edit;
  for (auto& [node, change] : edits) {
    std::vector<Entry> entries;
    if (base) {
      if (std::optional<Cid> bucket = TAVO_TRY(lookup(store, *base, ProllyKey(node), cache))) {
        SharedBytes bytes = TAVO_TRY(store.get_required(*bucket));
        entries = TAVO_TRY(decode(*bytes)).edges;
      }
    }
    std::erase_if(entries, [&](const Entry& e) { return change.leaving.contains(e.edge); });
    for (Entry& e : change.entering) entries.push_back(std::move(e));
    if (entries.empty()) {
      edit.removals.emplace_back(node);
      continue;
    }
    sort_entries(entries);
    edit.upserts.emplace_back(ProllyKey(node),
                              TAVO_TRY(put_block(store, encode(std::move(entries)))));
  }
  return apply_edit(store, base, edit, cache);
}

Result<void> update_adjacency_trees(Blockstore& store, std::span<const EdgeVersions> edges,
                                    ChunkCache* cache, IndexSet& set) {
  std::map<StableId, BucketEdit<AdjacencyEntry>> outgoing;
  std::map<StableId, BucketEdit<IncomingAdjacencyEntry>> incoming;
  for (const EdgeVersions& c : edges) {
    if (c.before != nullptr) {
      outgoing[c.before->src].leaving.insert(*c.before_cid);
      incoming[c.before->dst].leaving.insert(*c.before_cid);
    }
    if (c.after != nullptr) {
      outgoing[c.after->src].entering.push_back({c.after->etype, *c.after_cid});
      incoming[c.after->dst].entering.push_back({c.after->etype, c.after->src, *c.after_cid});
    }
  }
  set.outgoing = TAVO_TRY(update_adjacency(
      store, set.outgoing, outgoing, cache,
      [](ByteView bytes) { return decode_adjacency_bucket(bytes); },
      [](std::vector<AdjacencyEntry> entries) {
        return encode_adjacency_bucket({std::move(entries), {}});
      }));
  set.incoming = TAVO_TRY(update_adjacency(
      store, set.incoming, incoming, cache,
      [](ByteView bytes) { return decode_incoming_adjacency_bucket(bytes); },
      [](std::vector<IncomingAdjacencyEntry> entries) {
        return encode_incoming_adjacency_bucket({std::move(entries), {}});
      }));
  return {};
}

}  // namespace

Result<Cid> update_index_set(Blockstore& store, const Cid& base,
                             std::span<const NodeVersions> nodes,
                             std::span<const EdgeVersions> edges, const PropertyHolders& holders,
                             ChunkCache* cache) {
  SharedBytes base_bytes = TAVO_TRY(store.get_required(base));
  IndexSet set = TAVO_TRY(decode_index_set(*base_bytes));
  // A full build writes no field of its own beyond the four.
  set.extra.clear();
  TAVO_TRY(update_label_trees(store, nodes, cache, set));
  TAVO_TRY(update_property_trees(store, nodes, holders, cache, set));
  TAVO_TRY(update_adjacency_trees(store, edges, cache, set));
  return put_block(store, encode_index_set(set));
}

}  // namespace tavo
