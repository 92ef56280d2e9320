// One repository in a PostgreSQL database, as PgBlockstore and PgOpHeadsStore
// share it: the connections, the blocks written since the last head update,
// and a bounded cache of blocks.
#pragma once

#include <sys/types.h>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "tavo/base/bytes.h"
#include "tavo/base/cid.h"
#include "tavo/base/error.h"
#include "tavo/store/pg_block_cache.h"
#include "tavo/store/pg_pool.h"

namespace tavo {

class PgDatabase;

// Holds the repository's advisory lock on the server until destroyed (or
// until its connection is lost, which releases it too).
class PgRepoLock {
 public:
  PgRepoLock(PgRepoLock&&) = default;
  PgRepoLock& operator=(PgRepoLock&&) = delete;
  ~PgRepoLock();

 private:
  friend class PgDatabase;
  PgRepoLock(std::shared_ptr<PgDatabase> db, std::unique_ptr<PgConnection> conn)
      : db_(std::move(db)), conn_(std::move(conn)) {}

  std::shared_ptr<PgDatabase> db_;
  std::unique_ptr<PgConnection> conn_;
};

// Block writes are staged in memory and reach the server in batches: the
// last batch in the same statement (so the same transaction) as the next
// head update, earlier ones, when the staged blocks grow past kStageLimit,
// in transactions that do not wait for the disk, whose log the head update's
// commit flushes. A head therefore never names a block a crash could lose.
// Reads see staged blocks.
//
// Every store error is the I/O kind, "postgres: " + the server's or libpq's
// message without any password of the URL. A call that finds its connection
// lost fails; the next one connects again. Reads (and writes that cannot
// have taken effect) are retried once on a new connection first, and a head
// update the server rolled back over a conflict with another writer is run
// again. Thread-safe.
class PgDatabase : public std::enable_shared_from_this<PgDatabase> {
 public:
  static constexpr size_t kStageLimit = size_t{16} << 20;
  static constexpr size_t kCacheCapacity = size_t{64} << 20;
  static constexpr size_t kReadBatch = 1024;

  // Connects and creates the two tables when the database lacks them.
  // `verify_reads`: recompute the CID of every block read from the server and
  // fail with "corrupt block: <cid>" when it differs.
  static Result<std::shared_ptr<PgDatabase>> open(PgTarget target, bool verify_reads = true);
  // Stores staged blocks (best effort: nothing names them), except in a
  // forked child, which leaves the parent's work alone.
  ~PgDatabase();
  PgDatabase(const PgDatabase&) = delete;
  PgDatabase& operator=(const PgDatabase&) = delete;

  const std::string& repo() const { return pool_.target().repo; }

  Result<SharedBytes> get_block(const Cid& cid);
  // The blocks, in order, each nullptr when absent; what the cache and the
  // staging area lack is read in one statement per kReadBatch.
  Result<std::vector<SharedBytes>> get_blocks(std::span<const Cid> cids);
  Result<bool> has_block(const Cid& cid);
  // Stages the block; a CID staged or stored already keeps its first bytes.
  Result<void> stage_block(const Cid& cid, SharedBytes bytes);
  // Durable on return; also drops a staged block.
  Result<void> delete_block(const Cid& cid);

  // The heads, in CID order; "parse op-head key: .." for a stored key that
  // is not a CID.
  Result<std::vector<Cid>> heads();
  // The staged blocks, `new_head` added and `old_heads` removed, in one
  // transaction, durable on return.
  Result<void> update_heads(const Cid& new_head, std::span<const Cid> old_heads);

  // Waits for the repository's advisory lock, which openers hold while they
  // find the repository uninitialised and initialise it.
  Result<PgRepoLock> lock_repository();

  // Blocks held by the read cache (for tests and reports).
  size_t cached_bytes() const { return cache_.bytes(); }

 private:
  friend class PgRepoLock;
  // Staged blocks in CID order.
  using Batch = std::vector<std::pair<Cid, SharedBytes>>;

  PgDatabase(std::shared_ptr<const PgTarget> target, bool verify_reads);

  // Runs `work` on a connection. A lost connection is retried once when
  // `idempotent`; a conflict with another writer up to a few times.
  template <class T>
  PgResult<T> attempt(bool idempotent, const std::function<PgResult<T>(PgConnection&)>& work);
  // The same, for an operation that may run again whatever happened.
  template <class T>
  Result<T> retried(const std::function<PgResult<T>(PgConnection&)>& work);

  Batch take_batch() const;
  // The batch is stored: its blocks move from the staging area to the cache.
  void finish_batch(const Batch& batch);
  // Stores the staged blocks without waiting for the disk.
  Result<void> flush_unsynced();

  // The bytes read from the server under `cid`, checked when verify_reads_.
  Result<SharedBytes> checked(const Cid& cid, ByteView bytes) const;

  PgPool pool_;
  PgBlockCache cache_;
  const bool verify_reads_;
  const pid_t owner_pid_;
  std::mutex write_mu_;  // one flush, head update or delete at a time
  mutable std::mutex mu_;
  std::unordered_map<Cid, SharedBytes, CidHash> staged_;  // guarded by mu_
  size_t staged_bytes_ = 0;                               // guarded by mu_
};

}  // namespace tavo
