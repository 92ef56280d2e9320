// Opening a repository: a fresh one in memory, or the one in a repository
// file.
#pragma once

#include <expected>
#include <string>

#include "tavo/repo/readonly_repo.h"

namespace tavo {

Result<ReadonlyRepo> init_memory_repo();

struct OpenError {
  Error error;
  // The file opened and holds a repository, which failed to load (as opposed
  // to the file itself failing: its folder, the storage engine, another
  // process holding it, or initialising a new repository).
  bool loading_existing = false;
};

// How to open a repository file; the defaults create what is missing.
struct OpenOptions {
  // Check every block read from the file against its CID.
  bool verify_reads = true;
};

// Opens the repository file at `path`, creating the file and its parent
// folders when missing, and initialises a repository when the file holds
// none yet. A repository that fails to open for any other reason is never
// initialised over.
std::expected<ReadonlyRepo, OpenError> open_repository(const std::string& path,
                                                       const OpenOptions& options);

}  // namespace tavo
