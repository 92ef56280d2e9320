#include "tavo/session/open_repo.h"

#include <memory>

#include "tavo/store/lode_open.h"
#include "tavo/store/memory_stores.h"

namespace tavo {

Result<ReadonlyRepo> init_memory_repo() {
  return ReadonlyRepo::init(std::make_shared<MemoryBlockstore>(),
                            std::make_shared<MemoryOpHeadsStore>());
}

std::expected<ReadonlyRepo, OpenError> open_repository(const std::string& path,
                                                       const OpenOptions& options) {
  Result<LodeStores> stores = open_or_init(path, options.verify_reads);
  if (!stores) return std::unexpected(OpenError{std::move(stores).error()});
  Result<ReadonlyRepo> opened = ReadonlyRepo::open(stores->blocks, stores->op_heads);
  if (opened) return std::move(*opened);
  if (!opened.error().is(RepoErrorKind::kNotInitialized)) {
    return std::unexpected(OpenError{std::move(opened).error(), true});
  }
  Result<ReadonlyRepo> made =
      ReadonlyRepo::init(std::move(stores->blocks), std::move(stores->op_heads));
  if (!made) return std::unexpected(OpenError{std::move(made).error()});
  return std::move(*made);
}

}  // namespace tavo
