// Producing a commit's index set: the full build over the node and edge
// trees, and the cheaper append used when a commit only adds new nodes.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tavo/base/ids.h"
#include "tavo/index/known_nodes.h"
#include "tavo/model/node.h"
#include "tavo/prolly/chunk_cache.h"

namespace tavo {

// The KnownNode of `node`; fails with the codec error of a value that cannot
// be encoded.
Result<KnownNode> known_node_of(Node node);

// The caller's known nodes (a committing transaction's staged versions) may
// leave out their content, since the builds read only type and properties.
// The builds take a node from there instead of reading and decoding its block
// and keying its values; the result is the same.

// Sees each node a full build reads (id, node CID, the node), in id order.
using NodeVisitor = std::function<void(const StableId&, const Cid&, const Node&)>;

// Builds every index tree from the node and edge trees and returns the CID of
// the new index-set block. One pass over each tree: each label and property
// tree is built from its sorted entries. When several nodes of one label share
// a property value, the node with the greatest id is kept. Every block is put
// with put_unverified. A node block that is missing or does not decode is
// "index corruption: IndexSet build: decode node at key ..."; other failures
// are returned unchanged. `cache` is optional and must serve only `store`;
// `known` and `visitor` are optional.
Result<Cid> build_index_set(Blockstore& store, const Cid& node_root, const Cid& edge_root,
                            ChunkCache* cache = nullptr, const KnownNodes* known = nullptr,
                            const NodeVisitor* visitor = nullptr);

// Appends `added` (node id -> node CID) to the index set `previous` and
// returns the CID of the new index-set block. The caller guarantees that no
// added id is in the previous commit's node tree and that no edge changed.
// Added nodes replace whatever a property tree held under their value keys.
// Only the label and property trees the added nodes touch are rewritten; the
// others and both adjacency roots are carried over. A missing or undecodable
// added node is "index corruption: incremental_append_indexes: decode added
// node ...".
Result<Cid> incremental_append_indexes(Blockstore& store, const Cid& previous,
                                       const std::map<StableId, Cid>& added,
                                       ChunkCache* cache = nullptr,
                                       const KnownNodes* known = nullptr);

}  // namespace tavo
