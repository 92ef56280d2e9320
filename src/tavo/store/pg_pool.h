// The connections of one PostgreSQL-backed repository: an idle one is reused
// when the server has not dropped it, otherwise a new one is made, so a call
// after a lost connection or a server restart reconnects.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "tavo/store/pg_connection.h"

namespace tavo {

// Thread-safe; each connection it hands out serves one thread.
class PgPool {
 public:
  explicit PgPool(std::shared_ptr<const PgTarget> target) : target_(std::move(target)) {}

  PgResult<std::unique_ptr<PgConnection>> acquire();
  // Keeps the connection for the next call if it can serve one.
  void release(std::unique_ptr<PgConnection> conn);

  const PgTarget& target() const { return *target_; }

 private:
  // Threads reading at once each hold one; more than this many idle ones
  // are closed.
  static constexpr size_t kMaxIdle = 4;

  const std::shared_ptr<const PgTarget> target_;
  std::mutex mu_;
  std::vector<std::unique_ptr<PgConnection>> idle_;  // guarded by mu_
};

}  // namespace tavo
