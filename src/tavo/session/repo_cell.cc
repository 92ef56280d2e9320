#include "tavo/session/repo_cell.h"

#include <unistd.h>

#include "tavo/base/error.h"

namespace tavo {

RepoCell::RepoCell(ReadonlyRepo repo, bool process_bound)
    : chunk_cache_(std::make_shared<ChunkCache>()),
      owner_pid_(process_bound ? ::getpid() : 0),
      repo_(std::move(repo)) {}

bool RepoCell::inherited() const {
  return owner_pid_ != 0 && ::getpid() != owner_pid_;
}

std::optional<HandleState> RepoCell::refusal_before_locking() const {
  if (inherited()) return HandleState::kForked;
  return std::nullopt;
}

const ReadonlyRepo& RepoCell::Guard::repo() const {
  TAVO_ASSERT(!cell_.poisoned_, "repo cell read after it was poisoned");
  return cell_.repo_;
}

void RepoCell::Guard::replace(ReadonlyRepo repo) {
  TAVO_ASSERT(!cell_.poisoned_, "repo cell written after it was poisoned");
  cell_.repo_ = std::move(repo);
}

VectorCache& RepoCell::Guard::vector_cache() const {
  TAVO_ASSERT(!cell_.poisoned_, "repo cell read after it was poisoned");
  return cell_.vector_cache_;
}

namespace {

SessionResult<ReadonlyRepo> copy_head(const RepoCell::Guard& guard) {
  if (guard.poisoned()) return std::unexpected(HandleState::kPoisoned);
  return guard.repo();
}

}  // namespace

SessionResult<ReadonlyRepo> RepoCell::snapshot() {
  if (auto refused = refusal_before_locking()) return std::unexpected(*refused);
  Guard guard(*this);
  return copy_head(guard);
}

std::optional<SessionResult<ReadonlyRepo>> RepoCell::try_snapshot() {
  if (auto refused = refusal_before_locking()) return std::unexpected(*refused);
  Guard guard(*this, std::try_to_lock);
  if (!guard.owns_lock()) return std::nullopt;
  return copy_head(guard);
}

}  // namespace tavo
