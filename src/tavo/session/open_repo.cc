#include "tavo/session/open_repo.h"

#include <filesystem>
#include <memory>
#include <system_error>

#include "tavo/store/lode_open.h"
#include "tavo/store/memory_stores.h"

namespace tavo {

Result<ReadonlyRepo> init_memory_repo() {
  return ReadonlyRepo::init(std::make_shared<MemoryBlockstore>(),
                            std::make_shared<MemoryOpHeadsStore>());
}

std::expected<ReadonlyRepo, OpenError> open_repository(const std::string& path,
                                                       const OpenOptions& options) {
  if (!options.create) {
    std::error_code ec;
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
  Result<ReadonlyRepo> opened = ReadonlyRepo::open(stores->blocks, stores->op_heads);
  if (opened) return std::move(*opened);
  if (!opened.error().is(RepoErrorKind::kNotInitialized) || !options.create) {
    return std::unexpected(OpenError{std::move(opened).error(), true});
  }
  Result<ReadonlyRepo> made =
      ReadonlyRepo::init(std::move(stores->blocks), std::move(stores->op_heads));
  if (!made) return std::unexpected(OpenError{std::move(made).error()});
  return std::move(*made);
}

}  // namespace tavo
