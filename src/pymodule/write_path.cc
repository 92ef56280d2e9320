#include "pymodule/write_path.h"

#include "tavo/prolly/lookup.h"

namespace tavo::py {

Outcome<std::string> commit_on_cell(RepoCell& cell, const std::string& author,
                                    const std::string& message, const StageFn& stage) {
  RepoCell::Guard guard(cell);
  if (guard.poisoned()) return fail(kMutexPoisoned);
  Transaction txn(guard.repo(), cell.chunk_cache());
  if (Outcome<void> staged = stage(txn); !staged) return std::unexpected(std::move(staged).error());
  std::optional<NodeChanges> changes = guard.vector_cache().changes_to_follow(txn);
  CommitOptions options;
  options.author = author;
  options.message = message;
  Result<ReadonlyRepo> repo = std::move(txn).commit(std::move(options));
  if (!repo) return fail(std::move(repo).error());
  std::string op_id = repo->op_id().to_string();
  guard.vector_cache().follow_commit(std::move(changes), *repo);
  guard.replace(std::move(*repo));
  return op_id;
}

Result<std::optional<Node>> find_node(const ReadonlyRepo& repo, const StableId& id,
                                      ChunkCache* cache) {
  const Commit* head = repo.head_commit().get();
  if (head == nullptr) return std::nullopt;
  const Blockstore& store = *repo.blockstore();
  std::optional<Cid> cid = TRY(lookup(store, head->nodes, ProllyKey(id), cache));
  if (!cid) return std::nullopt;
  SharedBytes bytes = TRY(store.get(*cid));
  if (bytes == nullptr) return std::unexpected(Error::not_found(*cid));
  return TRY(decode_node(*bytes));
}

}  // namespace tavo::py
