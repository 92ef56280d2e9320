// The open repository file that LodeBlockstore and LodeOpHeadsStore share: the
// engine database, its two tables, and the blocks written since the last commit.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "lode/database.h"
#include "tavo/base/bytes.h"
#include "tavo/base/cid.h"
#include "tavo/base/error.h"

namespace tavo {

// The stored tables (part of the file format): CID binary form -> block bytes,
// and CID binary form -> unit for the current heads.
inline const lode::TableDefinition kObjectsTable{"tavo_objects", lode::ValueType::kBytes};
inline const lode::TableDefinition kOpHeadsTable{"tavo_op_heads", lode::ValueType::kUnit};
// Derived data beside the repository (see DerivedData), created on first use.
// Readers of the two tables above never need it.
inline const lode::TableDefinition kDerivedTable{"tavo_derived", lode::ValueType::kBytes};

// An engine failure as the stores report it: the I/O kind, "lode: " + the text.
Error lode_error(const lode::Error& error);

// Block writes are staged in memory and reach the engine in batches, so that a
// commit of many blocks costs one engine commit, not one per block. Staged
// blocks are committed, at the latest, in the same write transaction as the
// next head update (which is durable), so a head never names a block that a
// crash could lose. Reads see staged blocks.
//
// Shared by both stores; the database (and its file lock) lives as long as
// this object. Thread-safe.
class LodeDatabase {
 public:
  // Staged bytes beyond which the staged blocks are committed without waiting
  // for a head update (not durably: the next durable commit covers them).
  static constexpr size_t kStageLimit = size_t{64} << 20;
  // Blocks per engine transaction when a commit stores many (see commit).
  static constexpr size_t kPartBlocks = 4096;
  // Bytes of committed blocks kept for reads, per generation (two are kept).
  static constexpr size_t kRecentLimit = size_t{2} << 20;

  // `verify_reads`: recompute the CID of every block read from the file and
  // fail with "corrupt block: <cid>" when it differs.
  explicit LodeDatabase(std::shared_ptr<lode::Database> db, bool verify_reads = true)
      : db_(std::move(db)), verify_reads_(verify_reads) {}
  LodeDatabase(const LodeDatabase&) = delete;
  LodeDatabase& operator=(const LodeDatabase&) = delete;
  // Commits staged blocks; the database's close makes them durable.
  ~LodeDatabase();

  Result<SharedBytes> get_block(const Cid& cid) const;
  // get_block for each of `cids`, in order, in one read transaction.
  Result<std::vector<SharedBytes>> get_blocks(std::span<const Cid> cids) const;
  Result<bool> has_block(const Cid& cid) const;
  // Stages the block, replacing a staged one under the same CID.
  Result<void> stage_block(const Cid& cid, SharedBytes bytes);
  // Removes the block, durably on return.
  Result<void> delete_block(const Cid& cid);

  // Work done in a write transaction after the staged blocks were inserted.
  using Work = std::function<lode::Result<void>(lode::WriteTransaction& txn)>;
  // The staged blocks, then `work`, then the commit: one write transaction,
  // or for many blocks one per part of them, `work` in the last. `work` and
  // the heads take effect only when every step worked; a failure may leave some
  // blocks stored, which nothing names.
  Result<void> commit(const Work& work, lode::Durability durability);

  Result<lode::ReadTransaction> begin_read() const;

  // The derived-data table: a missing table reads as empty.
  Result<std::optional<Bytes>> read_derived(ByteView key) const;
  Result<bool> read_derived_into(ByteView key, std::span<uint8_t> out) const;
  Result<void> write_derived(std::span<const std::pair<Bytes, std::optional<Bytes>>> changes);

  // Commits the staged blocks, then rewrites the file densely and gives its free
  // end back to the file system (lode::Database::compact). No block changes.
  Result<void> compact();
  // Checks every page the file's tables reach against its checksum, and that
  // none is also counted as free (lode::Database::verify).
  Result<void> verify();

 private:
  // The block under `cid` in `objects`, checked against its CID when reads
  // are verified; null when absent.
  Result<SharedBytes> read_block(const lode::ReadTable& objects, const Cid& cid) const;
  // The objects table as of now, in a read transaction of its own.
  Result<lode::ReadTable> objects_now() const;

  using Staged = std::unordered_map<Cid, SharedBytes, CidHash>;

  // The staged or recently committed block under `cid`, null when neither.
  // Caller holds mu_.
  SharedBytes find_held(const Cid& cid) const;
  // Keeps committed blocks for reads; caller holds mu_.
  void keep_recent(const Cid& cid, SharedBytes bytes);
  void keep_recent(Staged::node_type node);
  // Starts a new generation when `bytes` more would overfill this one; false
  // when a block of that size is not kept at all. Caller holds mu_.
  bool make_room_to_keep(size_t bytes);

  std::shared_ptr<lode::Database> db_;
  const bool verify_reads_;
  // Held by commit from its write transaction until the staged blocks it
  // stored are dropped from staged_: a commit running after a delete must
  // not find (and store again) a block the delete removed.
  std::mutex commit_mu_;
  mutable std::mutex mu_;
  Staged staged_;             // guarded by mu_
  size_t staged_bytes_ = 0;   // guarded by mu_
  uint64_t stage_count_ = 0;  // stage_block calls so far; guarded by mu_
  // Blocks this process committed lately, so that the next commits, which
  // start from them, read neither the engine nor the hash again: their bytes
  // and CIDs were known good when staged. The older generation goes when the
  // newer one fills. Guarded by mu_.
  Staged recent_, older_;
  size_t recent_bytes_ = 0;
};

}  // namespace tavo
