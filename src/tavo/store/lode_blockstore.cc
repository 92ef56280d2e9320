/*
 * Adapts one shared LodeDatabase to the block and derived-data interfaces: a put stages its block,
 * while a delete commits before it returns.
 */
#include "tavo/store/lode_blockstore.h"

#include <optional>

namespace tavo {

Result<void> LodeBlockstore::put_unverified(const Cid& cid, Bytes bytes) {
  return db_->stage_block(cid, std::make_shared<const Bytes>(std::move(bytes)));
}

Result<void> LodeBlockstore::delete_block(const Cid& cid) {
  return db_->delete_block(cid);
}

Result<DerivedData::View> LodeBlockstore::view_derived(std::span<const Bytes> keys) const {
  struct Held {
    std::optional<lode::ReadTable> table;
    std::vector<lode::Value> values;
  };
  auto held = std::make_shared<Held>();
  View view;
  view.values.resize(keys.size());
  lode::ReadTransaction txn = TAVO_TRY(db_->begin_read());
  lode::Result<lode::ReadTable> table = txn.open_table(kDerivedTable);
  // Without the table, every value is absent and the view has no owner.
  if (!table && table.error().kind() == lode::ErrorKind::kTableDoesNotExist) return view;
  if (!table) return std::unexpected(lode_error(table.error()));
  held->table.emplace(std::move(*table));
  for (size_t i = 0; i < keys.size(); ++i) {
    lode::Result<std::optional<lode::Value>> value = held->table->get(keys[i]);
    if (!value) return std::unexpected(lode_error(value.error()));
    if (!*value) continue;
    // The span must outlive the move below and the vector's growth, so this relies on a moved
    // lode::Value keeping its bytes in place.
    view.values[i] = ByteView((*value)->bytes().data(), (*value)->size());
    held->values.push_back(std::move(**value));
  }
  view.owner = std::move(held);
  return view;
}

size_t LodeBlockstore::large_value_offset(size_t key_size) const {
  // A one-entry leaf with an empty value ends where a real value would begin.
  return lode::leaf_size(1, key_size, 0, lode::new_stored_table(lode::ValueType::kBytes).widths);
}

}  // namespace tavo
