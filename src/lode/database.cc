#include "lode/database.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <random>
#include <set>

#include <unistd.h>

#include "lode/allocator_state.h"
#include "lode/relocate.h"
#include "lode/table_definition.h"
#include "lode/tree_read.h"

namespace lode {

namespace {

// Page numbers held in memory were produced or verified by the engine itself.
PageNumber page_number(uint64_t packed) {
  auto p = PageNumber::unpack(packed);
  LODE_CHECK(p.has_value());
  return *p;
}

// Contiguous pages are written in runs of at most this many bytes.
constexpr size_t kMaxWriteRun = size_t{4} << 20;

// Memory of the largest record buffer kept between commits.
constexpr size_t kKeptRecordBytes = size_t{256} << 10;

// A writer that finds less than this share of the journal left checkpoints
// first: the commit that would find it full would put every journalled change
// into the trees at once, needing room for all the leaves they rewrite.
constexpr uint64_t kCheckpointMargin = 32;

// A checkpoint that the free space cannot hold goes in in up to this many
// pieces: each piece costs a sync of its own.
constexpr size_t kCheckpointPieces = 4;

// Smallest journal a file gets, unless its regions are smaller.
constexpr uint64_t kMinJournalBytes = uint64_t{64} << 10;

// A journal's nonce tells its records from those of every earlier journal in the
// same place, whatever became of the commits that wrote them.
uint64_t new_nonce() {
  std::random_device random;
  return (uint64_t{random()} << 32) ^ random();
}

}  // namespace

// Allocates pages for a commit; they stay pinned in the cache until written.
// Each page takes the smallest free block that fits, lowest address first: holes
// left by earlier commits are filled before larger blocks are split or the file
// grows, and once the holes are used up a split block hands out its pages in
// order, so the pages of one commit still sit together.
class Database::CommitWriter final : public PageWriter {
 public:
  explicit CommitWriter(Database& db) : db_(db) {}

  Result<uint64_t> write_page(Page page) override {
    uint32_t order = std::countr_zero(page.size / db_.pager_->page_size());
    PageNumber pn = LODE_TRY(db_.allocator_.allocate(order));
    uint64_t packed = pn.pack();
    db_.pager_->cache().put(packed, page, true);
    db_.unwritten_bytes_ += page.size;
    db_.unwritten_[packed] = std::move(page);
    db_.fresh_.insert(packed);
    db_.written_since_open_ += db_.unwritten_[packed].size;
    return packed;
  }

 private:
  Database& db_;
};

ReadState::~ReadState() {
  db->unregister_reader(transaction_id);
}

Database::Database(std::unique_ptr<File> file, const Options& options)
    : file_(std::move(file)),
      options_(options),
      commit_writer_(std::make_unique<CommitWriter>(*this)),
      owner_pid_(::getpid()) {}

Database::~Database() {
  close();
}

Result<std::shared_ptr<Database>> Database::open(const std::string& path, const Options& options) {
  auto file = LODE_TRY(open_locked_file(path));
  return open(std::move(file), options);
}

Result<std::shared_ptr<Database>> Database::open(std::unique_ptr<File> file,
                                                 const Options& options) {
  uint64_t size = LODE_TRY(file->size());
  std::shared_ptr<Database> db(new Database(std::move(file), options));
  if (size == 0) {
    LODE_TRY(db->create());
  } else {
    LODE_TRY(db->load(size));
  }
  if (!db->replay_.empty()) LODE_TRY(db->apply_journal());
  db->opened_ = true;
  return db;
}

Result<void> Database::create() {
  Geometry g = LODE_TRY(Geometry::for_new_file(options_.page_size, options_.region_size));
  allocator_ = LODE_TRY(PageAllocator::from_allocated(g, {}));
  pager_ = std::make_unique<Pager>(*file_, g, options_.cache_bytes, g.page_size);
  slots_ = {CommitSlot{}, CommitSlot{}};
  // Both slots valid from the start, so the file opens whatever happens next.
  std::vector<uint8_t> page(g.page_size, 0);
  encode_header(Header{0, g, slots_}, page.data());
  LODE_TRY(file_->write(0, page));
  LODE_TRY(file_->sync());
  return {};
}

Result<void> Database::load(uint64_t file_size) {
  uint8_t bytes[kHeaderSize] = {};
  size_t got = LODE_TRY(file_->read(0, std::span<uint8_t>(bytes, kHeaderSize)));
  DecodedHeader h = LODE_TRY(decode_header(Bytes(bytes, got)));
  int chosen = LODE_TRY(choose_slot(h));
  fell_back_ = !h.slots[h.state & kStatePrimaryBit];
  const CommitSlot& slot = *h.slots[chosen];
  pager_ = std::make_unique<Pager>(*file_, h.geometry, options_.cache_bytes, file_size);

  bool clean =
      !(h.state & kStateRecoveryBit) && slot.system_root && file_size >= h.geometry.file_length();
  if (clean) {
    std::vector<PageNumber> system_pages;
    auto state = [&]() -> Result<std::pair<PageAllocator, std::optional<JournalState>>> {
      PageAllocator allocator =
          LODE_TRY(load_allocator_state(*pager_, *slot.system_root, h.geometry, &system_pages));
      // The journal page a clean close kept, empty, for the next checkpoint to use.
      const size_t verified = system_pages.size();
      auto journal = LODE_TRY(find_journal_state(*pager_, *slot.system_root, &system_pages));
      for (size_t i = verified; i < system_pages.size(); ++i) {
        if (!allocator.reserve(system_pages[i])) {
          return fail(Error::corrupted("system page marked free"));
        }
      }
      if (journal && !allocator.geometry().contains(journal->extent)) {
        return fail(Error::corrupted("journal outside the layout"));
      }
      return std::pair{std::move(allocator), journal};
    }();
    if (state) {
      allocator_ = std::move(state->first);
      journal_ = state->second;
      // The system pages are referenced by the slot on disk until the next durable
      // commit replaces it; only then may they be reused.
      auto& later = freed_after_durable_[slot.transaction_id + 1];
      for (const PageNumber& p : system_pages) later.push_back(p.pack());
      slots_ = {slot, slot};
      primary_ = chosen;
      current_ = Snapshot{slot.transaction_id, slot.user_root};
      durable_transaction_id_ = logged_transaction_id_ = slot.transaction_id;
      return {};
    }
  }
  return repair(h, chosen, file_size);
}

Result<void> Database::repair(const DecodedHeader& h, int chosen, uint64_t file_size) {
  Geometry layout =
      file_size < h.geometry.file_length() ? h.geometry.fitting(file_size) : h.geometry;
  std::vector<int> candidates = {chosen};
  if (!(h.state & kStateTwoPhaseBit) && h.slots[1 - chosen]) candidates.push_back(1 - chosen);
  std::optional<Error> first_error;
  for (int c : candidates) {
    CommitSlot slot = *h.slots[c];
    // The journal the slot names, with the pages that name it. A system tree that
    // does not load names none: the slot's trees hold every commit before it, and
    // a checkpoint whose sync did not finish has no records yet.
    std::optional<JournalState> journal;
    std::vector<PageNumber> system;
    if (slot.system_root) {
      auto named = load_journal_state(*pager_, *slot.system_root, &system);
      if (named && *named && layout.contains((*named)->extent)) journal = **named;
    }
    if (!journal) {
      slot.system_root.reset();
      system.clear();
    }
    auto allocator = [&]() -> Result<PageAllocator> {
      auto pages = LODE_TRY(reachable_pages(slot.user_root));
      pages.insert(pages.end(), system.begin(), system.end());
      if (journal) pages.push_back(journal->extent);
      return PageAllocator::from_allocated(layout, std::move(pages));
    }();
    if (!allocator) {
      if (!first_error) first_error = allocator.error();
      continue;
    }
    std::vector<PendingChanges> records;
    if (journal) {
      records = LODE_TRY(read_journal(*file_, layout, *journal, layout.page_size));
    }
    allocator_ = std::move(*allocator);
    // Both slots name the recovered commit, so that a newer slot whose pages never
    // reached the disk cannot come back after later writes. They keep its journal
    // until a checkpoint holds its changes.
    slots_ = {slot, slot};
    primary_ = 0;
    current_ = Snapshot{slot.transaction_id, slot.user_root};
    durable_transaction_id_ = logged_transaction_id_ = slot.transaction_id;
    journal_ = journal;
    for (const PageNumber& p : system) system_pages_.push_back(p.pack());
    replay_ = std::move(records);
    // Pages read while checking a rejected slot must not linger in the cache.
    pager_ = std::make_unique<Pager>(*file_, layout, options_.cache_bytes, file_size);
    LODE_TRY(write_header(true));
    LODE_TRY(file_->sync());
    recovered_ = true;
    fell_back_ = fell_back_ || c != chosen;
    changed_since_open_ = true;
    return {};
  }
  return fail(std::move(*first_error));
}

Result<void> Database::apply_journal() {
  for (PendingChanges& changes : replay_) {
    current_.pending->add(current_.transaction_id, std::move(changes));
  }
  replay_.clear();
  LODE_TRY(apply_pending());
  return finish_commit(false, current_.user_root, {}, Durability::kImmediate, current_.pending);
}

Result<void> Database::apply_pending() {
  return apply_pending_piece(0, 1);
}

Result<void> Database::apply_pending_piece(size_t piece, size_t pieces) {
  std::shared_ptr<Pending> pending = current_.pending;
  if (pending->empty()) return {};
  const bool last = piece + 1 == pieces;
  release_freed();
  WriteScratch scratch;
  auto root = [&]() -> Result<std::optional<TreeHeader>> {
    MutableTree directory(*pager_, scratch, Widths{}, current_.user_root);
    for (const std::string& name : pending->table_names()) {
      auto entry = LODE_TRY(directory.get(as_bytes(name)));
      if (!entry) {
        return fail(Error::corrupted("journalled changes of a missing table '" + name + "'"));
      }
      StoredTable t = LODE_TRY(decode_stored_table(entry->bytes()));
      MutableTree tree(*pager_, scratch, t.widths, t.root);
      std::vector<PendingChange> all = pending->changes(pending->table(name), UINT64_MAX);
      const size_t from = all.size() * piece / pieces, to = all.size() * (piece + 1) / pieces;
      if (from == to) continue;
      for (size_t i = from; i < to; ++i) LODE_TRY(tree.apply(as_bytes(all[i].key), all[i].value));
      t.root = LODE_TRY(tree.finish(*commit_writer_));
      t.length = tree.length();
      LODE_TRY(directory.insert(as_bytes(name), encode_stored_table(t)));
    }
    return directory.finish(*commit_writer_);
  }();
  if (!root) {
    poison();
    return fail(root.error());
  }
  // Until the last piece is in, readers still need every journalled change.
  return finish_commit(true, *root, scratch.replaced, Durability::kNone,
                       last ? std::make_shared<Pending>() : pending);
}

bool Database::checkpoint_due() const {
  if (!journal_open_ || current_.pending->empty()) return false;
  return journal_room() < allocator_.geometry().length_of(journal_->extent) / kCheckpointMargin;
}

size_t Database::checkpoint_pieces() {
  release_freed();
  const double need = checkpoint_cost_ * static_cast<double>(current_.pending->bytes());
  const double room = static_cast<double>(allocator_.free_pages()) * pager_->page_size();
  if (need <= room) return 1;
  if (need >= room * kCheckpointPieces) return kCheckpointPieces;
  return static_cast<size_t>(need / room) + 1;
}

Result<void> Database::checkpoint_in_pieces() {
  const size_t pieces = checkpoint_pieces();
  const uint64_t pending = current_.pending->bytes();
  const uint64_t written = written_since_open_;
  auto done = [&]() -> Result<void> {
    for (size_t piece = 0; piece + 1 < pieces; ++piece) {
      LODE_TRY(apply_pending_piece(piece, pieces));
      LODE_TRY(make_piece_durable(current_.user_root, current_.transaction_id));
    }
    LODE_TRY(apply_pending_piece(pieces - 1, pieces));
    return make_durable(current_.user_root, current_.transaction_id);
  }();
  if (!done) {
    poison();
    return done;
  }
  if (pending > 0) {
    checkpoint_cost_ =
        static_cast<double>(written_since_open_ - written) / static_cast<double>(pending);
  }
  return {};
}

Result<void> Database::make_piece_durable(const std::optional<TreeHeader>& user_root, uint64_t id) {
  LODE_TRY(write_unwritten_pages());
  slots_[1 - primary_] = CommitSlot{user_root, slots_[primary_].system_root, id};
  primary_ = 1 - primary_;
  LODE_TRY(write_header(true));
  LODE_TRY(file_->sync());
  durable_transaction_id_ = logged_transaction_id_ = id;
  changed_since_open_ = true;
  // As after a checkpoint: the fallback slot is the one before this piece.
  settle_durable_frees();
  return {};
}

void Database::settle_durable_frees() {
  for (auto& [freed_by, pages] : freed_after_durable_) {
    auto& into = freed_[freed_by];
    into.insert(into.end(), pages.begin(), pages.end());
  }
  freed_after_durable_.clear();
  fresh_.clear();
}

Result<std::vector<PageNumber>> Database::reachable_pages(
    const std::optional<TreeHeader>& user_root) {
  std::vector<PageNumber> pages;
  if (!user_root) return pages;
  LODE_TRY(tree_verify(*pager_, *user_root, Widths{}, &pages));
  std::vector<std::pair<std::string, std::vector<uint8_t>>> tables;
  LODE_TRY(tree_for_each(*pager_, user_root->root, Widths{}, [&](Bytes name, Bytes def) {
    tables.emplace_back(to_string(name), std::vector<uint8_t>(def.begin(), def.end()));
    return true;
  }));
  for (const auto& [name, bytes] : tables) {
    StoredTable t = LODE_TRY(decode_stored_table(bytes));
    if (t.kind == kMultimapTable) {
      // Its nested trees are not ours to interpret; guessing could free live pages.
      return fail(
          Error::corrupted("cannot account for the pages of multimap table '" + name + "'"));
    }
    if (t.root) LODE_TRY(tree_verify(*pager_, *t.root, t.widths, &pages));
  }
  return pages;
}

void Database::close() {
  // A failure leaves the recovery flag set on disk; the next open repairs the file.
  // In a forked child the file is the parent's: nothing is written.
  if (opened_ && !poisoned_ && changed_since_open_ && ::getpid() == owner_pid_) {
    (void)close_cleanly();
  }
}

Result<void> Database::close_cleanly() {
  // The closed file holds every change in its trees. Its journal keeps its page,
  // with no records, so that the next open need not place and write one anew.
  // Its changes go in in pieces, which leaves less room free behind them.
  if (journal_open_ && !current_.pending->empty()) LODE_TRY(checkpoint_in_pieces());
  LODE_TRY(apply_pending());
  LODE_TRY(move_tail());
  release_system_pages();
  std::optional<JournalState> journal;
  if (journal_) journal = JournalState{journal_->extent, 0};
  // No reader is left: every freed page is free, and the free end of the file goes.
  release_freed();
  allocator_.trim_free_tail();
  std::vector<PageNumber> free = allocator_.free_blocks();
  for (const auto* lists : {&freed_, &freed_after_durable_}) {
    for (const auto& [id, pages] : *lists) {
      for (uint64_t p : pages) free.push_back(page_number(p));
    }
  }
  Geometry recorded = allocator_.geometry();
  TreeHeader system =
      LODE_TRY(save_allocator_state(*pager_, *commit_writer_, recorded, free, journal));
  // Two phases: a header that says "closed cleanly" is trusted without checks, so
  // every page it names must be on disk before it is.
  LODE_TRY(write_unwritten_pages());
  LODE_TRY(file_->sync());
  slots_[1 - primary_] = CommitSlot{current_.user_root, system, current_.transaction_id + 1};
  primary_ = 1 - primary_;
  LODE_TRY(write_header(false));
  LODE_TRY(file_->sync());
  uint64_t length = allocator_.geometry().file_length();
  if (pager_->file_length() > length) LODE_TRY(file_->set_length(length));
  // The trees hold what the journal did: its records, which no slot names now,
  // need not keep second copies of the changes (such as of removed entries) in the
  // file. Not synced: whether the zeros arrive changes no state.
  const Geometry& g = allocator_.geometry();
  if (journal && journal_written_ > 0 && g.contains(journal->extent)) {
    LODE_TRY(write_zeros(g.offset_of(journal->extent), journal_written_));
  }
  return {};
}

Result<void> Database::move_tail() {
  release_freed();
  const Geometry g = allocator_.geometry();
  const uint64_t layout_end = g.data_pages();
  // The pages the last commits replaced are free once a checkpoint holds them.
  uint64_t waiting = 0;
  for (const auto& [id, list] : freed_after_durable_) {
    for (uint64_t p : list) waiting += uint64_t{1} << page_number(p).order;
  }
  // A checkpoint in pieces leaves only its last piece's old pages free, a few
  // hundredths of a large file: worth moving the tail into, down to a gain of
  // about one hundredth.
  if (!current_.user_root || allocator_.free_pages() + waiting < layout_end / 64) return {};
  if (waiting > 0) {
    LODE_TRY(checkpoint_locked());
    release_freed();
  }
  std::vector<std::pair<std::string, StoredTable>> tables;
  TreeShape directory_shape;
  std::vector<TreeShape> shapes;
  // Where the pages lie. The move is only a saving: trees it cannot follow (nested
  // ones, or damage that verify() reports) are left where they are.
  auto shaped = [&]() -> Result<bool> {
    std::optional<Error> bad;
    LODE_TRY(tree_for_each(*pager_, current_.user_root->root, Widths{}, [&](Bytes name, Bytes def) {
      auto t = decode_stored_table(def);
      if (!t) {
        bad = t.error();
        return false;
      }
      tables.emplace_back(to_string(name), std::move(*t));
      return true;
    }));
    if (bad) return fail(std::move(*bad));
    LODE_TRY(tree_shape(*pager_, g, current_.user_root->root, Widths{}, &directory_shape));
    shapes.resize(tables.size());
    for (size_t i = 0; i < tables.size(); ++i) {
      const StoredTable& t = tables[i].second;
      if (!t.root) continue;
      if (t.kind != kOrdinaryTable) return false;
      LODE_TRY(tree_shape(*pager_, g, t.root->root, t.widths, &shapes[i]));
    }
    return true;
  }();
  if (!shaped || !*shaped) return {};
  std::vector<uint64_t> pages = directory_shape.leaves;
  uint64_t branches = directory_shape.branches.size();
  pages.insert(pages.end(), directory_shape.branches.begin(), directory_shape.branches.end());
  for (const TreeShape& shape : shapes) {
    pages.insert(pages.end(), shape.leaves.begin(), shape.leaves.end());
    pages.insert(pages.end(), shape.branches.begin(), shape.branches.end());
    branches += shape.branches.size();
  }
  // Every branch may be written anew, and the checkpoint and the close write
  // system pages; some room besides for what the free blocks give less well.
  uint64_t end = lowest_end(allocator_, pages, branches + branches / 8 + 64, written_since_open_);
  // The journal's page stays where it is, kept for the next session.
  if (journal_) end = std::max(end, global_end(g, journal_->extent.pack()));
  if (layout_end - end < layout_end / 128) return {};
  auto past_end = [&](uint64_t p) { return global_end(g, p) > end; };
  std::vector<PageNumber> above = allocator_.take_free_after(
      static_cast<uint32_t>(end / g.region_capacity), end % g.region_capacity);
  auto moved = [&]() -> Result<void> {
    WriteScratch scratch;
    MutableTree directory(*pager_, scratch, Widths{}, current_.user_root);
    std::vector<uint64_t> replaced;
    for (size_t i = 0; i < tables.size(); ++i) {
      StoredTable& t = tables[i].second;
      if (!t.root) continue;
      ChildPointer root =
          LODE_TRY(relocate_tree(*pager_, ChildPointer{t.root->root, t.root->checksum}, t.widths,
                                 shapes[i], past_end, *commit_writer_, &replaced));
      if (root.page == t.root->root) continue;
      t.root->root = root.page;
      t.root->checksum = root.checksum;
      LODE_TRY(directory.insert(as_bytes(tables[i].first), encode_stored_table(t)));
    }
    // The table directory is small: when any of its pages lies past the end, all
    // of them are written anew.
    std::unordered_set<uint64_t> own(directory_shape.leaves.begin(), directory_shape.leaves.end());
    own.insert(directory_shape.branches.begin(), directory_shape.branches.end());
    if (std::any_of(own.begin(), own.end(), past_end)) LODE_TRY(directory.rewrite(own));
    auto root = LODE_TRY(directory.finish(*commit_writer_));
    replaced.insert(replaced.end(), scratch.replaced.begin(), scratch.replaced.end());
    return finish_commit(true, root, replaced, Durability::kImmediate, current_.pending);
  }();
  for (const PageNumber& p : above) allocator_.free(p);
  if (!moved) {
    poison();
    return moved;
  }
  release_freed();
  return {};
}

Database::Snapshot Database::register_reader() {
  std::lock_guard lock(mu_);
  ++readers_[current_.transaction_id];
  return current_;
}

void Database::unregister_reader(uint64_t transaction_id) {
  std::lock_guard lock(mu_);
  auto it = readers_.find(transaction_id);
  if (it != readers_.end() && --it->second == 0) readers_.erase(it);
}

void Database::begin_writer_role() {
  std::unique_lock lock(writer_mu_);
  writer_cv_.wait(lock, [&] { return !writer_active_; });
  writer_active_ = true;
}

Database::WriterRole::WriterRole(Database& db) : db_(db) {
  db_.begin_writer_role();
}

Database::WriterRole::~WriterRole() {
  db_.end_write();
}

void Database::end_write() {
  {
    std::lock_guard lock(writer_mu_);
    writer_active_ = false;
  }
  writer_cv_.notify_one();
}

Result<void> Database::check_usable() const {
  if (::getpid() != owner_pid_) return fail(Error::foreign_process());
  if (poisoned_) return fail(Error::previous_io());
  return {};
}

Result<ReadTransaction> Database::begin_read() {
  LODE_TRY(check_usable());
  Snapshot s = register_reader();
  return ReadTransaction(std::make_shared<ReadState>(shared_from_this(), s.transaction_id,
                                                     s.user_root, std::move(s.pending)));
}

Result<WriteTransaction> Database::begin_write() {
  LODE_TRY(check_usable());
  begin_writer_role();
  if (poisoned_) {
    end_write();
    return fail(Error::previous_io());
  }
  if (checkpoint_due()) {
    if (auto done = checkpoint_in_pieces(); !done) {
      end_write();
      return fail(done.error());
    }
  }
  return WriteTransaction::start(shared_from_this(), current_.user_root, current_.pending,
                                 journal_room());
}

PageWriter& Database::page_writer() {
  return *commit_writer_;
}

void Database::release_freed() {
  uint64_t oldest = std::numeric_limits<uint64_t>::max();
  {
    std::lock_guard lock(mu_);
    if (!readers_.empty()) oldest = readers_.begin()->first;
  }
  // A page freed by commit T is only visible to snapshots older than T.
  while (!freed_.empty() && freed_.begin()->first <= oldest) {
    for (uint64_t p : freed_.begin()->second) {
      allocator_.free(page_number(p));
      fresh_.erase(p);
      auto it = unwritten_.find(p);
      if (it != unwritten_.end()) {
        unwritten_bytes_ -= it->second.size;
        unwritten_.erase(it);
      }
      pager_->cache().erase(p);
    }
    freed_.erase(freed_.begin());
  }
}

Result<void> Database::finish_commit(bool changed, const std::optional<TreeHeader>& user_root,
                                     const std::vector<uint64_t>& replaced, Durability durability,
                                     std::shared_ptr<Pending> pending) {
  uint64_t id = current_.transaction_id + (changed ? 1 : 0);
  for (uint64_t p : replaced) {
    (fresh_.count(p) ? freed_ : freed_after_durable_)[id].push_back(p);
  }
  auto result = [&]() -> Result<void> {
    if (durability == Durability::kImmediate) {
      if (id != logged_transaction_id_) {
        // A checkpoint must hold every journalled change: its journal starts afresh.
        LODE_CHECK(pending->empty());
        LODE_TRY(make_durable(user_root, id));
      }
    } else if (unwritten_bytes_ > options_.unwritten_limit) {
      LODE_TRY(write_unwritten_pages());
    }
    return {};
  }();
  if (!result) {
    poison();
    return result;
  }
  if (changed) {
    changed_since_open_ = true;
    std::lock_guard lock(mu_);
    current_ = Snapshot{id, user_root, std::move(pending)};
  }
  return {};
}

Result<void> Database::make_durable(const std::optional<TreeHeader>& user_root, uint64_t id) {
  release_system_pages();
  std::optional<JournalState> journal;
  std::optional<TreeHeader> system;
  std::vector<uint64_t> system_pages;
  bool fresh_journal = false;
  if (options_.journal_bytes > 0 && !journal_paused_) {
    // A journal is replaced only by a larger one, so that a file does not trade
    // its journal back and forth as it grows and shrinks.
    uint32_t order = journal_order();
    fresh_journal = !journal_ || journal_->extent.order < order;
    if (fresh_journal) retire_journal();
    PageNumber extent = fresh_journal ? LODE_TRY(allocator_.allocate(order)) : journal_->extent;
    journal = JournalState{extent, new_nonce()};
    system = LODE_TRY(save_journal_state(*pager_, *commit_writer_, *journal, &system_pages));
  } else {
    retire_journal();
  }
  LODE_TRY(write_unwritten_pages());
  const Geometry& g = allocator_.geometry();
  if (fresh_journal) {
    journal_written_ = 0;
    // Written once in full, so that appending a record later allocates nothing in
    // the file system and its sync stays short.
    LODE_TRY(write_zeros(g.offset_of(journal->extent), g.length_of(journal->extent)));
  }
  slots_[1 - primary_] = CommitSlot{user_root, system, id};
  primary_ = 1 - primary_;
  LODE_TRY(write_header(true));
  LODE_TRY(file_->sync());
  durable_transaction_id_ = logged_transaction_id_ = id;
  changed_since_open_ = true;
  journal_ = journal;
  journal_open_ = journal.has_value();
  journal_used_ = 0;
  journal_seq_ = 0;
  system_pages_ = std::move(system_pages);
  // The previous durable commit can no longer be needed after a crash.
  settle_durable_frees();
  return {};
}

uint32_t Database::journal_order() const {
  const Geometry& g = allocator_.geometry();
  uint64_t largest = std::bit_floor(options_.journal_bytes);
  uint64_t want = std::bit_ceil(std::max<uint64_t>(g.file_length() / 32, 1));
  want = std::min(std::max(want, std::min(kMinJournalBytes, largest)), largest);
  want = std::min(want, uint64_t{g.region_capacity} * g.page_size / 4);
  want = std::max(want, uint64_t{g.page_size} * 4);
  uint32_t order = static_cast<uint32_t>(std::countr_zero(want / g.page_size));
  return std::min(order, g.max_order());
}

void Database::release_system_pages() {
  // The durable slot names them until the next checkpoint is on disk.
  auto& after = freed_after_durable_[current_.transaction_id + 1];
  after.insert(after.end(), system_pages_.begin(), system_pages_.end());
  system_pages_.clear();
}

void Database::retire_journal() {
  release_system_pages();
  if (journal_) {
    freed_after_durable_[current_.transaction_id + 1].push_back(journal_->extent.pack());
  }
  journal_.reset();
  journal_open_ = false;
}

uint64_t Database::journal_room() const {
  if (!journal_open_ || current_.transaction_id != logged_transaction_id_) return 0;
  uint64_t capacity = allocator_.geometry().length_of(journal_->extent);
  uint64_t overhead = kJournalHeaderSize + kJournalChecksumSize;
  return capacity - journal_used_ > overhead ? capacity - journal_used_ - overhead : 0;
}

Result<bool> Database::log_commit(PendingChanges&& changes) {
  if (journal_room() == 0) return false;
  const Geometry& g = allocator_.geometry();
  uint64_t id = current_.transaction_id + 1;
  std::vector<uint8_t>& record = record_buffer_;
  encode_journal_record(journal_->nonce, journal_seq_, id, changes, g.page_size, record);
  if (record.size() > g.length_of(journal_->extent) - journal_used_) return false;
  auto written = [&]() -> Result<void> {
    LODE_TRY(file_->write(g.offset_of(journal_->extent) + journal_used_, record));
    return file_->sync();
  }();
  if (!written) {
    poison();
    return fail(written.error());
  }
  journal_used_ += record.size();
  journal_written_ = std::max(journal_written_, journal_used_);
  // A rare large record does not keep its memory.
  if (record.capacity() > kKeptRecordBytes) std::vector<uint8_t>().swap(record);
  ++journal_seq_;
  logged_transaction_id_ = id;
  changed_since_open_ = true;
  // Readers of earlier commits do not see changes made after them.
  current_.pending->add(id, std::move(changes));
  std::lock_guard lock(mu_);
  current_.transaction_id = id;
  return true;
}

Result<void> Database::write_unwritten_pages() {
  if (unwritten_.empty()) return {};
  const Geometry& g = allocator_.geometry();
  uint64_t need = g.file_length();
  std::vector<std::pair<uint64_t, uint64_t>> order;  // offset, packed page
  order.reserve(unwritten_.size());
  for (const auto& [p, page] : unwritten_) order.emplace_back(g.offset_of(page_number(p)), p);
  std::sort(order.begin(), order.end());
  // The file grows with real zeros, but only where no page is written now:
  // the pages past the old end are written once, not zeroed first.
  uint64_t length = pager_->file_length();
  auto write_at = [&](uint64_t offset, Bytes bytes) -> Result<void> {
    if (offset > length) LODE_TRY(file_->set_length(offset));
    LODE_TRY(file_->write(offset, bytes));
    length = std::max(length, offset + bytes.size());
    return {};
  };
  std::vector<uint8_t> run;
  uint64_t run_start = 0;
  auto flush = [&]() -> Result<void> {
    if (!run.empty()) LODE_TRY(write_at(run_start, run));
    run.clear();
    return {};
  };
  for (const auto& [offset, p] : order) {
    const Page& page = unwritten_[p];
    if (page.size >= kMaxWriteRun) {
      LODE_TRY(write_at(offset, page.bytes()));
      continue;
    }
    if (run.empty() || run_start + run.size() != offset || run.size() + page.size > kMaxWriteRun) {
      LODE_TRY(flush());
      run_start = offset;
    }
    run.insert(run.end(), page.data.get(), page.data.get() + page.size);
  }
  LODE_TRY(flush());
  if (length < need) LODE_TRY(file_->set_length(need));
  if (pager_->file_length() < need) pager_->set_file_length(need);
  for (const auto& [offset, p] : order) pager_->cache().unpin(p);
  unwritten_.clear();
  unwritten_bytes_ = 0;
  return {};
}

Result<void> Database::write_zeros(uint64_t offset, uint64_t length) {
  std::vector<uint8_t> zeros(std::min<uint64_t>(length, kMaxWriteRun));
  for (uint64_t at = 0; at < length; at += zeros.size()) {
    uint64_t n = std::min<uint64_t>(zeros.size(), length - at);
    LODE_TRY(file_->write(offset + at, Bytes(zeros.data(), n)));
  }
  return {};
}

Result<void> Database::write_header(bool open) {
  uint8_t bytes[kHeaderSize];
  uint8_t state = static_cast<uint8_t>(primary_) | (open ? kStateRecoveryBit : 0);
  encode_header(Header{state, allocator_.geometry(), slots_}, bytes);
  return file_->write(0, Bytes(bytes, kHeaderSize));
}

Result<void> Database::checkpoint() {
  LODE_TRY(check_usable());
  WriterRole role(*this);
  LODE_TRY(check_usable());
  return checkpoint_locked();
}

Result<void> Database::checkpoint_locked() {
  LODE_TRY(apply_pending());
  if (current_.transaction_id == durable_transaction_id_) return {};
  auto done = make_durable(current_.user_root, current_.transaction_id);
  if (!done) poison();
  return done;
}

Result<void> Database::verify() {
  LODE_TRY(check_usable());
  WriterRole role(*this);
  LODE_TRY(check_usable());
  if (auto r = write_unwritten_pages(); !r) {
    poison();
    return r;
  }
  std::vector<PageNumber> pages = LODE_TRY(reachable_pages(current_.user_root));
  std::unordered_set<uint64_t> waiting;
  for (const auto* lists : {&freed_, &freed_after_durable_}) {
    for (const auto& [id, list] : *lists) waiting.insert(list.begin(), list.end());
  }
  for (uint64_t p : system_pages_) pages.push_back(page_number(p));
  if (journal_) pages.push_back(journal_->extent);
  for (const PageNumber& p : pages) {
    if (allocator_.overlaps_free(p) || waiting.count(p.pack())) {
      return fail(Error::corrupted("page " + std::to_string(p.pack()) + " is in use and free"));
    }
  }
  return {};
}

Result<FileStats> Database::stats() {
  LODE_TRY(check_usable());
  WriterRole role(*this);
  LODE_TRY(check_usable());
  FileStats s;
  const Geometry& g = allocator_.geometry();
  s.page_size = g.page_size;
  s.file_bytes = LODE_TRY(file_->size());
  s.layout_bytes = g.file_length();
  if (current_.user_root) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> tables;
    LODE_TRY(tree_for_each(*pager_, current_.user_root->root, Widths{}, [&](Bytes name, Bytes def) {
      tables.emplace_back(to_string(name), std::vector<uint8_t>(def.begin(), def.end()));
      return true;
    }));
    LODE_TRY(collect_tree_stats(*pager_, current_.user_root->root, Widths{}, s.directory));
    for (const auto& [name, bytes] : tables) {
      StoredTable t = LODE_TRY(decode_stored_table(bytes));
      TableStats table{name, {}};
      if (t.root && t.kind == kOrdinaryTable) {
        LODE_TRY(collect_tree_stats(*pager_, t.root->root, t.widths, table.tree));
      }
      s.tables.push_back(std::move(table));
    }
  }
  for (const PageNumber& p : allocator_.free_blocks()) {
    s.free_by_order[p.order] += 1;
    s.free_bytes += g.length_of(p);
  }
  for (const auto* lists : {&freed_, &freed_after_durable_}) {
    for (const auto& [id, pages] : *lists) {
      for (uint64_t p : pages) s.waiting_bytes += g.length_of(page_number(p));
    }
  }
  if (journal_) s.journal_bytes = g.length_of(journal_->extent);
  s.pending_bytes = current_.pending->bytes();
  return s;
}

namespace {

// Pages rewritten per compaction step: bounds the memory a step holds.
constexpr uint64_t kCompactStepBytes = uint64_t{16} << 20;

// The chosen pages and every page above them.
std::unordered_set<uint64_t> with_ancestors(const std::vector<TreePage>& pages,
                                            const std::vector<size_t>& chosen) {
  std::unordered_set<uint64_t> out;
  std::vector<bool> in(pages.size());
  for (size_t i : chosen) {
    for (size_t k = i; k != SIZE_MAX && !in[k]; k = pages[k].parent) {
      in[k] = true;
      out.insert(pages[k].page);
    }
  }
  return out;
}

}  // namespace

Result<void> Database::compact() {
  LODE_TRY(check_usable());
  WriterRole role(*this);
  LODE_TRY(check_usable());
  auto done = compact_locked();
  journal_paused_ = false;
  ceiling_.reset();
  for (const PageNumber& p : reserved_) allocator_.free(p);
  reserved_.clear();
  if (done) done = shrink_file();
  if (!done) poison();
  return done;
}

Result<void> Database::compact_locked() {
  // The journal's page would stay where it is: it goes, and the next checkpoint
  // after compaction places a new one.
  journal_paused_ = true;
  retire_journal();
  // How long the file is now: the checkpoint below may lengthen it for a
  // moment (the journalled changes' new pages come before the old ones are
  // free), and compaction must not leave it longer.
  const uint64_t start_end =
      std::min(allocator_.geometry().data_pages(),
               allocator_.geometry().fitting(pager_->file_length()).data_pages());
  LODE_TRY(checkpoint_locked());
  const uint32_t ps = pager_->page_size();

  // 1. Tables left part-empty by scattered inserts and removals are built anew
  // with full pages, one durable commit each.
  // The new copy is written while the old one is live, so a table is rebuilt only
  // when the free space can hold all of it: else the file would end longer.
  release_freed();
  auto trees = LODE_TRY(list_tree_pages());
  for (const auto& [name, pages] : trees) {
    uint64_t used = 0, count = 0, large = 0;
    for (const TreePage& p : pages) {
      // Leaves of large entries span several pages; a large value kept alone is
      // not read, and its page is copied as it is.
      const uint64_t span = uint64_t{1} << page_number(p.page).order;
      if (p.used == 0) {
        large += span;
        continue;
      }
      used += p.used;
      count += span;
    }
    // Full pages with an eighth to spare, and the large values' pages again.
    const uint64_t needed = (used + used / 8) / ps + 1 + large;
    if (!name.empty() && used < count * ps / 100 * 85 && allocator_.free_pages() >= needed) {
      LODE_TRY(rebuild_table(name));
    }
  }

  // 2. Pages past the smallest end that the free space below it can take move there.
  trees = LODE_TRY(list_tree_pages());
  const Geometry& g = allocator_.geometry();
  auto end_of = [&](uint64_t packed) { return global_end(g, packed); };
  uint64_t live = 0;
  for (const auto& [name, pages] : trees) {
    for (const TreePage& p : pages) live += uint64_t{1} << page_number(p.page).order;
  }
  auto moving = [&](const std::vector<TreePage>& pages, uint64_t end, uint64_t limit) {
    std::vector<size_t> chosen;
    uint64_t bytes = 0;
    for (size_t i = 0; i < pages.size() && bytes < limit; ++i) {
      if (end_of(pages[i].page) <= end) continue;
      chosen.push_back(i);
      bytes += g.length_of(page_number(pages[i].page));
    }
    return with_ancestors(pages, chosen);
  };
  auto feasible = [&](uint64_t end) {
    PageAllocator sim = allocator_;
    sim.take_free_after(static_cast<uint32_t>(end / g.region_capacity), end % g.region_capacity);
    // In the order the pages come, as the steps will ask for them.
    for (const auto& [name, pages] : trees) {
      auto chosen = moving(pages, end, UINT64_MAX);
      for (const TreePage& p : pages) {
        if (chosen.count(p.page) && !sim.allocate_existing(page_number(p.page).order)) return false;
      }
    }
    return true;
  };
  const uint64_t layout_end = g.data_pages();
  if (live >= layout_end) return {};
  const uint64_t hi = lowest_fitting(live, layout_end, feasible);
  // Some room for what the steps place less tightly than the estimate, but
  // not past where the file ended when compaction began.
  uint64_t end = std::min(layout_end, hi + hi / 32 + 16);
  if (hi <= start_end) end = std::min(end, start_end);
  // Moves the pages past `to` below it, in steps; true when a step found no
  // room below `to` and grew the file instead (the steps stop there).
  auto move_past = [&](uint64_t to) -> Result<bool> {
    // Free pages held back above an earlier, lower end are usable again.
    for (const PageNumber& p : reserved_) allocator_.free(p);
    reserved_.clear();
    ceiling_ = {static_cast<uint32_t>(to / g.region_capacity), to % g.region_capacity};
    // Each step moves some pages; a step that could not place them below the
    // end leaves them past it, so the steps are bounded.
    uint64_t above = 0;
    for (const auto& [name, pages] : LODE_TRY(list_tree_pages())) {
      for (const TreePage& p : pages) {
        if (end_of(p.page) > to) above += g.length_of(page_number(p.page));
      }
    }
    const uint64_t before = allocator_.geometry().file_length();
    for (uint64_t step = 0; step < above / kCompactStepBytes + 3; ++step) {
      bool any =
          LODE_TRY(rewrite_pages([&](const std::string&, const std::vector<TreePage>& pages) {
            return moving(pages, to, kCompactStepBytes);
          }));
      if (!any) return false;
      if (allocator_.geometry().file_length() > before) return true;
    }
    return false;
  };
  // The estimate can fall short by a page of some order; the page the file
  // grew by then moves down into the room below where the file began.
  if (LODE_TRY(move_past(end)) && end < start_end) LODE_TRY(move_past(start_end));
  return {};
}

Result<std::vector<std::pair<std::string, std::vector<TreePage>>>> Database::list_tree_pages() {
  std::vector<std::pair<std::string, std::vector<TreePage>>> out;
  if (!current_.user_root) return out;
  out.emplace_back("", std::vector<TreePage>{});
  LODE_TRY(tree_pages(*pager_, *current_.user_root, Widths{}, &out.back().second));
  std::vector<std::pair<std::string, StoredTable>> tables;
  LODE_TRY(tree_for_each(*pager_, current_.user_root->root, Widths{}, [&](Bytes name, Bytes def) {
    tables.emplace_back(to_string(name), StoredTable{});
    auto t = decode_stored_table(def);
    if (t) tables.back().second = std::move(*t);
    return true;
  }));
  for (const auto& [name, t] : tables) {
    if (!t.root) continue;
    if (t.kind != kOrdinaryTable) {
      return fail(Error::corrupted("cannot move the pages of multimap table '" + name + "'"));
    }
    out.emplace_back(name, std::vector<TreePage>{});
    LODE_TRY(tree_pages(*pager_, *t.root, t.widths, &out.back().second));
  }
  return out;
}

Result<bool> Database::rewrite_pages(const Chooser& choose) {
  release_freed();
  if (ceiling_) {
    auto above = allocator_.take_free_after(ceiling_->first, ceiling_->second);
    reserved_.insert(reserved_.end(), above.begin(), above.end());
  }
  if (!current_.user_root) return false;
  auto trees = LODE_TRY(list_tree_pages());
  WriteScratch scratch;
  MutableTree directory(*pager_, scratch, Widths{}, current_.user_root);
  bool any = false;
  for (const auto& [name, pages] : trees) {
    std::unordered_set<uint64_t> chosen = choose(name, pages);
    if (chosen.empty()) continue;
    any = true;
    if (name.empty()) {
      LODE_TRY(directory.rewrite(chosen));
      continue;
    }
    auto entry = LODE_TRY(directory.get(as_bytes(name)));
    LODE_CHECK(entry.has_value());
    StoredTable t = LODE_TRY(decode_stored_table(entry->bytes()));
    MutableTree tree(*pager_, scratch, t.widths, t.root);
    LODE_TRY(tree.rewrite(chosen));
    t.root = LODE_TRY(tree.finish(*commit_writer_));
    LODE_TRY(directory.insert(as_bytes(name), encode_stored_table(t)));
  }
  if (!any) return false;
  auto root = LODE_TRY(directory.finish(*commit_writer_));
  LODE_TRY(finish_commit(true, root, scratch.replaced, Durability::kImmediate, current_.pending));
  return true;
}

Result<void> Database::rebuild_table(const std::string& name) {
  release_freed();
  WriteScratch scratch;
  MutableTree directory(*pager_, scratch, Widths{}, current_.user_root);
  auto entry = LODE_TRY(directory.get(as_bytes(name)));
  LODE_CHECK(entry.has_value());
  StoredTable t = LODE_TRY(decode_stored_table(entry->bytes()));
  std::vector<TreePage> pages;
  LODE_TRY(tree_pages(*pager_, *t.root, t.widths, &pages));
  TreeBuilder builder(pager_->page_size(), t.widths, *commit_writer_);
  for (const TreePage& p : pages) {
    if (p.leaf && p.used == 0) {
      LODE_TRY(builder.add_leaf_page(as_bytes(p.first_key), ChildPointer{p.page, p.checksum}));
      continue;
    }
    scratch.replaced.push_back(p.page);
    if (!p.leaf) continue;
    Page page = LODE_TRY(pager_->read(p.page));
    LeafView leaf = LODE_TRY(LeafView::parse(page.bytes(), t.widths));
    for (uint32_t i = 0; i < leaf.count(); ++i) LODE_TRY(builder.add(leaf.key(i), leaf.value(i)));
    // The new pages lie in free space: writing them early keeps memory bounded.
    if (unwritten_bytes_ > kCompactStepBytes) LODE_TRY(write_unwritten_pages());
  }
  t.root = LODE_TRY(builder.finish(t.length));
  LODE_TRY(directory.insert(as_bytes(name), encode_stored_table(t)));
  auto root = LODE_TRY(directory.finish(*commit_writer_));
  return finish_commit(true, root, scratch.replaced, Durability::kImmediate, current_.pending);
}

// Gives the free end of the file back once no commit can need it.
Result<void> Database::shrink_file() {
  release_freed();
  if (!allocator_.trim_free_tail()) return {};
  // The smaller layout is on disk before the file is cut to it.
  LODE_TRY(write_header(true));
  LODE_TRY(file_->sync());
  uint64_t length = allocator_.geometry().file_length();
  LODE_TRY(file_->set_length(length));
  pager_->set_file_length(length);
  return file_->sync();
}

}  // namespace lode
