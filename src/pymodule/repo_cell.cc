/*
 * Lets threads wait for a repo cell without deadlocking on the interpreter lock, and bars
 * repository access after an exception has unwound through a holder.
 */
#include "pymodule/repo_cell.h"

#include "pymodule/gil.h"
#include "tavo/base/error.h"

namespace tavo::py {

RepoCell::Guard::Guard(RepoCell& cell)
    : cell_(cell),
      lock_(cell.mu_, std::try_to_lock),
      exceptions_on_entry_(std::uncaught_exceptions()) {
  // Blocking here with the interpreter lock held would deadlock against a holder that needs it.
  if (!lock_.owns_lock()) {
    GilRelease released;
    lock_.lock();
  }
}

RepoCell::Guard::~Guard() {
  // An exception already in flight at entry does not count: 1 then and 1 now leaves the cell
  // usable.
  if (std::uncaught_exceptions() > exceptions_on_entry_) cell_.poisoned_ = true;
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

std::optional<ReadonlyRepo> RepoCell::snapshot() {
  Guard guard(*this);
  if (guard.poisoned()) return std::nullopt;
  return guard.repo();
}

}  // namespace tavo::py
