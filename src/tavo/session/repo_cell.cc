/*
 * Holds a repository's head and the data derived from it behind one mutex, and hands out a copy of
 * the head with a lease so that work can go on without that mutex. A snapshot passes the fork
 * check, takes a Guard and enters; a writer uses a Guard to swap in the next repository, and the
 * derived data is updated or dropped in the same step. Closing ends the life shared with the views
 * first, then releases the cells, moving state out under the mutex and saving it after.
 */
#include "tavo/session/repo_cell.h"

#include "tavo/base/error.h"
#include "tavo/session/derived_store.h"

namespace tavo {

RepoCell::~RepoCell() {
  if (inherited()) return;  // the parent's file is not the child's to write
  try {
    release();
  } catch (...) {
    // Saving is best effort; nothing may escape a destructor.
  }
}

// Called from the constructor, before another thread can reach the cell, so it takes no lock.
// Without a head commit or a store of derived data, the three members stay empty.
void RepoCell::follow_saved_head() {
  std::optional<Cid> head = repo_->head_commit_cid();
  if (head && derived_data_of(*repo_) != nullptr) {
    vector_cache_.follow_from_saved(*head);
    catalog_log_ = saved_catalog_log(*repo_);
    full_index_ = load_full_index(*repo_);
  }
}

SessionResult<std::shared_ptr<RepoCell>> RepoCell::view(RepoCell& origin, ReadonlyRepo pinned) {
  std::shared_ptr<RepoCell> cell(
      new RepoCell(std::move(pinned), origin.chunk_cache_, origin.life_));
  // Registering lets the origin's close() find this view. When it is refused, the new cell is
  // destroyed here and, being read-only, saves nothing.
  if (!origin.life_->add_view(cell)) return std::unexpected(HandleState::kClosed);
  return cell;
}

SessionResult<Snapshot> RepoCell::Guard::enter() const {
  if (cell_.poisoned_) return std::unexpected(HandleState::kPoisoned);
  if (cell_.closed_ || !cell_.repo_) return std::unexpected(HandleState::kClosed);
  // The shared life can be closed through another cell while this cell's closed_ is still false,
  // so both are checked.
  std::optional<RepoLife::Lease> lease = cell_.life_->enter();
  if (!lease) return std::unexpected(HandleState::kClosed);
  return Snapshot{*cell_.repo_, std::move(*lease)};
}

const ReadonlyRepo& RepoCell::Guard::repo() const {
  TAVO_ASSERT(!cell_.poisoned_, "repo cell read after it was poisoned");
  TAVO_ASSERT(cell_.repo_.has_value(), "repo cell read after it was closed");
  return *cell_.repo_;
}

void RepoCell::Guard::replace(ReadonlyRepo repo, const CommitChanges& changes) {
  TAVO_ASSERT(!cell_.poisoned_, "repo cell written after it was poisoned");
  TAVO_ASSERT(cell_.repo_.has_value(), "repo cell written after it was closed");
  cell_.repo_ = std::move(repo);
  for (const auto& [node_cid, entry] : changes.embeddings) {
    // A missing entry and one recorded as "none stored" both read as nullopt here and take the new
    // length: nullopt with an entry of 384 becomes 384. A length already known is kept.
    std::optional<uint32_t>& dim = cell_.model_dims_[entry.model];
    if (!dim) dim = entry.dim;
  }
}

std::shared_ptr<NodeCatalog>& RepoCell::Guard::catalog() const {
  TAVO_ASSERT(!cell_.poisoned_, "repo cell read after it was poisoned");
  return cell_.catalog_;
}

std::optional<CatalogLog>& RepoCell::Guard::catalog_log() const {
  TAVO_ASSERT(!cell_.poisoned_, "repo cell read after it was poisoned");
  return cell_.catalog_log_;
}

std::optional<FullIndexMark>& RepoCell::Guard::full_index() const {
  TAVO_ASSERT(!cell_.poisoned_, "repo cell read after it was poisoned");
  return cell_.full_index_;
}

void RepoCell::Guard::move_to(ReadonlyRepo repo) {
  TAVO_ASSERT(!cell_.poisoned_, "repo cell written after it was poisoned");
  TAVO_ASSERT(cell_.repo_.has_value(), "repo cell written after it was closed");
  // Another operation can have the same head commit, and then the derived data still describes it.
  // The vector indexes are not touched here: refresh() moves or clears them under the same Guard
  // before this call.
  if (repo.head_commit_cid() != cell_.repo_->head_commit_cid()) {
    cell_.model_dims_.clear();
    cell_.catalog_.reset();
    cell_.catalog_log_.reset();
  }
  cell_.repo_ = std::move(repo);
}

VectorCache& RepoCell::Guard::vector_cache() const {
  TAVO_ASSERT(!cell_.poisoned_, "repo cell read after it was poisoned");
  return cell_.vector_cache_;
}

std::optional<std::optional<uint32_t>> RepoCell::Guard::model_dim(const std::string& model) const {
  auto it = cell_.model_dims_.find(model);
  if (it == cell_.model_dims_.end()) return std::nullopt;
  return it->second;
}

void RepoCell::Guard::set_model_dim(const std::optional<Cid>& head, const std::string& model,
                                    std::optional<uint32_t> dim) {
  // The look-up may have run without the mutex, so its answer counts only if the head is still the
  // one it read.
  if (!cell_.repo_ || cell_.repo_->head_commit_cid() != head) return;
  cell_.model_dims_.try_emplace(model, dim);
}

std::optional<HandleState> RepoCell::refusal_before_locking() const {
  if (inherited()) return HandleState::kForked;
  return std::nullopt;
}

SessionResult<Snapshot> RepoCell::snapshot() {
  if (auto refused = refusal_before_locking()) return std::unexpected(*refused);
  Guard guard(*this);
  return guard.enter();
}

// An outer nullopt means only that the mutex is busy; a refusal comes back as an error inside the
// result.
std::optional<SessionResult<Snapshot>> RepoCell::try_snapshot() {
  if (auto refused = refusal_before_locking()) return std::unexpected(*refused);
  Guard guard(*this, std::try_to_lock);
  if (!guard.owns_lock()) return std::nullopt;
  return guard.enter();
}

void RepoCell::close() {
  if (inherited()) return;
  // A view shares its life with the origin, so closing that life here would close the origin too.
  if (read_only_) {
    release();
    return;
  }
  // Leases are held only by running calls, never while they wait for this
  // cell's mutex, so waiting for them here cannot deadlock.
  std::vector<std::weak_ptr<RepoCell>> views = life_->close();
  release();
  for (const auto& weak : views) {
    // A view that is already destroyed yields null and has released itself in its destructor.
    if (std::shared_ptr<RepoCell> view = weak.lock()) view->release();
  }
}

bool RepoCell::closed() const {
  {
    std::lock_guard lock(mu_);
    if (closed_) return true;
  }
  return life_->closed();
}

// Safe to run again, as when the destructor follows close(): the head is then already gone, so
// nothing is saved twice.
void RepoCell::release() {
  std::optional<ReadonlyRepo> dropped;
  std::vector<std::pair<std::string, std::shared_ptr<const VectorIndex>>> indexes;
  std::shared_ptr<const NodeCatalog> catalog;
  std::optional<CatalogLog> log;
  std::optional<Cid> vectors_of;
  std::optional<FullIndexMark> full_index;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // A plain move would leave repo_ engaged with a moved-from value, and the checks for an empty
    // repo_ would pass it.
    dropped = std::exchange(repo_, std::nullopt);
    // A cell at a past state keeps nothing worth saving.
    if (dropped && !read_only_ && !poisoned_) {
      if (std::optional<Cid> head = dropped->head_commit_cid()) {
        // Must be read before the clear() below empties the cache, as must
        // unchanged_since_saved().
        indexes = vector_cache_.kept_at(*head);
      }
      catalog = catalog_;
      log = std::move(catalog_log_);
      vectors_of = vector_cache_.unchanged_since_saved();
      full_index = full_index_;
    }
    vector_cache_.clear();
    model_dims_.clear();
    catalog_.reset();
    // Still needed after the move above, since a moved-from optional keeps a value.
    catalog_log_.reset();
    full_index_.reset();
  }
  // What the cell keeps of its head goes beside a repository file before the
  // file is given up, outside the mutex, like the close itself.
  if (dropped) {
    try {
      // Running out of memory only skips the save; other exceptions reach the caller of close(),
      // while the destructor swallows them.
      save_kept(*dropped, indexes, catalog.get(), log ? &*log : nullptr, vectors_of, full_index);
    } catch (const std::bad_alloc&) {
    }
  }
  // `dropped` goes here, outside the mutex: closing a file can take a while.
}

}  // namespace tavo
