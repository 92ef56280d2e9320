// Table definitions: what callers ask for, and the stored record in a table directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lode/bytes.h"
#include "lode/error.h"
#include "lode/format.h"
#include "lode/page.h"

namespace lode {

// Keys are always byte strings; values are byte strings or empty.
enum class ValueType { kBytes, kUnit };

struct TableDefinition {
  std::string name;
  ValueType value_type = ValueType::kBytes;
};

// Stored table kinds (part of the format).
inline constexpr uint8_t kOrdinaryTable = 3;
inline constexpr uint8_t kMultimapTable = 4;

// A table directory value.
struct StoredTable {
  uint8_t kind = kOrdinaryTable;
  uint64_t length = 0;  // entries in the table
  std::optional<TreeHeader> root;
  Widths widths;
  uint32_t key_alignment = 1;
  uint32_t value_alignment = 1;
  std::string key_type;    // classification byte + UTF-8 name
  std::string value_type;  // same form

  bool operator==(const StoredTable&) const = default;
};

StoredTable new_stored_table(ValueType value_type);
std::vector<uint8_t> encode_stored_table(const StoredTable& t);
Result<StoredTable> decode_stored_table(Bytes bytes);
// "Table<K, V>" with the stored type names.
std::string table_type_text(const StoredTable& t);
// Unit when values have fixed width 0, else bytes.
ValueType value_type_of(const StoredTable& t);
// Fails with the engine's text when `stored` cannot be used as `def`.
Result<void> check_definition(const StoredTable& stored, const TableDefinition& def);

}  // namespace lode
