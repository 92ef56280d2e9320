#include "tavo/store/lode_open.h"

#include <filesystem>
#include <system_error>

#include "tavo/base/stderr_line.h"
#include "tavo/base/strings.h"

namespace tavo {

Result<LodeStores> open_or_init(const std::string& path, bool verify_reads) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(Error::io("create parent dir: " + ec.message()));
  }
  // Reads of tree chunks go through the repository's decoded-chunk cache
  // first: a smaller page cache than the engine's default keeps the process
  // small, and what it misses the file system's cache still holds.
  lode::Options options;
  options.cache_bytes = size_t{32} << 20;
  auto db = lode::Database::open(path, options);
  if (!db) return std::unexpected(lode_error(db.error()));
  if ((*db)->fell_back()) {
    write_stderr_line(cat("[tavo] ", path,
                          ": the newest commit in the file was damaged; opened at the one before "
                          "it"));
  }
  return open_stores(std::move(*db), verify_reads);
}

Result<LodeStores> open_stores(std::shared_ptr<lode::Database> db, bool verify_reads) {
  auto shared = std::make_shared<LodeDatabase>(std::move(db), verify_reads);
  // Changes nothing on a file that has both tables.
  TAVO_TRY(shared->commit(
      [](lode::WriteTransaction& txn) -> lode::Result<void> {
        LODE_TRY(txn.open_table(kObjectsTable));
        LODE_TRY(txn.open_table(kOpHeadsTable));
        return {};
      },
      lode::Durability::kImmediate));
  return LodeStores{std::make_shared<LodeBlockstore>(shared),
                    std::make_shared<LodeOpHeadsStore>(shared)};
}

}  // namespace tavo
