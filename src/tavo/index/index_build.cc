#include "tavo/index/index_build.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tavo/base/trace.h"
#include "tavo/index/adjacency.h"
#include "tavo/index/index_set.h"
#include "tavo/index/value_key.h"
#include "tavo/model/edge.h"
#include "tavo/model/node.h"
#include "tavo/prolly/cursor.h"
#include "tavo/prolly/rewrite.h"
#include "tavo/prolly/tree_build.h"

namespace tavo {
namespace {

constexpr std::string_view kTraceTarget = "tavo::index";

// The node stored under `cid` with its value keys, taken from `known` when
// it is there and read and keyed into `fetched` otherwise; nullptr when the
// block is missing or does not decode as a node (the callers report either
// as index corruption). A value that cannot be keyed fails with its error.
Result<const KnownNode*> fetch_node(const Blockstore& store, const Cid& cid,
                                    const KnownNodes* known, std::optional<KnownNode>& fetched) {
  if (known != nullptr) {
    if (const KnownNode* node = known->find(cid)) return node;
  }
  SharedBytes bytes = TAVO_TRY(store.get(cid));
  if (bytes == nullptr) return nullptr;
  Result<Node> node = decode_node(*bytes);
  if (!node) return nullptr;
  return &fetched.emplace(TAVO_TRY(known_node_of(std::move(*node))));
}

// Entries of the label and property trees of one label, gathered in node-id
// order.
struct LabelEntries {
  std::vector<TreeEntry> nodes;
  std::map<std::string, std::vector<TreeEntry>> props;
};

Result<void> index_nodes(Blockstore& store, const Cid& node_root, ChunkCache* cache,
                         const KnownNodes* known, const NodeVisitor* visitor, IndexSet& set) {
  std::map<std::string, LabelEntries> labels;
  std::vector<TreeEntry> nodes = TAVO_TRY(read_tree(store, node_root, cache));
  std::optional<KnownNode> fetched;
  for (const auto& [key, cid] : nodes) {
    const KnownNode* node = TAVO_TRY(fetch_node(store, cid, known, fetched));
    if (node == nullptr) {
      return std::unexpected(Error::index_corruption(
          cat("IndexSet build: decode node at key ", key.debug_string()), cid));
    }
    if (visitor != nullptr) (*visitor)(key.as_stable_id(), cid, node->node);
    LabelEntries& label = labels[node->node.ntype];
    label.nodes.emplace_back(key, cid);
    for (const auto& [name, prop_key] : node->value_keys) {
      label.props[name].emplace_back(prop_key, cid);
    }
  }
  for (auto& [label, entries] : labels) {
    set.nodes_by_label.emplace(label, TAVO_TRY(build_tree(store, entries.nodes, cache)));
    if (entries.props.empty()) continue;
    auto& roots = set.nodes_by_prop[label];
    for (auto& [name, prop_entries] : entries.props) {
      // The walk goes in id order: of nodes holding one value, the greatest
      // id wins.
      sort_keeping_last(prop_entries);
      roots.emplace(name, TAVO_TRY(build_tree(store, prop_entries, cache)));
    }
  }
  return {};
}

// Encodes one bucket per node, puts it, and builds the tree of node id ->
// bucket CID. nullopt when there are no buckets.
template <class Entry, class Encode>
Result<std::optional<Cid>> build_adjacency(Blockstore& store, ChunkCache* cache,
                                           std::map<StableId, std::vector<Entry>>& lists,
                                           Encode encode) {
  if (lists.empty()) return std::nullopt;
  std::vector<TreeEntry> tree;
  tree.reserve(lists.size());
  for (auto& [node, entries] : lists) {
    sort_entries(entries);
    tree.emplace_back(ProllyKey(node), TAVO_TRY(put_block(store, encode(std::move(entries)))));
  }
  return TAVO_TRY(build_tree(store, tree, cache));
}

Result<void> index_edges(Blockstore& store, const Cid& edge_root, ChunkCache* cache,
                         IndexSet& set) {
  std::map<StableId, std::vector<AdjacencyEntry>> outgoing;
  std::map<StableId, std::vector<IncomingAdjacencyEntry>> incoming;
  std::vector<TreeEntry> edges = TAVO_TRY(read_tree(store, edge_root, cache));
  for (const auto& [key, cid] : edges) {
    SharedBytes bytes = TAVO_TRY(store.get_required(cid));
    Edge edge = TAVO_TRY(decode_edge(*bytes));
    outgoing[edge.src].push_back({edge.etype, cid});
    incoming[edge.dst].push_back({std::move(edge.etype), edge.src, cid});
  }
  set.outgoing =
      TAVO_TRY(build_adjacency(store, cache, outgoing, [](std::vector<AdjacencyEntry> entries) {
        return encode_adjacency_bucket({std::move(entries), {}});
      }));
  set.incoming = TAVO_TRY(
      build_adjacency(store, cache, incoming, [](std::vector<IncomingAdjacencyEntry> entries) {
        return encode_incoming_adjacency_bucket({std::move(entries), {}});
      }));
  return {};
}

// The root of `previous` (if any) with `additions` upserted.
Result<Cid> append_to_tree(Blockstore& store, const std::optional<Cid>& previous,
                           std::span<const TreeEntry> additions, ChunkCache* cache) {
  if (!previous) return build_tree(store, additions, cache);
  return rewrite_tree(store, *previous, additions, {}, cache);
}

std::optional<Cid> find_root(const std::map<std::string, Cid>& roots, const std::string& name) {
  auto it = roots.find(name);
  if (it == roots.end()) return std::nullopt;
  return it->second;
}

}  // namespace

Result<KnownNode> known_node_of(Node node) {
  KnownNode known;
  known.value_keys.reserve(node.props.size());
  Bytes scratch;
  for (const auto& [name, value] : node.props) {
    known.value_keys.emplace_back(name, TAVO_TRY(value_key(value, scratch)));
  }
  known.node = std::move(node);
  return known;
}

Result<Cid> build_index_set(Blockstore& store, const Cid& node_root, const Cid& edge_root,
                            ChunkCache* cache, const KnownNodes* known,
                            const NodeVisitor* visitor) {
  TraceSpan span("build_index_set", kTraceTarget, TraceLevel::kDebug);
  IndexSet set;
  TAVO_TRY(index_nodes(store, node_root, cache, known, visitor, set));
  TAVO_TRY(index_edges(store, edge_root, cache, set));
  return put_block(store, encode_index_set(set));
}

Result<Cid> incremental_append_indexes(Blockstore& store, const Cid& previous,
                                       const std::map<StableId, Cid>& added, ChunkCache* cache,
                                       const KnownNodes* known) {
  TraceSpan span("incremental_append_indexes", kTraceTarget, TraceLevel::kDebug);
  span.record("added_count", added.size());
  SharedBytes previous_bytes = TAVO_TRY(store.get_required(previous));
  IndexSet set = TAVO_TRY(decode_index_set(*previous_bytes));

  // Ascending by id: `added` is walked in id order.
  std::map<std::string, LabelEntries> labels;
  std::optional<KnownNode> fetched;
  for (const auto& [id, cid] : added) {
    const KnownNode* node = TAVO_TRY(fetch_node(store, cid, known, fetched));
    if (node == nullptr) {
      return std::unexpected(Error::index_corruption(
          cat("incremental_append_indexes: decode added node node(", id.to_string(), ")"), cid));
    }
    LabelEntries& label = labels[node->node.ntype];
    label.nodes.emplace_back(ProllyKey(id), cid);
    for (const auto& [name, prop_key] : node->value_keys) {
      label.props[name].emplace_back(prop_key, cid);
    }
  }

  // Each new root is computed before its map slot is touched: creating the
  // slot first would make a missing tree look like one with a null root.
  for (auto& [label, additions] : labels) {
    Cid label_root = TAVO_TRY(
        append_to_tree(store, find_root(set.nodes_by_label, label), additions.nodes, cache));
    set.nodes_by_label.insert_or_assign(label, label_root);
    if (additions.props.empty()) continue;
    auto& roots = set.nodes_by_prop[label];
    for (auto& [name, entries] : additions.props) {
      // Of the added nodes holding one value, the last in id order wins.
      sort_keeping_last(entries);
      Cid prop_root = TAVO_TRY(append_to_tree(store, find_root(roots, name), entries, cache));
      roots.insert_or_assign(name, prop_root);
    }
  }
  return put_block(store, encode_index_set(set));
}

}  // namespace tavo
