// Node blocks: one block per node version, keyed in the node tree by StableId.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tavo/base/ids.h"
#include "tavo/base/object_codec.h"
#include "tavo/base/value.h"

namespace tavo {

// A sparse vector over a vocabulary; weights are held in single precision.
struct SparseEmbedding {
  std::vector<uint32_t> indices;
  std::vector<float> values;
  std::string vocab_id;
  friend bool operator==(const SparseEmbedding&, const SparseEmbedding&) = default;
};

struct Node {
  StableId id;
  std::string ntype;
  std::optional<std::string> summary;
  ValueMap props;
  std::optional<Bytes> content;
  std::optional<SparseEmbedding> sparse_embed;
  std::optional<std::string> context_sentence;
  ValueMap extra;  // preserved unknown fields
  friend bool operator==(const Node&, const Node&) = default;
};

// The node's block and CID; fails only for values that cannot be encoded
// (a NaN or infinite float).
Result<Block> encode_node(const Node& node);
Result<Node> decode_node(ByteView bytes);

}  // namespace tavo
