// Edge blocks, keyed in the edge tree by the edge's StableId.
#pragma once

#include <string>

#include "tavo/base/ids.h"
#include "tavo/base/object_codec.h"
#include "tavo/base/value.h"

namespace tavo {

struct Edge {
  StableId id;
  std::string etype;
  StableId src;
  StableId dst;
  ValueMap props;
  ValueMap extra;  // preserved unknown fields
  friend bool operator==(const Edge&, const Edge&) = default;
};

Result<Block> encode_edge(const Edge& edge);
Result<Edge> decode_edge(ByteView bytes);

}  // namespace tavo
