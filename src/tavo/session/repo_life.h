// Whether an open repository still serves calls, shared by its repo cell and
// the cells of its past-state views, with the count of calls that hold its
// stores right now. Closing refuses new calls, waits for the running ones and
// then lets the cells drop the stores, which releases a repository file.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tavo {

class RepoCell;

class RepoLife {
 public:
  // Held by a call for as long as it may use the stores. Leave it before
  // anything that waits for the caller's own locks (an interpreter lock).
  class Lease {
   public:
    Lease(Lease&& other) noexcept : life_(std::exchange(other.life_, nullptr)) {}
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease() {
      if (life_ != nullptr) life_->leave();
    }

   private:
    friend class RepoLife;
    explicit Lease(RepoLife* life) : life_(life) {}
    RepoLife* life_;  // outlived by the caller's handle on the cell
  };

  // `process_bound`: the repository's stores hold resources of this process
  // (a file and its lock), which a forked child must not use.
  explicit RepoLife(bool process_bound);
  RepoLife(const RepoLife&) = delete;
  RepoLife& operator=(const RepoLife&) = delete;

  // A lease while the repository is open; nullopt once closing began.
  std::optional<Lease> enter();
  bool closed() const;
  // True in a process forked from the one that opened a process-bound
  // repository. Needs no lock: one held at the fork stays held in the child.
  bool inherited() const;

  // Keeps `view` to be emptied at close; false (nothing kept) when closed.
  bool add_view(std::weak_ptr<RepoCell> view);

  // Refuses new leases, waits until every lease is gone, and returns the
  // views to empty. Later calls return nothing.
  std::vector<std::weak_ptr<RepoCell>> close();

 private:
  void leave();

  const int owner_pid_;  // 0 when not process-bound
  mutable std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;                         // guarded by mu_
  size_t active_ = 0;                           // guarded by mu_
  std::vector<std::weak_ptr<RepoCell>> views_;  // guarded by mu_
};

}  // namespace tavo
