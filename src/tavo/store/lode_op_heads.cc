/*
 * Keeps the current heads as the keys of one table. Reading sorts a single transaction's snapshot;
 * updating runs inside the database's commit, after the staged blocks are inserted.
 */
#include "tavo/store/lode_op_heads.h"

#include <algorithm>
#include <optional>

namespace tavo {

Result<std::vector<Cid>> LodeOpHeadsStore::heads() const {
  lode::ReadTransaction txn = TAVO_TRY(db_->begin_read());
  auto table = txn.open_table(kOpHeadsTable);
  // Unlike the derived-data table, a missing table is an error here, not an empty set.
  if (!table) return std::unexpected(lode_error(table.error()));
  std::vector<Cid> out;
  // Carries a parse failure out of the callback, which can only stop the scan.
  std::optional<Error> bad;
  auto visited = table->for_each([&](lode::Bytes key, lode::Bytes) {
    Result<Cid> cid = Cid::from_bytes(key);
    if (!cid) {
      bad = Error::io("parse op-head key: " + cid.error().inner_message());
      return false;
    }
    out.push_back(*cid);
    return true;
  });
  if (!visited) return std::unexpected(lode_error(visited.error()));
  if (bad) return std::unexpected(std::move(*bad));
  // Key order is bytewise, which is CID order only for CIDs of one shape.
  std::sort(out.begin(), out.end());
  return out;
}

Result<void> LodeOpHeadsStore::update(const Cid& new_head, std::span<const Cid> old_heads) {
  return db_->commit(
      [&](lode::WriteTransaction& txn) -> lode::Result<void> {
        lode::WriteTable* table = LODE_TRY(txn.open_table(kOpHeadsTable));
        // Put before erase: a new_head also listed in old_heads ends up removed.
        LODE_TRY(table->put(new_head.to_bytes()));
        for (const Cid& old : old_heads) LODE_TRY(table->erase(old.to_bytes()));
        return {};
      },
      lode::Durability::kImmediate);
}

}  // namespace tavo
