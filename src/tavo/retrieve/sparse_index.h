// The in-memory sparse index of one vocabulary (inverted lists of term ->
// node weights) and its dot-product search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "tavo/base/ids.h"
#include "tavo/model/node.h"
#include "tavo/retrieve/ranked_list.h"

namespace tavo {

struct Posting {
  StableId node;
  float weight = 0;
  friend bool operator==(const Posting&, const Posting&) = default;
};

// Immutable once built; safe to share between threads.
struct SparseIndex {
  std::string vocab_id;
  // Each list by node id ascending.
  std::unordered_map<uint32_t, std::vector<Posting>> postings;
};

class SparseIndexBuilder {
 public:
  explicit SparseIndexBuilder(std::string vocab_id) { index_.vocab_id = std::move(vocab_id); }

  // Takes a node's sparse embedding when it is in the index vocabulary (byte
  // for byte) and has terms: weight values[i] goes to term indices[i], for as
  // many terms as both lists have.
  void add(const StableId& node, const SparseEmbedding& embedding);

  // Sorts every list by node id (stable).
  SparseIndex finish() &&;

 private:
  SparseIndex index_;
};

// The k best nodes by dot product with `query`, in ranked order. Empty when
// the query is in another vocabulary, has no terms, or k is 0. Only as many
// query terms count as the query has values. With `among` (ascending), only
// those nodes are scored.
RankedList search_sparse(const SparseIndex& index, const SparseEmbedding& query, size_t k,
                         std::optional<std::span<const StableId>> among = std::nullopt);

}  // namespace tavo
