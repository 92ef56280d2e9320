#include "tavo/session/read_path.h"

#include <optional>

namespace tavo {

SessionResult<std::vector<std::shared_ptr<const Node>>> query(RepoCell& cell,
                                                              const StructuredQuery& q) {
  ReadonlyRepo snapshot = TAVO_TRY(cell.snapshot());
  return run_query(snapshot, q, cell.chunk_cache().get());
}

SessionResult<RetrievalResult> retrieve(RepoCell& cell, RetrieverOptions options,
                                        bool keep_vector_index) {
  const bool plans = keep_vector_index && options.model && options.vector && !options.vector_index;
  if (auto refused = cell.refusal_before_locking()) return std::unexpected(*refused);
  std::optional<ReadonlyRepo> snapshot;
  std::optional<IndexPlan> plan;
  {
    RepoCell::Guard guard(cell);
    if (guard.poisoned()) return std::unexpected(HandleState::kPoisoned);
    snapshot = guard.repo();
    std::optional<Cid> head = snapshot->head_commit_cid();
    if (plans && head) plan = guard.vector_cache().plan(*head, *options.model);
  }

  ChunkCache* cache = cell.chunk_cache().get();
  std::optional<ObtainedIndex> obtained;
  // An index that cannot be obtained here is left to the retriever, which
  // then fails in its own order with its own error.
  if (plan) {
    if (Result<ObtainedIndex> got = obtain_index(*plan, *snapshot, cache)) {
      options.vector_index = got->index;
      obtained = std::move(*got);
    }
  }
  Retriever retriever(*snapshot, cache);
  retriever.options() = std::move(options);
  Result<RetrievalResult> result = std::move(retriever).execute();

  if (obtained && obtained->how != ObtainedIndex::How::kReused) {
    RepoCell::Guard guard(cell);
    if (!guard.poisoned()) guard.vector_cache().keep(*plan, std::move(*obtained));
  }
  if (!result) return std::unexpected(std::move(result).error());
  return std::move(*result);
}

}  // namespace tavo
