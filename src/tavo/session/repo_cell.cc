#include "tavo/session/repo_cell.h"

#include "tavo/base/error.h"

namespace tavo {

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
  Guard guard(*this);
  return copy_head(guard);
}

std::optional<SessionResult<ReadonlyRepo>> RepoCell::try_snapshot() {
  Guard guard(*this, std::try_to_lock);
  if (!guard.owns_lock()) return std::nullopt;
  return copy_head(guard);
}

}  // namespace tavo
