// Cosine search of a VectorIndex: every score exact, most entries ruled out
// by their compact codes first.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "tavo/base/error.h"
#include "tavo/retrieve/ranked_list.h"
#include "tavo/retrieve/vector_index.h"

namespace tavo {

// The k best entries by cosine similarity with `query`, in ranked order.
// Empty for an index that never met an embedding, for k = 0 and for an
// index without entries; "vector dim mismatch" when the query length differs
// from the index dim otherwise. The list is exactly top_k of score_all over
// the normalised query; the codes rule most entries out first, and the full
// scan runs when they cannot (see search_vector_codes).
Result<RankedList> search_vector(const VectorIndex& index, std::span<const float> query, size_t k);

// The same among the entries whose ids are in `among` (ascending): the
// scores are exactly those of the full search.
Result<RankedList> search_vector_among(const VectorIndex& index, std::span<const float> query,
                                       size_t k, std::span<const StableId> among);

// The k best entries by their exact scores (those of score_all), found from
// the index's codes: the entries whose score bound reaches the k-th best
// lower bound are scored exactly, block by block, and ranked. Only the
// entries at the positions `among` (ascending) take part when it is given.
// nullopt when the codes cannot settle it exactly (a non-finite or zero
// query, k not below the entries taking part, fewer than k usable codes) or
// would need more than `max_blocks` blocks scored exactly.
std::optional<RankedList> search_vector_codes(const VectorIndex& index,
                                              std::span<const float> unit_query, size_t k,
                                              const std::vector<size_t>* among, size_t max_blocks);

// The k best entries, by their exact scores, among those `accept` keeps: it
// is offered the entries' positions in batches of `batch`, highest bound from
// the codes first, and sets keep[j] for each positions[j] it keeps, until no
// entry left can reach the k-th best score kept. The list is exactly top_k of
// score_all over the kept entries. Empty or "vector dim mismatch" as
// search_vector; nullopt when the codes cannot settle it (a non-finite or
// zero query) or when accept returns false (to stop the search); accept's
// errors are passed on.
using AcceptEntries =
    std::function<Result<bool>(std::span<const size_t> positions, std::vector<char>& keep)>;
Result<std::optional<RankedList>> search_vector_checked(const VectorIndex& index,
                                                        std::span<const float> query, size_t k,
                                                        size_t batch, const AcceptEntries& accept);

// The dot product of `unit_query` (dim() floats) with every stored vector, in
// entry order; each summed in element order in 32-bit floats.
std::vector<float> score_all(const VectorIndex& index, std::span<const float> unit_query);

}  // namespace tavo
