// Opening a repository in a PostgreSQL database: the two stores over one
// shared PgDatabase.
#pragma once

#include <memory>
#include <string_view>

#include "tavo/store/pg_blockstore.h"
#include "tavo/store/pg_op_heads.h"

namespace tavo {

struct PgStores {
  std::shared_ptr<PgDatabase> database;
  std::shared_ptr<PgBlockstore> blocks;
  std::shared_ptr<PgOpHeadsStore> op_heads;
};

// Connects to the server `url` names (postgresql://user@host/db?repo=NAME;
// every other parameter is libpq's) and creates the tables when missing.
// Failures are "postgres: " + the reason, without the URL's password.
// `verify_reads`: see PgDatabase.
Result<PgStores> open_pg_stores(std::string_view url, bool verify_reads = true);

}  // namespace tavo
