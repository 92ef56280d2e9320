// The repo cell: the current ReadonlyRepo of one open repository, shared by
// every handle on it (a Python Repo and its transactions, a command, a
// server), so that a commit through any of them moves all to the new head.
// It also keeps what is derived from the head across calls: decoded tree
// chunks, the vector indexes of recent heads, the vector length of each
// embedding model and the node catalog. A view cell is pinned at a past state of another cell's
// repository: it shares that cell's stores, chunk cache and open state, and
// refuses writes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tavo/base/spare_map_nodes.h"
#include "tavo/prolly/chunk_cache.h"
#include "tavo/repo/commit_changes.h"
#include "tavo/repo/readonly_repo.h"
#include "tavo/session/catalog_follow.h"
#include "tavo/session/catalog_log.h"
#include "tavo/session/node_catalog.h"
#include "tavo/session/repo_life.h"
#include "tavo/session/session_error.h"
#include "tavo/session/vector_cache.h"

namespace tavo {

// A copy of a cell's head, and the lease that keeps the cell from closing
// while it is in use.
struct Snapshot {
  ReadonlyRepo repo;
  RepoLife::Lease lease;
};

class RepoCell {
 public:
  // `process_bound`: see RepoLife.
  explicit RepoCell(ReadonlyRepo repo, bool process_bound = false)
      : chunk_cache_(std::make_shared<ChunkCache>()),
        life_(std::make_shared<RepoLife>(process_bound)),
        read_only_(false),
        repo_(std::move(repo)) {
    follow_saved_head();
  }
  // Saves what it keeps of its head beside a repository file, as close does.
  ~RepoCell();
  RepoCell(const RepoCell&) = delete;
  RepoCell& operator=(const RepoCell&) = delete;

  // A read-only cell at `pinned`, a state of `origin`'s repository, sharing
  // its stores, chunk cache and open state. Refused when `origin` is closed.
  static SessionResult<std::shared_ptr<RepoCell>> view(RepoCell& origin, ReadonlyRepo pinned);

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
    // A lease on the cell and its head, unless the cell refuses calls.
    SessionResult<Snapshot> enter() const;
    // The head; internal fault when poisoned or closed.
    const ReadonlyRepo& repo() const;
    // Swaps in the repository a commit produced, following its changes.
    void replace(ReadonlyRepo repo, const CommitChanges& changes);
    // Swaps in the repository at another head of the same stores, as other
    // writers left it: what is known of the old head's models, and its
    // catalog, are dropped.
    void move_to(ReadonlyRepo repo);
    // The vector indexes kept for the repository's retrievals.
    VectorCache& vector_cache() const;
    // The vector length stored for `model` at the head, when known: nullopt
    // when not yet looked up, an inner nullopt when none is stored.
    std::optional<std::optional<uint32_t>> model_dim(const std::string& model) const;
    // Records what a look-up at head commit `head` found, unless the head moved.
    void set_model_dim(const std::optional<Cid>& head, const std::string& model,
                       std::optional<uint32_t> dim);
    // The node catalog kept for the repository, of whichever commit it
    // describes (null when none is kept). Readers take a copy of the pointer;
    // it is changed in place only while the cell is its only holder.
    std::shared_ptr<NodeCatalog>& catalog() const;
    // Where the catalog of the head can be had from a catalog saved for an
    // earlier commit (see CatalogLog), while no catalog of the head is kept;
    // nullopt when it cannot.
    std::optional<CatalogLog>& catalog_log() const;
    // The latest commit known to have a fully built index set, if any.
    std::optional<FullIndexMark>& full_index() const;

   private:
    RepoCell& cell_;
    std::unique_lock<std::mutex> lock_;
  };

  // True in a process forked from the one that opened a process-bound
  // repository. Checked before any lock is taken: a lock held at the fork
  // stays held in the child forever.
  bool inherited() const { return life_->inherited(); }
  // The state in which the cell refuses calls without looking at its mutex
  // (kForked), if any.
  std::optional<HandleState> refusal_before_locking() const;

  // A copy of the head with its lease; waits for the state mutex.
  SessionResult<Snapshot> snapshot();
  // The same without waiting: nullopt while another thread holds the mutex.
  std::optional<SessionResult<Snapshot>> try_snapshot();

  // Refuses calls from now on and gives up the stores, so that a repository
  // file is closed and unlocked when this returns. On the cell a repository
  // was opened with, it waits for the calls running on it and its views and
  // closes them all; on a view, only the view. Takes no lock of the caller's:
  // a caller holding one (an interpreter lock) releases it first. Closing
  // again does nothing. In a forked child it does nothing either: the
  // parent's repository is not the child's to close.
  void close();
  // Whether calls are refused because the cell or its repository was closed.
  bool closed() const;
  bool read_only() const { return read_only_; }

  // Decoded tree chunks of the repository's block store, kept across commits
  // and reads. Thread-safe on its own; needs no Guard.
  const std::shared_ptr<ChunkCache>& chunk_cache() const { return chunk_cache_; }

  // Held by a write from the moment it reads the head until it swapped in its
  // commit, so that writes of one cell land one after the other. Readers
  // never take it.
  std::mutex& write_mutex() { return write_mu_; }

  // Property-map nodes of committed bulk loads, for the next load's nodes.
  // Thread-safe on its own.
  SpareMapNodes& spare_map_nodes() { return spare_map_nodes_; }

 private:
  RepoCell(ReadonlyRepo repo, std::shared_ptr<ChunkCache> cache, std::shared_ptr<RepoLife> life)
      : chunk_cache_(std::move(cache)),
        life_(std::move(life)),
        read_only_(true),
        repo_(std::move(repo)) {}
  // Drops the head and everything derived from it.
  void release();
  // Over a store that keeps derived data, follows commits from the head it
  // was opened at, so that an index or a catalog saved for that head stays
  // of use.
  void follow_saved_head();

  const std::shared_ptr<ChunkCache> chunk_cache_;  // serves repo_'s block store only
  const std::shared_ptr<RepoLife> life_;
  const bool read_only_;
  std::mutex write_mu_;
  mutable std::mutex mu_;
  bool poisoned_ = false;             // guarded by mu_
  bool closed_ = false;               // guarded by mu_; set by close()
  std::optional<ReadonlyRepo> repo_;  // guarded by mu_; empty once closed
  VectorCache vector_cache_;          // guarded by mu_
  // By model; describes repo_'s head commit. Guarded by mu_.
  std::map<std::string, std::optional<uint32_t>, std::less<>> model_dims_;
  std::shared_ptr<NodeCatalog> catalog_;     // guarded by mu_
  std::optional<CatalogLog> catalog_log_;    // guarded by mu_
  std::optional<FullIndexMark> full_index_;  // guarded by mu_
  // A 10,000-node load of four properties a node builds 40,000; a few MiB.
  SpareMapNodes spare_map_nodes_{size_t{1} << 16};
};

}  // namespace tavo
