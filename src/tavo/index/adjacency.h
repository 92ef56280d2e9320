// Adjacency bucket blocks: per node, the edges leaving it (outgoing bucket)
// or entering it (incoming bucket), each list in its fixed order.
#pragma once

#include <string>
#include <vector>

#include "tavo/base/ids.h"
#include "tavo/base/object_codec.h"
#include "tavo/base/value.h"

namespace tavo {

struct AdjacencyEntry {
  std::string label;  // the edge's etype
  Cid edge;           // the edge block
  friend bool operator==(const AdjacencyEntry&, const AdjacencyEntry&) = default;
};

struct AdjacencyBucket {
  std::vector<AdjacencyEntry> edges;  // by label bytewise, then edge CID
  ValueMap extra;                     // preserved unknown fields
  friend bool operator==(const AdjacencyBucket&, const AdjacencyBucket&) = default;
};

struct IncomingAdjacencyEntry {
  std::string label;  // the edge's etype
  StableId src;       // the edge's source node
  Cid edge;           // the edge block
  friend bool operator==(const IncomingAdjacencyEntry&, const IncomingAdjacencyEntry&) = default;
};

struct IncomingAdjacencyBucket {
  std::vector<IncomingAdjacencyEntry> edges;  // by label, then src, then edge CID
  ValueMap extra;                             // preserved unknown fields
  friend bool operator==(const IncomingAdjacencyBucket&, const IncomingAdjacencyBucket&) = default;
};

// Puts the entries into bucket order (a stable sort).
void sort_entries(std::vector<AdjacencyEntry>& edges);
void sort_entries(std::vector<IncomingAdjacencyEntry>& edges);

// Entries are written in the order held; sort them first.
Result<Block> encode_adjacency_bucket(const AdjacencyBucket& bucket);
Result<AdjacencyBucket> decode_adjacency_bucket(ByteView bytes);
Result<Block> encode_incoming_adjacency_bucket(const IncomingAdjacencyBucket& bucket);
Result<IncomingAdjacencyBucket> decode_incoming_adjacency_bucket(ByteView bytes);

}  // namespace tavo
