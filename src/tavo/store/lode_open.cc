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
  auto db = lode::Database::open(path);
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
