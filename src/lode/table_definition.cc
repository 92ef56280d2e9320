/*
 * Converts table definitions to and from the record kept in a table directory, and decides whether
 * a stored table can be opened as the one a caller asks for. A record is a 64-byte fixed part
 * followed by the key and value type names. The compatibility check builds the definition a new
 * table would get and compares the stored one with it, so both paths share one source of expected
 * types and widths.
 */
#include "lode/table_definition.h"

#include <cstring>

namespace lode {

namespace {

// Type names carry a leading classification byte: 1 for built-in types.
constexpr char kBuiltinType = 1;
const std::string kBytesType = std::string(1, kBuiltinType) + "&[u8]";
const std::string kUnitType = std::string(1, kBuiltinType) + "()";

// The last fixed field, the key type's length, occupies bytes 60 to 63, so the names start at 64.
constexpr size_t kFixedPart = 64;

std::string display_name(const std::string& type) {
  // The empty case is kept apart because `substr(1)` throws on an empty string.
  return type.empty() ? type : type.substr(1);
}

std::string width_text(std::optional<uint32_t> w) {
  return w ? std::to_string(*w) : std::string("variable");
}

}  // namespace

StoredTable new_stored_table(ValueType value_type) {
  StoredTable t;
  t.key_type = kBytesType;
  if (value_type == ValueType::kUnit) {
    // Width 0 is a fixed width; byte values leave the width unset, which means variable.
    t.widths.value = 0;
    t.value_type = kUnitType;
  } else {
    t.value_type = kBytesType;
  }
  return t;
}

std::vector<uint8_t> encode_stored_table(const StoredTable& t) {
  // Zero-filled, so a table without a root keeps bytes 9 to 41 at zero. A new unit table takes 64
  // + 6 + 3 = 73 bytes: the key type sits at 64 to 69 and the value type at 70 to 72.
  std::vector<uint8_t> out(kFixedPart + t.key_type.size() + t.value_type.size(), 0);
  uint8_t* p = out.data();
  p[0] = t.kind;
  store_u64(p + 1, t.length);
  if (t.root) {
    p[9] = 1;
    store_u64(p + 10, t.root->root);
    store_checksum(p + 18, t.root->checksum);
    store_u64(p + 34, t.root->length);
  }
  // The flag tells a fixed width of 0 from a variable width, since both store 0 in the number that
  // follows. Bytes 47 to 51 do the same for values.
  p[42] = t.widths.key ? 1 : 0;
  store_u32(p + 43, t.widths.key.value_or(0));
  p[47] = t.widths.value ? 1 : 0;
  store_u32(p + 48, t.widths.value.value_or(0));
  store_u32(p + 52, t.key_alignment);
  store_u32(p + 56, t.value_alignment);
  store_u32(p + 60, static_cast<uint32_t>(t.key_type.size()));
  std::memcpy(p + kFixedPart, t.key_type.data(), t.key_type.size());
  std::memcpy(p + kFixedPart + t.key_type.size(), t.value_type.data(), t.value_type.size());
  return out;
}

Result<StoredTable> decode_stored_table(Bytes b) {
  if (b.size() < kFixedPart) return fail(Error::corrupted("table definition too short"));
  const uint8_t* p = b.data();
  StoredTable t;
  t.kind = p[0];
  if (t.kind != kOrdinaryTable && t.kind != kMultimapTable) {
    return fail(Error::corrupted("unsupported table kind " + std::to_string(t.kind)));
  }
  t.length = load_u64(p + 1);
  // Flags other than 0 or 1 are refused, not read as true.
  if (p[9] > 1 || p[42] > 1 || p[47] > 1) return fail(Error::corrupted("invalid table definition"));
  if (p[9]) t.root = TreeHeader{load_u64(p + 10), load_checksum(p + 18), load_u64(p + 34)};
  if (p[42]) t.widths.key = load_u32(p + 43);
  if (p[47]) t.widths.value = load_u32(p + 48);
  t.key_alignment = load_u32(p + 52);
  t.value_alignment = load_u32(p + 56);
  uint64_t name_len = load_u32(p + 60);
  // The size check at the top keeps this subtraction from wrapping. A length equal to the
  // remainder passes and leaves the value type empty.
  if (name_len > b.size() - kFixedPart) return fail(Error::corrupted("invalid table definition"));
  t.key_type = to_string(b.subspan(kFixedPart, name_len));
  // The value type has no stored length: it is whatever follows the key type.
  t.value_type = to_string(b.subspan(kFixedPart + name_len));
  return t;
}

std::string table_type_text(const StoredTable& t) {
  return "Table<" + display_name(t.key_type) + ", " + display_name(t.value_type) + ">";
}

ValueType value_type_of(const StoredTable& t) {
  // An unset width does not equal an optional holding 0, so variable-width values count as bytes.
  // The type name is not consulted.
  return t.widths.value == std::optional<uint32_t>(0) ? ValueType::kUnit : ValueType::kBytes;
}

Result<void> check_definition(const StoredTable& stored, const TableDefinition& def) {
  if (stored.kind == kMultimapTable) {
    return fail(Error(ErrorKind::kTableTypeMismatch, def.name + " is a multimap table"));
  }
  StoredTable want = new_stored_table(def.value_type);
  // Names are compared first, so the width and alignment errors below arise only for types whose
  // names agree.
  if (stored.key_type != want.key_type || stored.value_type != want.value_type) {
    return fail(
        Error(ErrorKind::kTableTypeMismatch, def.name + " is of type " + table_type_text(stored)));
  }
  if (stored.widths.key != want.widths.key || stored.key_alignment != want.key_alignment) {
    return fail(
        Error(ErrorKind::kDefinitionMismatch,
              "Current definition of " + display_name(want.key_type) +
                  " does not match stored definition (width=" + width_text(stored.widths.key) +
                  ", alignment=" + std::to_string(stored.key_alignment) + ")"));
  }
  if (stored.widths.value != want.widths.value || stored.value_alignment != want.value_alignment) {
    return fail(
        Error(ErrorKind::kDefinitionMismatch,
              "Current definition of " + display_name(want.value_type) +
                  " does not match stored definition (width=" + width_text(stored.widths.value) +
                  ", alignment=" + std::to_string(stored.value_alignment) + ")"));
  }
  return {};
}

}  // namespace lode
