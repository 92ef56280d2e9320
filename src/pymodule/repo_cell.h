// The repo cell: the current ReadonlyRepo of one Python Repo behind one mutex,
// shared by the Repo and every Transaction made from it, so a commit through
// any of them swaps in the new head for all.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "pymodule/vector_cache.h"
#include "tavo/prolly/chunk_cache.h"
#include "tavo/repo/readonly_repo.h"

namespace tavo::py {

class RepoCell {
 public:
  explicit RepoCell(ReadonlyRepo repo)
      : chunk_cache_(std::make_shared<ChunkCache>()), repo_(std::move(repo)) {}
  RepoCell(const RepoCell&) = delete;
  RepoCell& operator=(const RepoCell&) = delete;

  // Holds the cell's mutex for its lifetime. An exception that unwinds
  // through a Guard (an internal fault) poisons the cell: every later Guard
  // reports poisoned() and must not touch the repository.
  //
  // Taken with the interpreter lock held; while the mutex is busy the
  // interpreter lock is released, so a holder that needs it can finish.
  class Guard {
   public:
    explicit Guard(RepoCell& cell);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    bool poisoned() const { return cell_.poisoned_; }
    const ReadonlyRepo& repo() const;
    // Swaps in the repository a commit produced.
    void replace(ReadonlyRepo repo);
    // The vector indexes kept for the repository's retrievals.
    VectorCache& vector_cache() const;

   private:
    RepoCell& cell_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_on_entry_;
  };

  // A copy of the current repository (a cheap snapshot), or nullopt when the
  // cell is poisoned.
  std::optional<ReadonlyRepo> snapshot();

  // Decoded tree chunks of the repository's block store, kept across commits
  // and reads so that they do not decode the same chunks again. Thread-safe
  // on its own; needs no Guard.
  const std::shared_ptr<ChunkCache>& chunk_cache() const { return chunk_cache_; }

 private:
  const std::shared_ptr<ChunkCache> chunk_cache_;  // serves repo_'s block store only
  std::mutex mu_;
  bool poisoned_ = false;     // guarded by mu_
  ReadonlyRepo repo_;         // guarded by mu_
  VectorCache vector_cache_;  // guarded by mu_
};

}  // namespace tavo::py
