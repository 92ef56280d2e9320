// Helpers of the retrieval tests over committed repositories: embedded
// nodes, and nodes with summaries and timestamps.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "tavo/model/embedding.h"
#include "testing/repo_helpers.h"

namespace tavo::testing {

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
