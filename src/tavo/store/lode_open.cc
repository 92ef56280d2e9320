#include "tavo/store/lode_open.h"

#include <filesystem>
#include <system_error>
#include <thread>

#include "tavo/base/stderr_line.h"
#include "tavo/base/strings.h"

namespace tavo {

Result<LodeStores> open_or_init(const std::string& path) {
  return open_file(path, LodeOpenOptions{});
}

Result<LodeStores> open_file(const std::string& path, const LodeOpenOptions& options) {
  if (options.create) {
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) return std::unexpected(Error::io("create parent dir: " + ec.message()));
    }
  }
  // The lock is taken without blocking, so waiting for it means retrying,
  // with pauses that grow up to a twentieth of a second.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + options.lock_timeout;
  std::chrono::milliseconds pause{1};
  // Reads of tree chunks go through the repository's decoded-chunk cache
  // first: a smaller page cache than the engine's default keeps the process
  // small, and what it misses the file system's cache still holds.
  lode::Options engine;
  engine.cache_bytes = size_t{32} << 20;
  // A large commit goes into the engine in parts (LodeDatabase::commit) over
  // disjoint key ranges, so pages one part wrote are seldom replaced by the
  // next: writing them out after each part costs little and keeps the pages
  // of one part, not of several, in memory.
  engine.unwritten_limit = size_t{16} << 20;
  for (;;) {
    // Mapped, the large values of kept indexes are used where they lie in the
    // file's cache instead of being copied; every other value is copied out
    // at once (LodeDatabase).
    auto db = [&]() -> lode::Result<std::shared_ptr<lode::Database>> {
      std::unique_ptr<lode::File> file = LODE_TRY(lode::open_locked_file(path, true));
      return lode::Database::open(std::move(file), engine);
    }();
    if (db) {
      if ((*db)->fell_back()) {
        write_stderr_line(cat("[tavo] ", path,
                              ": the newest commit in the file was damaged; opened at the one "
                              "before it"));
      }
      return open_stores(std::move(*db), options.verify_reads);
    }
    if (db.error().kind() != lode::ErrorKind::kAlreadyOpen || Clock::now() >= deadline) {
      return std::unexpected(lode_error(db.error()));
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - Clock::now()));
    pause = std::min(pause * 2, std::chrono::milliseconds{50});
  }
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
