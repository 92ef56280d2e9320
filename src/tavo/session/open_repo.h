// Opening a repository: a fresh one in memory, the one in a repository file,
// or one in a PostgreSQL database.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "tavo/repo/readonly_repo.h"

namespace tavo {

Result<ReadonlyRepo> init_memory_repo();

struct OpenError {
  Error error;
  // The file (or database) opened and holds a repository, which failed to
  // load (as opposed to the file itself failing: its folder, the storage
  // engine, another process holding it, the server, or initialising a new
  // repository).
  bool loading_existing = false;
  // Opening an existing repository only, the file was missing.
  bool missing = false;
};

// How to open a repository file; the defaults create what is missing.
struct OpenOptions {
  // False: open an existing repository only. A missing file fails (`missing`),
  // nothing is created, and a file holding no repository yet is left as it
  // is and fails with "repository not initialized (op-heads store is empty)".
  bool create = true;
  // How long to wait for a file that another open repository holds.
  std::chrono::milliseconds lock_timeout{0};
  // Check every block read from the file (or the server) against its CID.
  bool verify_reads = true;
};

// Opens the repository file at `path`, creating the file and its parent
// folders when missing, and initialises a repository when the file holds
// none yet. A repository that fails to open for any other reason is never
// initialised over. A `path` of the form postgresql://user@host/db?repo=NAME
// (or postgres://...) opens repository NAME in that database instead,
// creating its tables when missing; of several processes that open a new
// repository at once, one initialises it.
std::expected<ReadonlyRepo, OpenError> open_repository(const std::string& path,
                                                       const OpenOptions& options);

}  // namespace tavo
