/*
 * Counts running leases under one mutex, and holds a close back until that count is zero.
 */
#include "tavo/session/repo_life.h"

#include <unistd.h>

namespace tavo {

RepoLife::RepoLife(bool process_bound) : owner_pid_(process_bound ? ::getpid() : 0) {}

bool RepoLife::inherited() const {
  return owner_pid_ != 0 && ::getpid() != owner_pid_;
}

std::optional<RepoLife::Lease> RepoLife::enter() {
  std::lock_guard lock(mu_);
  if (closed_) return std::nullopt;
  ++active_;
  return Lease(this);
}

bool RepoLife::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool RepoLife::add_view(std::weak_ptr<RepoCell> view) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  std::erase_if(views_, [](const auto& v) { return v.expired(); });
  views_.push_back(std::move(view));
  return true;
}

std::vector<std::weak_ptr<RepoCell>> RepoLife::close() {
  std::unique_lock lock(mu_);
  if (closed_) {
    // A repeated close still waits, so it too returns only once no lease is left.
    idle_.wait(lock, [&] { return active_ == 0; });
    return {};
  }
  closed_ = true;
  // With closed_ already set, enter() grants nothing more, so active_ can only fall while this
  // waits.
  idle_.wait(lock, [&] { return active_ == 0; });
  return std::exchange(views_, {});
}

void RepoLife::leave() {
  std::lock_guard lock(mu_);
  // Wakes all waiters, since several closes may be waiting at once.
  if (--active_ == 0) idle_.notify_all();
}

}  // namespace tavo
