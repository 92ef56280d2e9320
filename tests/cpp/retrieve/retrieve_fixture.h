// Helpers of the retrieval tests over committed repositories: embedding
// entries of each element type and nodes with summaries and timestamps.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "tavo/model/embedding.h"
#include "testing/repo_helpers.h"

namespace tavo::testing {

// An entry filed under `model` whose embedding names `own_model` (the same
// unless given) and holds `bytes` as `dim` elements of `dtype`.
inline EmbeddingEntry raw_entry(std::string model, DType dtype, uint32_t dim, Bytes bytes,
                                std::string own_model = {}) {
  EmbeddingEntry e;
  e.model = model;
  e.embedding.model = own_model.empty() ? std::move(model) : std::move(own_model);
  e.embedding.dtype = dtype;
  e.embedding.dim = dim;
  e.embedding.vector = std::move(bytes);
  return e;
}

template <class T>
Bytes le_bytes(const std::vector<T>& values) {
  Bytes b(values.size() * sizeof(T));
  if (!b.empty()) std::memcpy(b.data(), values.data(), b.size());
  return b;
}

inline EmbeddingEntry f32_entry(std::string model, const std::vector<float>& values) {
  return raw_entry(std::move(model), DType::kF32, static_cast<uint32_t>(values.size()),
                   le_bytes(values));
}

// Stages the node and, when `entry` has a model, its embedding.
inline Cid add_embedded(Transaction& tx, const Node& node, EmbeddingEntry entry) {
  Cid cid = add_ok(tx, node);
  auto r = tx.add_embedding(cid, std::move(entry));
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return cid;
}

inline Node summarised(StableId id, std::string ntype, std::string summary, ValueMap props = {}) {
  Node n = make_node(id, std::move(ntype), std::move(props));
  n.summary = std::move(summary);
  return n;
}

}  // namespace tavo::testing
