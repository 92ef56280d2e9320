/*
 * Decodes a whole file image into a map of tables. read_all_tables() takes the geometry from the
 * header, picks a commit slot and walks the directory tree it points to; each directory value is a
 * table definition whose root, if present, leads to a second walk for the entries. Reader needs
 * its geometry set before page() can turn page numbers into offsets.
 */
#include "format_reader.h"

#include <xxhash.h>

#include <cstring>
#include <optional>
#include <stdexcept>

namespace lode_test {
namespace {

uint64_t u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint32_t u32(const uint8_t* p) {
  // The top byte is widened first, since shifting it by 24 as an int could reach the sign bit.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24);
}
uint16_t u16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("format reader: " + what);
}

bool checksum_matches(const uint8_t* data, size_t len, const uint8_t* stored) {
  XXH128_hash_t h = XXH3_128bits(data, len);
  return u64(stored) == h.low64 && u64(stored + 8) == h.high64;
}

struct Reader {
  const std::vector<uint8_t>& file;
  uint64_t page_size = 0, region_header_pages = 0, region_data_pages = 0;

  const uint8_t* page(uint64_t number, uint64_t* length) const {
    // The index counts pages of this order's own length: with 4096-byte pages and no region
    // headers, order 2 and index 3 in region 0 give offset 4096 + 3 * 16384 = 53248.
    uint64_t index = number & 0xFFFFF;
    uint64_t region = (number >> 20) & 0xFFFFF;
    uint64_t order = number >> 59;
    *length = page_size << order;
    uint64_t region_bytes = (region_header_pages + region_data_pages) * page_size;
    uint64_t offset =
        page_size + region * region_bytes + region_header_pages * page_size + index * *length;
    require(offset + *length <= file.size(), "page past the end of the file");
    return file.data() + offset;
  }

  // Entries of the tree at `root` in order; widths of 0xFFFFFFFF mean variable.
  void walk(uint64_t root, const uint8_t* expected_checksum, std::optional<uint32_t> kw,
            std::optional<uint32_t> vw,
            std::vector<std::pair<std::string, std::string>>& out) const {
    uint64_t len;
    const uint8_t* p = page(root, &len);
    if (p[0] == 1) {
      uint32_t n = u16(p + 2);
      require(n >= 1, "empty leaf");
      // Only variable widths have a table of end offsets, counted from the page start. Three
      // variable keys with fixed-width values have key ends at 4, 8 and 12 and the first key at
      // 16.
      size_t key_ends = 4, value_ends = 4 + (kw ? 0 : 4 * n);
      size_t pos = 4 + (kw ? 0 : 4 * n) + (vw ? 0 : 4 * n);
      std::vector<std::string> keys;
      for (uint32_t i = 0; i < n; ++i) {
        size_t end = kw ? pos + *kw : u32(p + key_ends + 4 * i);
        require(end >= pos && end <= len, "key outside the page");
        keys.emplace_back(reinterpret_cast<const char*>(p + pos), end - pos);
        pos = end;
      }
      for (uint32_t i = 0; i < n; ++i) {
        size_t end = vw ? pos + *vw : u32(p + value_ends + 4 * i);
        require(end >= pos && end <= len, "value outside the page");
        out.emplace_back(keys[i], std::string(reinterpret_cast<const char*>(p + pos), end - pos));
        pos = end;
      }
      // The checksum stops at the end of the last value, so the leaf has to be parsed before it
      // can be checked.
      require(checksum_matches(p, pos, expected_checksum), "leaf checksum");
      return;
    }
    require(p[0] == 2, "unknown page type");
    uint32_t k = u16(p + 2);
    require(k >= 1, "branch without keys");
    // After 8 bytes come k + 1 checksums, k + 1 child page numbers and, for variable keys, k end
    // offsets; with k = 2 the keys start at 88. Only the last key's end matters, as the limit of
    // the checksum.
    size_t pos = 8 + 24 * (k + 1) + (kw ? 0 : 4 * k);
    for (uint32_t i = 0; i < k; ++i) pos = kw ? pos + *kw : u32(p + 8 + 24 * (k + 1) + 4 * i);
    require(pos <= len, "branch keys outside the page");
    require(checksum_matches(p, pos, expected_checksum), "branch checksum");
    for (uint32_t i = 0; i <= k; ++i) {
      walk(u64(p + 8 + 16 * (k + 1) + 8 * i), p + 8 + 16 * i, kw, vw, out);
    }
  }
};

}  // namespace

std::map<std::string, ReadTableResult> read_all_tables(const std::vector<uint8_t>& file) {
  static const uint8_t magic[9] = {'l', 'o', 'd', 'e', 0x1A, 0x0A, 0xA9, 0x0D, 0x0A};
  require(file.size() >= 320 && std::memcmp(file.data(), magic, 9) == 0, "magic");
  Reader r{file};
  r.page_size = u32(&file[12]);
  r.region_header_pages = u32(&file[16]);
  r.region_data_pages = u32(&file[20]);
  uint8_t state = file[9];
  auto slot = [&](int i) { return file.data() + (i == 0 ? 64 : 192); };
  auto valid = [&](int i) {
    require(slot(i)[0] == 3, "slot version");
    return checksum_matches(slot(i), 112, slot(i) + 112);
  };
  int primary = state & 1;
  int use = primary;
  // Without this bit an invalid primary gives way to the other slot, and so does one with a lower
  // transaction number; equal numbers keep the primary.
  if (!(state & 4)) {
    bool p = valid(primary), s = valid(1 - primary);
    require(p || s, "both slots invalid");
    if (!p || (s && u64(slot(1 - primary) + 104) > u64(slot(primary) + 104))) use = 1 - primary;
  }
  const uint8_t* chosen = slot(use);
  std::map<std::string, ReadTableResult> tables;
  if (!chosen[1]) return tables;
  std::vector<std::pair<std::string, std::string>> directory;
  r.walk(u64(chosen + 8), chosen + 16, std::nullopt, std::nullopt, directory);
  for (const auto& [name, def] : directory) {
    const auto* d = reinterpret_cast<const uint8_t*>(def.data());
    require(def.size() >= 64, "short table definition");
    ReadTableResult t;
    t.kind = d[0];
    uint32_t name_len = u32(d + 60);
    // The length includes the classification byte. With 6, the key type is bytes 65 to 69, byte 70
    // classifies the value type and its name starts at 71.
    require(name_len >= 1 && 64 + name_len < def.size(), "type names");
    t.key_type = def.substr(65, name_len - 1);
    t.value_type = def.substr(64 + name_len + 1);
    std::optional<uint32_t> kw, vw;
    if (d[42]) kw = u32(d + 43);
    if (d[47]) vw = u32(d + 48);
    if (d[9]) {
      std::vector<std::pair<std::string, std::string>> entries;
      r.walk(u64(d + 10), d + 18, kw, vw, entries);
      // Checked before the map is filled, because the map would sort the entries and drop
      // duplicates.
      for (size_t i = 1; i < entries.size(); ++i)
        require(entries[i - 1].first < entries[i].first, "key order");
      t.entries.insert(entries.begin(), entries.end());
    }
    tables[name] = std::move(t);
  }
  return tables;
}

}  // namespace lode_test
