/*
 * Finds a node's adjacency bucket through the head commit's index set, decodes it and loads the
 * edges it lists, one block at a time. Both readers take the same path: find_bucket picks the tree
 * for the direction and looks up the node's key, then read_edges filters by label and fetches. A
 * missing head, index set, tree or bucket gives an empty list, while a failed read or decode is
 * returned as an error. The cache serves only the tree lookup; bucket and edge blocks come from
 * the store.
 */
#include "tavo/query/edge_reads.h"

#include <algorithm>

#include "tavo/index/adjacency.h"
#include "tavo/index/index_set.h"
#include "tavo/prolly/lookup.h"

namespace tavo {
namespace {

enum class Direction { kOutgoing, kIncoming };

// The CID of the node's bucket in the wanted adjacency tree, or nullopt.
Result<std::optional<Cid>> find_bucket(const ReadonlyRepo& repo, const StableId& node,
                                       Direction direction, ChunkCache* cache) {
  // Tested before anything else because load_index_set below takes the dereferenced commit.
  if (repo.head_commit() == nullptr) return std::nullopt;
  const Blockstore& store = *repo.blockstore();
  std::optional<IndexSet> set = TAVO_TRY(load_index_set(store, *repo.head_commit()));
  if (!set) return std::nullopt;
  const std::optional<Cid>& root =
      direction == Direction::kOutgoing ? set->outgoing : set->incoming;
  if (!root) return std::nullopt;
  return lookup(store, *root, ProllyKey(node), cache);
}

bool label_wanted(const EdgeLabels& labels, const std::string& label) {
  return !labels || std::find(labels->begin(), labels->end(), label) != labels->end();
}

// Fetches the edges of the wanted entries, in bucket order, up to `limit`.
template <class Entry>
Result<std::vector<Edge>> read_edges(const Blockstore& store, const std::vector<Entry>& entries,
                                     const EdgeLabels& labels, size_t limit) {
  std::vector<Edge> edges;
  for (const Entry& entry : entries) {
    // The limit counts edges kept, not entries seen, and is tested before the fetch, so a limit of
    // 0 reads no edge block. With limit 2, label "a" wanted and entries labelled a, b, a, a, the
    // first and third are read and the loop stops at the fourth.
    if (edges.size() >= limit) break;
    // The entry carries the label itself, so an unwanted edge is dropped without reading its
    // block.
    if (!label_wanted(labels, entry.label)) continue;
    SharedBytes bytes = TAVO_TRY(store.get_required(entry.edge));
    edges.push_back(TAVO_TRY(decode_edge(*bytes)));
  }
  return edges;
}

}  // namespace

Result<std::vector<Edge>> outgoing_edges(const ReadonlyRepo& repo, const StableId& node,
                                         EdgeLabels labels, ChunkCache* cache) {
  std::optional<Cid> bucket_cid = TAVO_TRY(find_bucket(repo, node, Direction::kOutgoing, cache));
  if (!bucket_cid) return std::vector<Edge>();
  const Blockstore& store = *repo.blockstore();
  SharedBytes bytes = TAVO_TRY(store.get_required(*bucket_cid));
  AdjacencyBucket bucket = TAVO_TRY(decode_adjacency_bucket(*bytes));
  // SIZE_MAX stands for no limit here, as the vector cannot grow to that size.
  return read_edges(store, bucket.edges, labels, SIZE_MAX);
}

Result<std::vector<Edge>> incoming_edges(const ReadonlyRepo& repo, const StableId& node,
                                         EdgeLabels labels, size_t limit, ChunkCache* cache) {
  std::optional<Cid> bucket_cid = TAVO_TRY(find_bucket(repo, node, Direction::kIncoming, cache));
  if (!bucket_cid) return std::vector<Edge>();
  const Blockstore& store = *repo.blockstore();
  SharedBytes bytes = TAVO_TRY(store.get_required(*bucket_cid));
  // Incoming buckets have their own type and decoder; read_edges is a template so that it can take
  // either entry type, needing only `label` and `edge`.
  IncomingAdjacencyBucket bucket = TAVO_TRY(decode_incoming_adjacency_bucket(*bytes));
  return read_edges(store, bucket.edges, labels, limit);
}

}  // namespace tavo
