#include "tavo/store/lode_database.h"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tavo {

Error lode_error(const lode::Error& error) {
  return Error::io("lode: " + error.message());
}

LodeDatabase::~LodeDatabase() {
  bool any;
  {
    std::lock_guard lock(mu_);
    any = !staged_.empty();
  }
  if (!any) return;
  // Blocks staged without a head update after them (a failed commit, or a
  // caller outside the commit pipeline). Nothing can report a failure here;
  // an unreferenced block that does not reach the file loses nothing.
  try {
    (void)commit(nullptr, lode::Durability::kNone);
  } catch (...) {
  }
}

Result<SharedBytes> LodeDatabase::read_block(const lode::ReadTable& objects, const Cid& cid) const {
  auto read = [&]() -> lode::Result<SharedBytes> {
    std::optional<lode::Value> value = LODE_TRY(objects.get(cid.to_bytes()));
    if (!value) return SharedBytes{};
    lode::Bytes b = value->bytes();
    return std::make_shared<const Bytes>(b.begin(), b.end());
  }();
  if (!read) return std::unexpected(lode_error(read.error()));
  // Blocks are addressed by their content, so a read proves them; damage on
  // disk is never handed on as data.
  if (verify_reads_ && *read) {
    std::optional<Cid> computed = cid.recompute(**read);
    if (computed && *computed != cid) return std::unexpected(Error::corrupt_block(cid));
  }
  return std::move(*read);
}

Result<lode::ReadTable> LodeDatabase::objects_now() const {
  lode::Result<lode::ReadTransaction> txn = db_->begin_read();
  if (!txn) return std::unexpected(lode_error(txn.error()));
  lode::Result<lode::ReadTable> objects = txn->open_table(kObjectsTable);
  if (!objects) return std::unexpected(lode_error(objects.error()));
  return std::move(*objects);
}

SharedBytes LodeDatabase::find_held(const Cid& cid) const {
  for (const Staged* held : {&staged_, &recent_, &older_}) {
    if (auto it = held->find(cid); it != held->end()) return it->second;
  }
  return nullptr;
}

bool LodeDatabase::make_room_to_keep(size_t bytes) {
  if (bytes > kRecentLimit) return false;
  if (recent_bytes_ + bytes > kRecentLimit) {
    const size_t count = recent_.size();
    older_ = std::move(recent_);
    recent_.clear();
    recent_.reserve(count);
    recent_bytes_ = 0;
  }
  return true;
}

void LodeDatabase::keep_recent(const Cid& cid, SharedBytes bytes) {
  if (!make_room_to_keep(bytes->size())) return;
  recent_bytes_ += bytes->size();
  recent_.insert_or_assign(cid, std::move(bytes));
}

void LodeDatabase::keep_recent(Staged::node_type node) {
  const size_t size = node.mapped()->size();
  if (!make_room_to_keep(size)) return;
  // A block kept already under the same CID has the same bytes.
  if (recent_.insert(std::move(node)).inserted) recent_bytes_ += size;
}

Result<SharedBytes> LodeDatabase::get_block(const Cid& cid) const {
  {
    std::lock_guard lock(mu_);
    if (SharedBytes held = find_held(cid)) return held;
  }
  // A staged block leaves staged_ only after its commit is visible, so the
  // objects table, read later, holds it.
  return read_block(TAVO_TRY(objects_now()), cid);
}

Result<std::vector<SharedBytes>> LodeDatabase::get_blocks(std::span<const Cid> cids) const {
  std::vector<SharedBytes> out(cids.size());
  std::vector<size_t> unstaged;
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < cids.size(); ++i) {
      out[i] = find_held(cids[i]);
      if (!out[i]) unstaged.push_back(i);
    }
  }
  if (unstaged.empty()) return out;
  // Read after the staged blocks were looked at, as in get_block.
  lode::ReadTable objects = TAVO_TRY(objects_now());
  for (size_t i : unstaged) out[i] = TAVO_TRY(read_block(objects, cids[i]));
  return out;
}

Result<bool> LodeDatabase::has_block(const Cid& cid) const {
  {
    std::lock_guard lock(mu_);
    if (find_held(cid)) return true;
  }
  auto read = [&]() -> lode::Result<bool> {
    lode::ReadTransaction txn = LODE_TRY(db_->begin_read());
    lode::ReadTable table = LODE_TRY(txn.open_table(kObjectsTable));
    return LODE_TRY(table.get(cid.to_bytes())).has_value();
  }();
  if (!read) return std::unexpected(lode_error(read.error()));
  return *read;
}

Result<void> LodeDatabase::stage_block(const Cid& cid, SharedBytes bytes) {
  bool over_limit;
  {
    std::lock_guard lock(mu_);
    ++stage_count_;
    staged_bytes_ += bytes->size();
    auto [it, inserted] = staged_.try_emplace(cid, bytes);
    if (!inserted) {
      staged_bytes_ -= it->second->size();
      it->second = std::move(bytes);
    }
    over_limit = staged_bytes_ > kStageLimit;
  }
  if (over_limit) return commit(nullptr, lode::Durability::kNone);
  return {};
}

Result<void> LodeDatabase::commit(const Work& work, lode::Durability durability) {
  std::lock_guard committing(commit_mu_);
  auto begun = db_->begin_write();
  if (!begun) return std::unexpected(lode_error(begun.error()));
  std::optional<lode::WriteTransaction> txn(std::move(*begun));
  // Taken only now that this is the one writer: a block staged before a
  // delete's transaction is then always inserted before that delete removes it.
  std::vector<std::pair<Cid, SharedBytes>> batch;
  uint64_t batch_stage_count;
  {
    std::lock_guard lock(mu_);
    batch.reserve(staged_.size());
    for (const auto& entry : staged_) batch.push_back(entry);
    batch_stage_count = stage_count_;
  }
  // Key order keeps the inserts local in the tree. Positions are sorted, not
  // the entries, which are large.
  std::vector<uint32_t> order(batch.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return batch[a].first < batch[b].first; });
  // Blocks land at random keys, so one transaction of many of them would hold
  // nearly every page of the table in memory, read and rewritten. A large
  // batch goes in parts over consecutive key ranges instead, each its own
  // engine transaction; the last carries `work` and the durability, and
  // makes the parts before it durable too. A part that lands without the
  // rest is harmless: no head names its blocks, and they stay staged.
  const size_t parts = std::max<size_t>(1, (order.size() + kPartBlocks - 1) / kPartBlocks);
  for (size_t p = 0; p < parts; ++p) {
    const bool last = p + 1 == parts;
    std::span<const uint32_t> part(order.data() + order.size() * p / parts,
                                   order.data() + order.size() * (p + 1) / parts);
    auto done = [&]() -> lode::Result<void> {
      if (!txn) txn.emplace(LODE_TRY(db_->begin_write()));
      if (!part.empty()) {
        lode::WriteTable* objects = LODE_TRY(txn->open_table(kObjectsTable));
        Bytes key;
        // Room for any CID's bytes: the key is not regrown block by block.
        key.reserve(64);
        for (uint32_t i : part) {
          key.clear();
          batch[i].first.append_bytes(key);
          // Blocks are immutable: the engine may keep them instead of a copy.
          const SharedBytes& block = batch[i].second;
          LODE_TRY(objects->put(key, lode::Value(block, lode::Bytes(*block))));
        }
      }
      if (last && work) LODE_TRY(work(*txn));
      lode::Result<void> committed = txn->commit(last ? durability : lode::Durability::kNone);
      txn.reset();
      return committed;
    }();
    if (!done) return std::unexpected(lode_error(done.error()));
  }
  std::lock_guard lock(mu_);
  if (stage_count_ == batch_stage_count) {
    // Nothing was staged meanwhile: the batch is all there is, and its entries
    // move to the kept blocks whole, not freed here and made again there.
    while (!staged_.empty()) keep_recent(staged_.extract(staged_.begin()));
    staged_bytes_ = 0;
    return {};
  }
  // Kept before they leave staged_, so that a reader finds them in one or the other.
  for (const auto& [cid, bytes] : batch) keep_recent(cid, bytes);
  for (const auto& [cid, bytes] : batch) {
    // A block staged again meanwhile with other bytes stays for the next commit.
    auto it = staged_.find(cid);
    if (it == staged_.end() || (it->second != bytes && *it->second != *bytes)) continue;
    staged_bytes_ -= it->second->size();
    staged_.erase(it);
  }
  return {};
}

Result<void> LodeDatabase::delete_block(const Cid& cid) {
  TAVO_TRY(commit(
      [&](lode::WriteTransaction& txn) -> lode::Result<void> {
        lode::WriteTable* objects = LODE_TRY(txn.open_table(kObjectsTable));
        LODE_TRY(objects->erase(cid.to_bytes()));
        return {};
      },
      lode::Durability::kImmediate));
  // Also when the delete's own commit stored it (staged) and kept it.
  std::lock_guard lock(mu_);
  recent_.erase(cid);
  older_.erase(cid);
  return {};
}

namespace {

// Runs `use` on the derived-data table of a fresh read transaction; false
// when the file has no such table.
template <class Use>
Result<bool> with_derived(lode::Database& db, Use use) {
  auto read = [&]() -> lode::Result<bool> {
    lode::ReadTransaction txn = LODE_TRY(db.begin_read());
    lode::Result<lode::ReadTable> table = txn.open_table(kDerivedTable);
    if (!table && table.error().kind() == lode::ErrorKind::kTableDoesNotExist) return false;
    if (!table) return std::unexpected(table.error());
    return use(*table);
  }();
  if (!read) return std::unexpected(lode_error(read.error()));
  return *read;
}

}  // namespace

Result<std::optional<Bytes>> LodeDatabase::read_derived(ByteView key) const {
  std::optional<Bytes> out;
  TAVO_TRY(with_derived(*db_, [&](const lode::ReadTable& table) -> lode::Result<bool> {
    std::optional<lode::Value> value = LODE_TRY(table.get(key));
    if (value) out.emplace(value->bytes().begin(), value->bytes().end());
    return true;
  }));
  return out;
}

Result<bool> LodeDatabase::read_derived_into(ByteView key, std::span<uint8_t> out) const {
  return with_derived(*db_, [&](const lode::ReadTable& table) { return table.get_into(key, out); });
}

Result<void> LodeDatabase::write_derived(
    std::span<const std::pair<Bytes, std::optional<Bytes>>> changes) {
  return commit(
      [&](lode::WriteTransaction& txn) -> lode::Result<void> {
        lode::WriteTable* table = LODE_TRY(txn.open_table(kDerivedTable));
        for (const auto& [key, value] : changes) {
          if (value) {
            LODE_TRY(table->put(key, *value));
          } else {
            LODE_TRY(table->erase(key));
          }
        }
        return {};
      },
      lode::Durability::kNone);
}

Result<void> LodeDatabase::compact() {
  // Staged blocks go in first. Without any, no commit: one would checkpoint a
  // nearly full journal before compaction knows how long the file was.
  bool any_staged;
  {
    std::lock_guard lock(mu_);
    any_staged = !staged_.empty();
  }
  if (any_staged) {
    if (auto staged = commit(nullptr, lode::Durability::kNone); !staged) return staged;
  }
  auto done = db_->compact();
  if (!done) return std::unexpected(lode_error(done.error()));
  return {};
}

Result<void> LodeDatabase::verify() {
  auto done = db_->verify();
  if (!done) return std::unexpected(lode_error(done.error()));
  return {};
}

Result<lode::ReadTransaction> LodeDatabase::begin_read() const {
  auto txn = db_->begin_read();
  if (!txn) return std::unexpected(lode_error(txn.error()));
  return std::move(*txn);
}

}  // namespace tavo
