// Vector indexes kept between retrievals of one repository, per head commit
// and model, with the node changes of the commits made since, so that a later
// retrieval reuses an index or carries it forward instead of building it from
// every node again. Whatever way an index is obtained, it equals what a fresh
// build at that head gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavo/prolly/chunk_cache.h"
#include "tavo/repo/commit_changes.h"
#include "tavo/repo/readonly_repo.h"
#include "tavo/retrieve/vector_index.h"

namespace tavo {

// One logged commit: the nodes it staged, each with its new version's CID,
// or nullopt when removed.
struct NodeChanges {
  Cid from;  // head commit before
  Cid to;    // head commit after
  std::vector<std::pair<StableId, std::optional<Cid>>> nodes;
  // No embedding written and every node new: each vector index of `from` is
  // also `to`'s.
  bool keeps_indexes = false;
};

// How a retrieval at `head` obtains the index of `model`.
struct IndexPlan {
  std::string model;
  Cid head;
  // Null: build afresh, or carry the index saved for `saved` over `steps`.
  // With no steps: the kept index of `head` itself.
  std::shared_ptr<VectorIndex> base;
  std::optional<Cid> saved;
  // `base` is held by nobody else, so it may be carried forward in place.
  bool base_owned = false;
  // The commits from base's commit to `head`, oldest first.
  std::vector<std::shared_ptr<const NodeChanges>> steps;
};

struct ObtainedIndex {
  enum class How { kReused, kCarried, kBuilt, kLoaded };
  std::shared_ptr<VectorIndex> index;
  How how = How::kBuilt;
};

// Carries out `plan` on `snapshot` (whose head commit is plan.head); takes
// `base` out of it. Without a base, an index saved beside the repository for
// plan.saved (carried over the steps) or for the head is read back before
// one is built. Runs without any lock. An error means only that this
// way failed: a fresh build meets the same error, or finds the first one.
Result<ObtainedIndex> obtain_index(IndexPlan& plan, const ReadonlyRepo& snapshot,
                                   ChunkCache* cache);

// The kept indexes and the commit log of one repo cell. Guarded by the cell's
// mutex; every method is cheap, the heavy work is obtain_index's.
class VectorCache {
 public:
  struct Stats {
    uint64_t reused = 0;
    uint64_t carried = 0;
    uint64_t built = 0;
    uint64_t loaded = 0;  // read back from beside the repository
  };
  struct KeptInfo {
    std::string model;
    Cid commit;
    size_t size = 0;
    size_t memory_bytes = 0;
  };

  // Starts following commits from `head`, the head a repository was opened
  // at, before any index is asked for: a retrieval after later commits can
  // then carry an index saved beside the repository for `head` instead of
  // building one.
  void follow_from_saved(const Cid& head);
  // `head` is the cell's current head commit.
  IndexPlan plan(const Cid& head, const std::string& model);
  // Keeps an index a plan gave, unless one nearer the current head is kept.
  void keep(const IndexPlan& plan, ObtainedIndex obtained);

  // Records a commit that landed on top of the cell's head. Cheap while no
  // index is kept or wanted.
  void follow_commit(const CommitChanges& changes);
  // Records a move of the head from commit `from` to `to` in which the nodes
  // `nodes` changed (each with its new version, nullopt when removed) and no
  // embedding changed but those of the new versions: what follow_commit
  // records, for a move found by comparing the two heads.
  void follow_changes(const Cid& from, const Cid& to,
                      std::vector<std::pair<StableId, std::optional<Cid>>> nodes,
                      bool keeps_indexes = false);
  // The head the cell was opened at, when every commit logged since leaves
  // each of its vector indexes as it is (so that one saved for it is the
  // current head's too); nullopt when there are none or they cannot tell.
  std::optional<Cid> unchanged_since_saved() const;
  // Drops every kept index and the log, as after a commit it cannot follow.
  void clear() { forget(std::nullopt); }

  const Stats& stats() const { return stats_; }
  std::vector<KeptInfo> kept() const;
  // The kept indexes of commit `head`, by model.
  std::vector<std::pair<std::string, std::shared_ptr<const VectorIndex>>> kept_at(
      const Cid& head) const;

 private:
  // Bounds on the log: past them a rebuild costs no more than a carry.
  static constexpr size_t kMaxLoggedCommits = 1024;
  static constexpr size_t kMaxLoggedNodes = 65536;
  static constexpr size_t kMaxKeptModels = 4;
  static constexpr size_t kUnreachable = SIZE_MAX;

  struct Entry {
    Cid commit;
    std::shared_ptr<VectorIndex> index;
    uint64_t last_used = 0;
  };

  // Where `commit` stands in the log: the index of the logged commit that
  // starts from it, log_.size() for the head, kUnreachable otherwise.
  size_t position(const Cid& commit) const;
  void forget(std::optional<Cid> head);
  void trim();

  std::optional<Cid> head_;   // set once an index was asked for, or at open
  std::optional<Cid> saved_;  // the head at open, for which indexes may be saved
  std::deque<std::shared_ptr<const NodeChanges>> log_;  // ends at head_
  size_t logged_nodes_ = 0;
  std::map<std::string, Entry, std::less<>> entries_;  // by model
  uint64_t clock_ = 0;
  Stats stats_;
};

}  // namespace tavo
