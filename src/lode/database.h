// The storage engine's entry point: one open database file.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "lode/error.h"
#include "lode/file.h"
#include "lode/format.h"
#include "lode/journal.h"
#include "lode/page_allocator.h"
#include "lode/pager.h"
#include "lode/stats.h"
#include "lode/transaction.h"
#include "lode/tree_read.h"

namespace lode {

struct Options {
  // Geometry of new files; an existing file keeps its own.
  uint32_t page_size = kDefaultPageSize;
  uint64_t region_size = kDefaultRegionSize;
  // Memory for cached pages (pages awaiting their first write come on top).
  size_t cache_bytes = size_t{128} << 20;
  // Pages of non-durable commits stay in memory until a durable commit, or until
  // they exceed this many bytes, when they are written (still without sync).
  size_t unwritten_limit = size_t{64} << 20;
  // Largest journal (see journal.h), a power of two; 0 writes every durable commit
  // through a commit slot. A file gets a journal of about a thirty-second of its
  // size within this bound (and a quarter of a region at most).
  uint64_t journal_bytes = uint64_t{4} << 20;
};

// Typical use, e.g. a block store over one table:
//
//   auto db = lode::Database::open(path);                      // shared_ptr<Database>
//   auto w = (*db)->begin_write();                             // put
//   (*w->open_table({"blocks", lode::ValueType::kBytes}))->insert(key, bytes);
//   w->commit();                                               // durable on return
//   auto r = (*db)->begin_read();                              // get
//   auto v = r->open_table({"blocks", lode::ValueType::kBytes})->get(key);
//
// Files are written in one phase: a checkpoint writes its pages and the header (new
// slot, made primary) and then syncs once. A durable commit whose changes are small
// is not a checkpoint: it appends them to the journal the last checkpoint named and
// syncs once; they reach the trees with a later commit (journal.h). Once the
// journal is nearly full the next writer first checkpoints it, in key-range pieces
// when the free space cannot hold all the pages at once: each piece is a slot that
// still names the journal, whose records applied again over it give the same state.
// The recovery-required flag is set in every header written while the file is open and
// cleared by the close, which puts every change into the trees. After a crash the
// flag is set, so opening verifies the newest slot's trees against their checksums
// and falls back to the other slot when they do not match; the free space is then
// rebuilt from the reachable pages, and the slot's journal is applied. Pages the
// last checkpoint can reach (its journal's included) are never reused before the
// next checkpoint is on disk, which keeps the fallback intact.
//
// Shared by its owners through std::shared_ptr; transactions hold it too. When the
// last holder drops it, it makes every commit durable, moves the pages past a large
// free part of the file into it and cuts the file after them (see move_tail), stores
// its free space for a fast next open, and releases the file lock.
//
// A process forked from the one that opened it inherits the file and its lock:
// there every call fails with "Database was opened by another process", and
// dropping it writes nothing and leaves the lock to the parent.
class Database : public std::enable_shared_from_this<Database> {
 public:
  // Opens the database at `path`, creating it when the file is missing or empty.
  // Any other content that is not a database fails and leaves the file untouched;
  // a file held by another open database fails with "Database already open. Cannot
  // acquire lock.".
  static Result<std::shared_ptr<Database>> open(const std::string& path,
                                                const Options& options = {});
  // The same over a caller-supplied file (no lock is taken).
  static Result<std::shared_ptr<Database>> open(std::unique_ptr<File> file,
                                                const Options& options = {});

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Blocks while another write transaction lives (do not call it from a thread
  // that holds one).
  Result<WriteTransaction> begin_write();
  Result<ReadTransaction> begin_read();

  // Puts every journalled change into the trees and makes the latest commit durable
  // through a commit slot, so that the file's tables alone hold it. Waits for the
  // writer.
  Result<void> checkpoint();
  // Checks every tree of the latest commit against the checksums in the file, and
  // that no page it reaches is also counted as free. Waits for the writer.
  Result<void> verify();
  // Where the file's bytes go: every table of the latest commit, page by page, and
  // the free space. Reads every page; waits for the writer.
  Result<FileStats> stats();
  // Rewrites the live pages densely toward the start of the file and gives the free
  // end back to the file system; no table's contents change. Runs as a series of
  // durable commits, so a crash leaves the file as it was before or after one of
  // them. Pages a live reader can still see stay where they are, which can keep
  // part of the end. Waits for the writer.
  Result<void> compact();
  // True when opening had to recover the file (it was not closed cleanly).
  bool recovered() const { return recovered_; }
  // True when opening found the newest commit damaged (its slot, or the pages
  // its trees reach) and opened at the commit before it instead.
  bool fell_back() const { return fell_back_; }

 private:
  friend class WriteTransaction;
  friend class ReadTable;
  friend class ReadTransaction;
  friend struct ReadState;
  class CommitWriter;

  struct Snapshot {
    uint64_t transaction_id = 0;
    std::optional<TreeHeader> user_root;
    std::shared_ptr<Pending> pending = std::make_shared<Pending>();
  };

  Database(std::unique_ptr<File> file, const Options& options);
  Result<void> create();
  Result<void> load(uint64_t file_size);
  Result<void> repair(const DecodedHeader& header, int chosen, uint64_t file_size);
  Result<std::vector<PageNumber>> reachable_pages(const std::optional<TreeHeader>& user_root);
  // Puts the changes found in the journal at open into the trees, then checkpoints.
  Result<void> apply_journal();
  void close();
  Result<void> close_cleanly();
  // At a clean close, when the free space below the end of the file is a good part
  // of it: one checkpoint that moves the pages past the lowest end the free space
  // can take there, so that the close can cut the file at that end. Moves no more
  // bytes than the commits since opening wrote.
  Result<void> move_tail();

  // Compaction steps, run by the writer.
  using Chooser = std::function<std::unordered_set<uint64_t>(const std::string& table,
                                                             const std::vector<TreePage>& pages)>;
  Result<void> compact_locked();
  Result<std::vector<std::pair<std::string, std::vector<TreePage>>>> list_tree_pages();
  // One durable commit that writes anew the pages `choose` picks in each tree (the
  // table directory's under the empty name); false when it picked none.
  Result<bool> rewrite_pages(const Chooser& choose);
  Result<void> shrink_file();
  // One durable commit that builds the table anew with full pages.
  Result<void> rebuild_table(const std::string& name);

  // Holds the writer role while it lives, for the engine's own operations.
  class WriterRole {
   public:
    explicit WriterRole(Database& db);
    WriterRole(const WriterRole&) = delete;
    WriterRole& operator=(const WriterRole&) = delete;
    ~WriterRole();

   private:
    Database& db_;
  };

  // Reader registry.
  Snapshot register_reader();
  void unregister_reader(uint64_t transaction_id);
  void begin_writer_role();
  void end_write();

  // Commit steps, run by the writer.
  PageWriter& page_writer();
  void release_freed();
  // `changed` false: the transaction changed nothing, `user_root` is the current one.
  // `pending`: the journalled changes the trees of `user_root` still lack.
  Result<void> finish_commit(bool changed, const std::optional<TreeHeader>& user_root,
                             const std::vector<uint64_t>& replaced, Durability durability,
                             std::shared_ptr<Pending> pending);
  // A checkpoint: the commit's pages and a slot naming them and the next journal.
  Result<void> make_durable(const std::optional<TreeHeader>& user_root, uint64_t transaction_id);
  // Bytes a durable commit of the current state may append to the journal now;
  // 0 when it must be a checkpoint.
  uint64_t journal_room() const;
  // Appends `changes` to the journal as the next commit, made durable by its sync;
  // false, changing nothing, when they do not fit.
  Result<bool> log_commit(PendingChanges&& changes);
  // The order of the journal page that suits the file's size.
  uint32_t journal_order() const;
  // Puts every journalled change into the trees with a non-durable commit.
  Result<void> apply_pending();
  // Puts piece `piece` of `pieces` of the journalled changes into the trees (the
  // same share of each table's keys, in order) with a non-durable commit; the
  // last piece leaves no journalled change outside the trees.
  Result<void> apply_pending_piece(size_t piece, size_t pieces);
  // True when the journal is nearly full: the next writer checkpoints first.
  bool checkpoint_due() const;
  // A checkpoint in pieces over key ranges, each durable before the next, so that
  // the pages each piece replaces give room to the next one.
  Result<void> checkpoint_in_pieces();
  // How many pieces the journalled changes need so that each fits in the free space.
  size_t checkpoint_pieces();
  // Makes a piece durable: a slot naming its trees and the same journal, whose
  // records, applied again over them after a crash, give the same state.
  Result<void> make_piece_durable(const std::optional<TreeHeader>& user_root, uint64_t id);
  // Once a commit is durable, the pages the one before it needed can be reused.
  void settle_durable_frees();
  // Stops writing to the journal; its page is freed after the next checkpoint.
  void retire_journal();
  // Frees the pages of the last checkpoint's system tree after the next one.
  void release_system_pages();
  Result<void> write_unwritten_pages();
  // Zeros over `length` bytes of the file from `offset`, not synced.
  Result<void> write_zeros(uint64_t offset, uint64_t length);
  // checkpoint() for the holder of the writer role.
  Result<void> checkpoint_locked();
  Result<void> write_header(bool open);
  Result<void> check_usable() const;
  void poison() { poisoned_.store(true); }

  std::unique_ptr<File> file_;
  Options options_;
  std::unique_ptr<Pager> pager_;
  std::unique_ptr<CommitWriter> commit_writer_;  // allocates the pages commits write
  bool opened_ = false;
  bool recovered_ = false;
  bool fell_back_ = false;

  // Guarded by mu_.
  mutable std::mutex mu_;
  Snapshot current_;
  std::map<uint64_t, int> readers_;  // snapshot transaction id -> live readers

  // The writer role.
  std::mutex writer_mu_;
  std::condition_variable writer_cv_;
  bool writer_active_ = false;

  // Owned by whoever holds the writer role (or by open and close, which run alone).
  PageAllocator allocator_;
  int primary_ = 0;
  std::array<CommitSlot, 2> slots_;
  uint64_t durable_transaction_id_ = 0;
  bool changed_since_open_ = false;
  uint64_t written_since_open_ = 0;  // bytes of pages commits wrote
  // Bytes of pages the last checkpoint wrote per byte of journalled changes.
  double checkpoint_cost_ = 10;
  // Pages freed by commit T wait for every reader older than T to finish.
  std::map<uint64_t, std::vector<uint64_t>> freed_;
  // Freed pages the last durable commit reaches: they wait for the next durable
  // commit first, then join freed_.
  std::map<uint64_t, std::vector<uint64_t>> freed_after_durable_;
  // Pages allocated since the last durable commit: freeing one needs no durability wait.
  std::unordered_set<uint64_t> fresh_;
  // The newest commit on stable storage, by a checkpoint or the journal.
  uint64_t logged_transaction_id_ = 0;
  // The journal the last checkpoint named (its page stays allocated while set);
  // records may be appended only while journal_open_.
  std::optional<JournalState> journal_;
  bool journal_open_ = false;
  bool journal_paused_ = false;         // during compaction, checkpoints name no journal
  uint64_t journal_used_ = 0;           // bytes of records, from the start of its page
  uint64_t journal_seq_ = 0;            // sequence number of the next record
  std::vector<uint8_t> record_buffer_;  // the memory records are encoded in
  uint64_t journal_written_ = 0;        // bytes of its page that records have ever taken
  std::vector<uint64_t> system_pages_;  // of the system tree the last checkpoint wrote
  std::vector<PendingChanges> replay_;  // found in the journal at open
  // Committed pages not yet written to the file, pinned in the cache.
  std::unordered_map<uint64_t, Page> unwritten_;
  size_t unwritten_bytes_ = 0;

  // During compaction: new pages go below this data page (region, page), and the
  // free space above it is held in reserved_.
  std::optional<std::pair<uint32_t, uint64_t>> ceiling_;
  std::vector<PageNumber> reserved_;

  std::atomic<bool> poisoned_{false};
  const int owner_pid_;  // the process that opened the file
};

// What a read transaction and its tables share; unregisters the reader when the
// last of them is gone.
struct ReadState {
  ReadState(std::shared_ptr<Database> database, uint64_t id, std::optional<TreeHeader> root,
            std::shared_ptr<const Pending> changes)
      : db(std::move(database)), transaction_id(id), user_root(root), pending(std::move(changes)) {}
  ReadState(const ReadState&) = delete;
  ReadState& operator=(const ReadState&) = delete;
  ~ReadState();
  std::shared_ptr<Database> db;
  uint64_t transaction_id;
  std::optional<TreeHeader> user_root;
  std::shared_ptr<const Pending> pending;
};

}  // namespace lode
