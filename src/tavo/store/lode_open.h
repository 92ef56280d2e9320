// Opening a repository file: the two stores over one engine database.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "lode/database.h"
#include "tavo/store/lode_blockstore.h"
#include "tavo/store/lode_op_heads.h"

namespace tavo {

struct LodeStores {
  std::shared_ptr<LodeBlockstore> blocks;
  std::shared_ptr<LodeOpHeadsStore> op_heads;
};

// Creates the missing parent directories of `path` ("create parent dir: " +
// the system's reason on failure), opens the database there, creating it when
// the file is missing or empty, and then opens the stores over it. Engine
// failures, a file held by another open database among them, are "lode: " +
// the engine's text. The file stays open and locked until the last holder of
// either store is gone. A file whose newest commit was damaged opens at the
// one before it, which is said once on standard error.
Result<LodeStores> open_or_init(const std::string& path);

// How open_file opens a repository file.
struct LodeOpenOptions {
  // Create the parent folders when missing.
  bool create = true;
  // How long to wait, retrying, while another open database holds the file.
  std::chrono::milliseconds lock_timeout{0};
  // See LodeDatabase.
  bool verify_reads = true;
};

// open_or_init with options.
Result<LodeStores> open_file(const std::string& path, const LodeOpenOptions& options);

// The stores over an open database; creates both tables when missing, so that
// read transactions always find them.
Result<LodeStores> open_stores(std::shared_ptr<lode::Database> db, bool verify_reads = true);

}  // namespace tavo
