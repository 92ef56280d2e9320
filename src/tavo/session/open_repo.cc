/*
 * Turns a path or URL into a loaded repository in two steps: a backend opener supplies a block
 * store and an op-heads store, then one shared routine loads the repository from them, or
 * initialises it when they are empty and creation is allowed. PostgreSQL URLs and file paths
 * differ only in the first step and in what guards creation. In-memory repositories skip the load,
 * since new stores are always empty.
 */
#include "tavo/session/open_repo.h"

#include <filesystem>
#include <memory>
#include <system_error>

#include "tavo/store/lode_open.h"
#include "tavo/store/memory_stores.h"
#ifdef TAVO_WITH_POSTGRES
#include "tavo/store/pg_open.h"
#endif
#include "tavo/store/pg_url.h"

namespace tavo {
namespace {

// The repository in the stores, initialised first when they hold none and
// `create` allows it.
std::expected<ReadonlyRepo, OpenError> open_stores(std::shared_ptr<Blockstore> blocks,
                                                   std::shared_ptr<OpHeadsStore> op_heads,
                                                   bool create) {
  // Both pointers are copied here, not moved, because init below still needs the stores when they
  // turn out empty.
  Result<ReadonlyRepo> opened = ReadonlyRepo::open(blocks, op_heads);
  if (opened) return std::move(*opened);
  if (!opened.error().is(RepoErrorKind::kNotInitialized) || !create) {
    // The flag is also true for stores that hold no repository when `create` is false, matching
    // the empty-file case in open_repository.
    return std::unexpected(OpenError{std::move(opened).error(), true});
  }
  Result<ReadonlyRepo> made = ReadonlyRepo::init(std::move(blocks), std::move(op_heads));
  if (!made) return std::unexpected(OpenError{std::move(made).error()});
  return std::move(*made);
}

std::expected<ReadonlyRepo, OpenError> open_pg_repository(const std::string& url,
                                                          const OpenOptions& options) {
#ifdef TAVO_WITH_POSTGRES
  Result<PgStores> stores = open_pg_stores(url, options.verify_reads);
  if (!stores) return std::unexpected(OpenError{std::move(stores).error()});
  if (!options.create) {
    return open_stores(std::move(stores->blocks), std::move(stores->op_heads), false);
  }
  // Other processes may find the same new repository empty at the same time:
  // the lock lets only the first initialise it.
  Result<PgRepoLock> lock = stores->database->lock_repository();
  if (!lock) return std::unexpected(OpenError{std::move(lock).error()});
  // `lock` stays in scope until open_stores returns, so the look for a repository and its
  // initialisation both happen under it.
  return open_stores(std::move(stores->blocks), std::move(stores->op_heads), true);
#else
  (void)url;
  (void)options;
  return std::unexpected(OpenError{Error::io("postgres: this build has no PostgreSQL support")});
#endif
}

}  // namespace

Result<ReadonlyRepo> init_memory_repo() {
  return ReadonlyRepo::init(std::make_shared<MemoryBlockstore>(),
                            std::make_shared<MemoryOpHeadsStore>());
}

std::expected<ReadonlyRepo, OpenError> open_repository(const std::string& path,
                                                       const OpenOptions& options) {
  if (is_pg_url(path)) return open_pg_repository(path, options);
  if (!options.create) {
    std::error_code ec;
    // The size query doubles as the existence check and creates nothing. Only a nonexistent path
    // sets `missing`; a denied permission, for example, reports just the error.
    uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) {
      bool missing = ec == std::errc::no_such_file_or_directory;
      return std::unexpected(OpenError{Error::io(ec.message()), false, missing});
    }
    // An empty file would become a new database: leave it alone.
    if (size == 0) return std::unexpected(OpenError{Error::not_initialized(), true});
  }
  Result<LodeStores> stores =
      open_file(path, {options.create, options.lock_timeout, options.verify_reads});
  if (!stores) return std::unexpected(OpenError{std::move(stores).error()});
  return open_stores(std::move(stores->blocks), std::move(stores->op_heads), options.create);
}

}  // namespace tavo
