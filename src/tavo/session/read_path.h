// The read path of a repo cell: the structured query, the retrieval and the
// reads of single nodes and their edges, each on a snapshot of the head taken
// under the cell's mutex and then run without it, so that reads run alongside
// each other and alongside a commit.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavo/model/edge.h"
#include "tavo/query/filter.h"
#include "tavo/query/query.h"
#include "tavo/retrieve/retriever.h"
#include "tavo/session/repo_cell.h"

namespace tavo {

// Without a label, a query with a property condition or a `where` reads only
// the nodes the cell's node catalog names (built on first use); the result is
// the scan's.
SessionResult<std::vector<std::shared_ptr<const Node>>> query(RepoCell& cell,
                                                              const StructuredQuery& q);

// The ids of the nodes of `snapshot` (a state of `cell`'s repository) that
// meet `filter`, ascending. Retrievals with a `where` rank only these. When
// `snapshot` is the cell's head, the cell's node catalog answers (candidates
// it cannot decide alone are read and checked); otherwise, or when the
// catalog cannot narrow the filter, every node is read.
Result<std::shared_ptr<const std::vector<StableId>>> matching_ids(RepoCell& cell,
                                                                  const ReadonlyRepo& snapshot,
                                                                  const Filter& filter);

// A retrieval on the head with `options`. With `keep_vector_index`, a vector
// query takes its index from the cell's kept indexes (reused, or carried
// forward from an earlier head) and hands a new one back for later calls;
// the result is the same as with an index built afresh. A `where` restricts
// the lanes to matching_ids() before they take their best hits (a vector
// lane alone is left to check a broad filter as it ranks, to the same
// result); PageRank without an edge source of the caller's runs over the
// repository's edges.
SessionResult<RetrievalResult> retrieve(RepoCell& cell, RetrieverOptions options,
                                        bool keep_vector_index);

// One node version at the head, with its CID and, when asked for, every
// embedding stored for that version.
struct NodeVersion {
  std::shared_ptr<const Node> node;
  Cid cid;
  std::vector<EmbeddingEntry> embeddings;
};

// The node stored under `id` at the head; nullopt when there is none (also
// before the first commit).
SessionResult<std::optional<NodeVersion>> get_node(RepoCell& cell, const StableId& id,
                                                   bool with_embeddings);

enum class EdgeDirection : uint8_t { kOut, kIn, kBoth };

// The edges of node `id` at the head from its adjacency indexes: outgoing
// ones first, then incoming ones (an edge from the node to itself once), at
// most `limit` in all, only those of type `etype` when given.
SessionResult<std::vector<Edge>> node_edges(RepoCell& cell, const StableId& id,
                                            EdgeDirection direction,
                                            const std::optional<std::string>& etype,
                                            std::optional<size_t> limit);

}  // namespace tavo
