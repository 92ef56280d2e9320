// The index-set block: the roots of a commit's secondary indexes (nodes by
// label, nodes by property value, outgoing and incoming adjacency).
#pragma once

#include <map>
#include <optional>
#include <string>

#include "tavo/base/object_codec.h"
#include "tavo/base/value.h"
#include "tavo/model/commit.h"
#include "tavo/store/blockstore.h"

namespace tavo {

struct IndexSet {
  // label -> root of its label tree (node id -> node CID)
  std::map<std::string, Cid> nodes_by_label;
  // label -> property name -> root of its property tree (value key -> node CID)
  std::map<std::string, std::map<std::string, Cid>> nodes_by_prop;
  // Roots of the adjacency trees; absent when the commit has no edges.
  std::optional<Cid> outgoing;
  std::optional<Cid> incoming;
  ValueMap extra;  // preserved unknown fields
  friend bool operator==(const IndexSet&, const IndexSet&) = default;
};

// Empty maps and absent roots are left out of the block.
Result<Block> encode_index_set(const IndexSet& set);
Result<IndexSet> decode_index_set(ByteView bytes);

// The index set the commit names, or nullopt when it names none. A missing
// block is "not found: <cid>"; a bad one is a codec error.
Result<std::optional<IndexSet>> load_index_set(const Blockstore& store, const Commit& commit);

}  // namespace tavo
