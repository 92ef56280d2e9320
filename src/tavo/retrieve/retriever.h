// The retriever: ranks the nodes of a snapshot's head commit by the vector
// and sparse lanes, fuses them, filters, widens through communities and the
// graph, reranks, and packs the best into a token budget.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tavo/prolly/chunk_cache.h"
#include "tavo/repo/readonly_repo.h"
#include "tavo/retrieve/pack.h"
#include "tavo/retrieve/retriever_options.h"

namespace tavo {

struct RetrievalResult {
  std::vector<RetrievedItem> items;  // in packing order
  uint32_t tokens_used = 0;
  uint32_t tokens_budget = kUnlimitedTokens;
  uint32_t dropped = 0;
  uint32_t candidates_seen = 0;  // candidates entering packing, saturating
  bool graph_too_large = false;  // PageRank was skipped for the edge source's size
};

// One retrieval: configure, execute once. Runs on the calling thread and
// writes nothing; any number may run at once on shared snapshots.
class Retriever {
 public:
  // Refers to `snapshot` without copying it: the caller keeps it alive until
  // execute returns. `cache` is optional and must serve only the snapshot's
  // block store.
  explicit Retriever(const ReadonlyRepo& snapshot, ChunkCache* cache = nullptr)
      : snapshot_(snapshot), cache_(cache) {}

  RetrieverOptions& options() { return options_; }
  // Sets the vector query: the query embedding and the model it belongs to.
  void set_vector_query(std::string model, std::vector<float> vector);

  // Needs at least one of the vector query, the sparse query, `label` and
  // `where_eq` ("retrieve: no filters or rankers configured. ..."). Errors of
  // the lanes, of node reads and of the structured query end it; reranker
  // and graph-stage fallbacks only write a line to standard error.
  Result<RetrievalResult> execute() &&;

 private:
  const ReadonlyRepo& snapshot_;
  ChunkCache* cache_;
  RetrieverOptions options_;
};

}  // namespace tavo
