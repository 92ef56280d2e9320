// The read path of a repo cell: the structured query and the retrieval on a
// snapshot of the head, taken under the cell's mutex and then run without
// it, so that reads run alongside each other and alongside a commit.
#pragma once

#include <memory>
#include <vector>

#include "tavo/query/query.h"
#include "tavo/retrieve/retriever.h"
#include "tavo/session/repo_cell.h"

namespace tavo {

SessionResult<std::vector<std::shared_ptr<const Node>>> query(RepoCell& cell,
                                                              const StructuredQuery& q);

// A retrieval on the head with `options`. With `keep_vector_index`, a vector
// query takes its index from the cell's kept indexes (reused, or carried
// forward from an earlier head) and hands a new one back for later calls;
// the result is the same as with an index built afresh.
SessionResult<RetrievalResult> retrieve(RepoCell& cell, RetrieverOptions options,
                                        bool keep_vector_index);

}  // namespace tavo
