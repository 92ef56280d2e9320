// Helpers shared by the storage engine tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "lode/database.h"

namespace lode_test {

using State = std::map<std::string, std::map<std::string, std::string>>;

// The long randomized tests do less under the sanitizers, which run them many
// times slower; their coverage per case stays the same.
#ifdef __SANITIZE_ADDRESS__
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

inline const lode::TableDefinition kObjects{"tavo_objects", lode::ValueType::kBytes};
inline const lode::TableDefinition kHeads{"tavo_op_heads", lode::ValueType::kUnit};

// Small pages and regions: deep trees, large-page orders and several regions
// appear after a few hundred entries.
inline lode::Options small_pages() {
  lode::Options o;
  o.page_size = 512;
  o.region_size = 64 << 10;
  return o;
}

// Unwraps a Result in a test, failing it with the engine's message otherwise.
template <typename T>
T must(lode::Result<T> r) {
  if (!r) throw std::runtime_error("unexpected lode error: " + r.error().message());
  return std::move(*r);
}
inline void must(lode::Result<void> r) {
  if (!r) throw std::runtime_error("unexpected lode error: " + r.error().message());
}

// Every table with every entry, as one read transaction sees them.
inline lode::Result<State> read_state(lode::Database& db) {
  State out;
  auto rtx = LODE_TRY(db.begin_read());
  for (const auto& def : LODE_TRY(rtx.list_tables())) {
    auto& table = out[def.name];
    auto t = LODE_TRY(rtx.open_table(def));
    LODE_TRY(t.for_each([&](lode::Bytes k, lode::Bytes v) {
      table.emplace(lode::to_string(k), lode::to_string(v));
      return true;
    }));
  }
  return out;
}

// A fresh directory under the system temp dir, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lode-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace lode_test
