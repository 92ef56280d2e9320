#include "tavo/store/pg_database.h"

#include <unistd.h>

#include <algorithm>
#include <unordered_map>

namespace tavo {
namespace {

// Conflicts with other writers resolve within a few rounds: each round one
// side commits.
constexpr int kMaxConflictRetries = 8;

void add_batch(PgParams& params, const std::vector<std::pair<Cid, SharedBytes>>& batch,
               std::vector<Bytes>& keys) {
  keys.reserve(batch.size());  // never reallocated: the views point into it
  std::vector<ByteView> cids, blocks;
  cids.reserve(batch.size());
  blocks.reserve(batch.size());
  for (const auto& [cid, bytes] : batch) {
    keys.push_back(cid.to_bytes());
    cids.push_back(keys.back());
    blocks.push_back(*bytes);
  }
  params.add_bytes_array(cids);
  params.add_bytes_array(blocks);
}

}  // namespace

PgRepoLock::~PgRepoLock() {
  if (!conn_) return;
  PgParams params;
  params.add_text(db_->repo());
  // A failed unlock leaves the connection holding the lock: close it.
  if (conn_->run(PgStatement::kUnlockRepo, params)) db_->pool_.release(std::move(conn_));
}

PgDatabase::PgDatabase(std::shared_ptr<const PgTarget> target, bool verify_reads)
    : pool_(std::move(target)),
      cache_(kCacheCapacity),
      verify_reads_(verify_reads),
      owner_pid_(::getpid()) {}

Result<std::shared_ptr<PgDatabase>> PgDatabase::open(PgTarget target, bool verify_reads) {
  std::shared_ptr<PgDatabase> db(
      new PgDatabase(std::make_shared<const PgTarget>(std::move(target)), verify_reads));
  // Checked before creating: a role that may use the tables but not create
  // tables must still get in.
  TAVO_TRY(db->retried<bool>([](PgConnection& conn) -> PgResult<bool> {
    PgResult<PgRows> exist = conn.exec(kPgTablesExist);
    if (!exist) return std::unexpected(std::move(exist).error());
    if (exist->size() == 1 && as_text(exist->value(0, 0)) == "t") return true;
    PgResult<PgRows> made = conn.exec(kPgCreateTables);
    if (!made) return std::unexpected(std::move(made).error());
    return true;
  }));
  return db;
}

PgDatabase::~PgDatabase() {
  // A lock held at the fork stays held in the child: look at nothing.
  if (::getpid() != owner_pid_) return;
  bool any;
  {
    std::lock_guard lock(mu_);
    any = !staged_.empty();
  }
  if (!any) return;
  // Blocks without a head update after them (a failed commit, or a caller
  // outside the commit pipeline). Nothing can report a failure here; an
  // unreferenced block that does not reach the server loses nothing.
  try {
    (void)flush_unsynced();
  } catch (...) {
  }
}

template <class T>
PgResult<T> PgDatabase::attempt(bool idempotent,
                                const std::function<PgResult<T>(PgConnection&)>& work) {
  int conflicts = 0;
  bool reconnected = false;
  for (;;) {
    PgResult<std::unique_ptr<PgConnection>> conn = pool_.acquire();
    if (!conn) return std::unexpected(std::move(conn).error());
    PgResult<T> done = work(**conn);
    pool_.release(std::move(*conn));
    if (done) return done;
    const PgFailure& failure = done.error();
    if (failure.conflict && conflicts++ < kMaxConflictRetries) continue;
    if (failure.connection_lost && idempotent && !reconnected) {
      reconnected = true;
      continue;
    }
    return done;
  }
}

template <class T>
Result<T> PgDatabase::retried(const std::function<PgResult<T>(PgConnection&)>& work) {
  PgResult<T> done = attempt<T>(true, work);
  if (!done) return std::unexpected(std::move(done).error().error);
  return std::move(*done);
}

Result<SharedBytes> PgDatabase::get_block(const Cid& cid) {
  // The cache holds only stored blocks, whose bytes win over bytes staged
  // again under the same CID. A staged block moves to the cache once it is
  // stored, before it leaves staged_.
  if (SharedBytes hit = cache_.find(cid)) return hit;
  {
    std::lock_guard lock(mu_);
    if (auto it = staged_.find(cid); it != staged_.end()) return it->second;
  }
  const Bytes key = cid.to_bytes();
  SharedBytes found =
      TAVO_TRY(retried<SharedBytes>([&](PgConnection& conn) -> PgResult<SharedBytes> {
        PgParams params;
        params.add_text(repo());
        params.add_bytes(key);
        PgResult<PgRows> rows = conn.run(PgStatement::kGetBlock, params);
        if (!rows) return std::unexpected(std::move(rows).error());
        if (rows->size() == 0) return SharedBytes{};
        Result<SharedBytes> bytes = checked(cid, rows->value(0, 0));
        if (!bytes) return std::unexpected(PgFailure{std::move(bytes).error()});
        return std::move(*bytes);
      }));
  if (found) cache_.insert(cid, found);
  return found;
}

Result<SharedBytes> PgDatabase::checked(const Cid& cid, ByteView bytes) const {
  // Blocks are addressed by their content, so a read proves them: whatever
  // changed them on the server is never handed on as data.
  if (verify_reads_) {
    std::optional<Cid> computed = cid.recompute(bytes);
    if (computed && *computed != cid) return std::unexpected(Error::corrupt_block(cid));
  }
  return std::make_shared<const Bytes>(bytes.begin(), bytes.end());
}

Result<std::vector<SharedBytes>> PgDatabase::get_blocks(std::span<const Cid> cids) {
  std::vector<SharedBytes> out(cids.size());
  std::unordered_map<Cid, std::vector<size_t>, CidHash> missing;
  for (size_t i = 0; i < cids.size(); ++i) {
    if ((out[i] = cache_.find(cids[i]))) continue;
    {
      std::lock_guard lock(mu_);
      if (auto it = staged_.find(cids[i]); it != staged_.end()) out[i] = it->second;
    }
    if (!out[i]) missing[cids[i]].push_back(i);
  }
  std::vector<Cid> wanted;
  wanted.reserve(missing.size());
  for (const auto& entry : missing) wanted.push_back(entry.first);
  for (size_t from = 0; from < wanted.size(); from += kReadBatch) {
    std::span<const Cid> part =
        std::span(wanted).subspan(from, std::min(kReadBatch, wanted.size() - from));
    std::vector<Bytes> keys;
    keys.reserve(part.size());
    std::vector<ByteView> views;
    views.reserve(part.size());
    for (const Cid& cid : part) {
      keys.push_back(cid.to_bytes());
      views.push_back(keys.back());
    }
    PgParams params;
    params.add_text(repo());
    params.add_bytes_array(views);
    std::vector<std::pair<Cid, SharedBytes>> found =
        TAVO_TRY(retried<std::vector<std::pair<Cid, SharedBytes>>>(
            [&](PgConnection& conn) -> PgResult<std::vector<std::pair<Cid, SharedBytes>>> {
              PgResult<PgRows> rows = conn.run(PgStatement::kGetBlocks, params);
              if (!rows) return std::unexpected(std::move(rows).error());
              std::vector<std::pair<Cid, SharedBytes>> got;
              got.reserve(rows->size());
              for (int r = 0; r < rows->size(); ++r) {
                Result<Cid> cid = Cid::from_bytes(rows->value(r, 0));
                if (!cid) continue;  // not one we asked for
                Result<SharedBytes> bytes = checked(*cid, rows->value(r, 1));
                if (!bytes) return std::unexpected(PgFailure{std::move(bytes).error()});
                got.emplace_back(*cid, std::move(*bytes));
              }
              return got;
            }));
    for (auto& [cid, bytes] : found) {
      auto it = missing.find(cid);
      if (it == missing.end()) continue;
      for (size_t i : it->second) out[i] = bytes;
      cache_.insert(cid, std::move(bytes));
    }
  }
  return out;
}

Result<bool> PgDatabase::has_block(const Cid& cid) {
  {
    std::lock_guard lock(mu_);
    if (staged_.contains(cid)) return true;
  }
  if (cache_.find(cid)) return true;
  const Bytes key = cid.to_bytes();
  return retried<bool>([&](PgConnection& conn) -> PgResult<bool> {
    PgParams params;
    params.add_text(repo());
    params.add_bytes(key);
    PgResult<PgRows> rows = conn.run(PgStatement::kHasBlock, params);
    if (!rows) return std::unexpected(std::move(rows).error());
    return rows->size() > 0;
  });
}

Result<void> PgDatabase::stage_block(const Cid& cid, SharedBytes bytes) {
  bool over_limit;
  {
    std::lock_guard lock(mu_);
    const size_t size = bytes->size();
    if (staged_.try_emplace(cid, std::move(bytes)).second) staged_bytes_ += size;
    over_limit = staged_bytes_ > kStageLimit;
  }
  if (over_limit) return flush_unsynced();
  return {};
}

PgDatabase::Batch PgDatabase::take_batch() const {
  Batch batch;
  {
    std::lock_guard lock(mu_);
    batch.assign(staged_.begin(), staged_.end());
  }
  std::ranges::sort(batch, std::less{}, &Batch::value_type::first);
  return batch;
}

void PgDatabase::finish_batch(const Batch& batch) {
  for (const auto& [cid, bytes] : batch) cache_.insert(cid, bytes);
  std::lock_guard lock(mu_);
  for (const auto& [cid, bytes] : batch) {
    // Staged again meanwhile, the first bytes stayed: this is the same entry.
    if (staged_.erase(cid) != 0) staged_bytes_ -= bytes->size();
  }
}

Result<void> PgDatabase::flush_unsynced() {
  std::lock_guard writing(write_mu_);
  Batch batch = take_batch();
  if (batch.empty()) return {};
  PgParams params;
  params.add_text(repo());
  std::vector<Bytes> keys;
  add_batch(params, batch, keys);
  TAVO_TRY(retried<bool>([&](PgConnection& conn) -> PgResult<bool> {
    PgResult<PgRows> step = conn.exec(kPgBeginUnsynced);
    if (step) step = conn.run(PgStatement::kPutBlocks, params);
    if (step) step = conn.exec("COMMIT");
    // A failure leaves the transaction open: the pool then drops the
    // connection, which ends it.
    if (!step) return std::unexpected(std::move(step).error());
    return true;
  }));
  finish_batch(batch);
  return {};
}

Result<void> PgDatabase::delete_block(const Cid& cid) {
  std::lock_guard writing(write_mu_);
  {
    std::lock_guard lock(mu_);
    if (auto it = staged_.find(cid); it != staged_.end()) {
      staged_bytes_ -= it->second->size();
      staged_.erase(it);
    }
  }
  cache_.erase(cid);
  const Bytes key = cid.to_bytes();
  TAVO_TRY(retried<bool>([&](PgConnection& conn) -> PgResult<bool> {
    PgParams params;
    params.add_text(repo());
    params.add_bytes(key);
    PgResult<PgRows> done = conn.run(PgStatement::kDeleteBlock, params);
    if (!done) return std::unexpected(std::move(done).error());
    return true;
  }));
  // A read that raced the delete may have cached the block again.
  cache_.erase(cid);
  return {};
}

Result<std::vector<Cid>> PgDatabase::heads() {
  PgParams params;
  params.add_text(repo());
  return retried<std::vector<Cid>>([&](PgConnection& conn) -> PgResult<std::vector<Cid>> {
    PgResult<PgRows> rows = conn.run(PgStatement::kHeads, params);
    if (!rows) return std::unexpected(std::move(rows).error());
    std::vector<Cid> out;
    out.reserve(rows->size());
    for (int i = 0; i < rows->size(); ++i) {
      Result<Cid> cid = Cid::from_bytes(rows->value(i, 0));
      if (!cid) {
        return std::unexpected(
            PgFailure{Error::io("parse op-head key: " + cid.error().inner_message())});
      }
      out.push_back(*cid);
    }
    std::sort(out.begin(), out.end());
    return out;
  });
}

Result<void> PgDatabase::update_heads(const Cid& new_head, std::span<const Cid> old_heads) {
  std::lock_guard writing(write_mu_);
  Batch batch = take_batch();
  PgParams params;
  params.add_text(repo());
  std::vector<Bytes> keys;
  add_batch(params, batch, keys);
  // Removal comes after insertion: a new head that is also an old one ends
  // up absent, so it is not added at all.
  const bool keep_new = std::ranges::find(old_heads, new_head) == old_heads.end();
  std::vector<Bytes> head_keys;
  head_keys.reserve(old_heads.size() + 1);  // never reallocated: the views point into it
  std::vector<ByteView> added, removed;
  if (keep_new) {
    head_keys.push_back(new_head.to_bytes());
    added.push_back(head_keys.back());
  }
  // In CID order, like the blocks, so that writers lock rows in one order.
  std::vector<Cid> olds(old_heads.begin(), old_heads.end());
  std::sort(olds.begin(), olds.end());
  for (const Cid& old : olds) {
    head_keys.push_back(old.to_bytes());
    removed.push_back(head_keys.back());
  }
  params.add_bytes_array(added);
  params.add_bytes_array(removed);
  auto update = [&](PgConnection& conn) -> PgResult<bool> {
    PgResult<PgRows> done = conn.run(PgStatement::kUpdateHeads, params);
    if (!done) return std::unexpected(std::move(done).error());
    return true;
  };
  PgResult<bool> done = attempt<bool>(false, update);
  if (!done && done.error().connection_lost && keep_new) {
    // The connection broke with the update in flight, so it may have landed
    // (and another writer may have moved on from it since: running it again
    // blindly could bring back a head that was replaced). The heads tell:
    // only this update adds this head.
    Result<std::vector<Cid>> now = heads();
    if (now && std::ranges::binary_search(*now, new_head)) {
      done = true;
    } else if (now) {
      done = attempt<bool>(false, update);
    }
  }
  if (!done) return std::unexpected(std::move(done).error().error);
  finish_batch(batch);
  return {};
}

Result<PgRepoLock> PgDatabase::lock_repository() {
  PgResult<std::unique_ptr<PgConnection>> conn = pool_.acquire();
  if (!conn) return std::unexpected(std::move(conn).error().error);
  PgParams params;
  params.add_text(repo());
  PgResult<PgRows> locked = (*conn)->run(PgStatement::kLockRepo, params);
  if (!locked) return std::unexpected(std::move(locked).error().error);
  return PgRepoLock(shared_from_this(), std::move(*conn));
}

}  // namespace tavo
