// The repo cell: the current ReadonlyRepo of one open repository, shared by
// every handle on it (a Python Repo and its transactions, a command, a
// server), so that a commit through any of them moves all to the new head.
// It also keeps what is derived from the head across calls: decoded tree
// chunks and the vector indexes of recent heads.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "tavo/prolly/chunk_cache.h"
#include "tavo/repo/readonly_repo.h"
#include "tavo/session/session_error.h"
#include "tavo/session/vector_cache.h"

namespace tavo {

class RepoCell {
 public:
  // `process_bound`: the repository's stores hold resources of this process
  // (a file and its lock), which a forked child must not use.
  explicit RepoCell(ReadonlyRepo repo, bool process_bound = false);
  RepoCell(const RepoCell&) = delete;
  RepoCell& operator=(const RepoCell&) = delete;

  // Holds the cell's state mutex for its lifetime. Held only for short,
  // bounded work (copying the head, planning or keeping an index, swapping
  // in a commit), never across a commit or a read.
  class Guard {
   public:
    explicit Guard(RepoCell& cell) : cell_(cell), lock_(cell.mu_) {}
    // Does not wait: check owns_lock(), and lock() when the caller is ready
    // to wait (a caller that holds locks of its own releases them first).
    Guard(RepoCell& cell, std::try_to_lock_t) : cell_(cell), lock_(cell.mu_, std::try_to_lock) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    bool owns_lock() const { return lock_.owns_lock(); }
    void lock() { lock_.lock(); }

    bool poisoned() const { return cell_.poisoned_; }
    // Marks the cell broken: every later call is refused.
    void poison() { cell_.poisoned_ = true; }
    // The head; internal fault when poisoned.
    const ReadonlyRepo& repo() const;
    // Swaps in the repository a commit produced.
    void replace(ReadonlyRepo repo);
    // The vector indexes kept for the repository's retrievals.
    VectorCache& vector_cache() const;

   private:
    RepoCell& cell_;
    std::unique_lock<std::mutex> lock_;
  };

  // True in a process forked from the one that made a process-bound cell.
  // Checked before any lock is taken: a lock held at the fork stays held in
  // the child forever.
  bool inherited() const;
  // The state in which the cell refuses calls without looking at its mutex
  // (kForked), if any.
  std::optional<HandleState> refusal_before_locking() const;

  // A copy of the head (a cheap snapshot); waits for the state mutex.
  SessionResult<ReadonlyRepo> snapshot();
  // The same without waiting: nullopt while another thread holds the mutex.
  std::optional<SessionResult<ReadonlyRepo>> try_snapshot();

  // Decoded tree chunks of the repository's block store, kept across commits
  // and reads. Thread-safe on its own; needs no Guard.
  const std::shared_ptr<ChunkCache>& chunk_cache() const { return chunk_cache_; }

  // Held by a write from the moment it reads the head until it swapped in its
  // commit, so that writes of one cell land one after the other. Readers
  // never take it.
  std::mutex& write_mutex() { return write_mu_; }

 private:
  const std::shared_ptr<ChunkCache> chunk_cache_;  // serves repo_'s block store only
  const int owner_pid_;                            // 0 when not process-bound
  std::mutex write_mu_;
  std::mutex mu_;
  bool poisoned_ = false;     // guarded by mu_
  ReadonlyRepo repo_;         // guarded by mu_
  VectorCache vector_cache_;  // guarded by mu_
};

}  // namespace tavo
