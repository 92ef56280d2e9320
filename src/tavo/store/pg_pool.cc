#include "tavo/store/pg_pool.h"

namespace tavo {

PgResult<std::unique_ptr<PgConnection>> PgPool::acquire() {
  for (;;) {
    std::unique_ptr<PgConnection> conn;
    {
      std::lock_guard lock(mu_);
      if (idle_.empty()) break;
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
    if (conn->reusable()) return conn;
    // Closed outside the lock: PQfinish may talk to the server.
  }
  return PgConnection::connect(target_);
}

void PgPool::release(std::unique_ptr<PgConnection> conn) {
  if (!conn->reusable()) return;
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(conn));
  // Otherwise the caller's argument closes it, after the lock is released.
}

}  // namespace tavo
