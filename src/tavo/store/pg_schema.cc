#include "tavo/store/pg_schema.h"

#include <cstddef>

namespace tavo {
namespace {

// Type ids fixed by the server's catalogue.
constexpr unsigned int kText = 25;
constexpr unsigned int kBytea = 17;
constexpr unsigned int kByteaArray = 1001;

constexpr unsigned int kRepo[] = {kText};
constexpr unsigned int kRepoCid[] = {kText, kBytea};
constexpr unsigned int kRepoCids[] = {kText, kByteaArray};
constexpr unsigned int kRepoBlocks[] = {kText, kByteaArray, kByteaArray};
constexpr unsigned int kRepoUpdate[] = {kText, kByteaArray, kByteaArray, kByteaArray, kByteaArray};

// Duplicate CIDs within one call never reach these statements (the batch is
// a map), and each batch comes sorted, so two writers storing the same blocks
// take their row locks in the same order.
#define TAVO_PG_INSERT_BLOCKS                                    \
  "INSERT INTO tavo_objects (repo, cid, bytes) SELECT $1, c, b " \
  "FROM unnest($2::bytea[], $3::bytea[]) AS t(c, b) ON CONFLICT DO NOTHING"

const PgStatementText kStatements[] = {
    {"tavo_get_block", "SELECT bytes FROM tavo_objects WHERE repo = $1 AND cid = $2", 2, kRepoCid},
    {"tavo_get_blocks",
     "SELECT cid, bytes FROM tavo_objects WHERE repo = $1 AND cid = ANY($2::bytea[])", 2,
     kRepoCids},
    {"tavo_has_block", "SELECT 1 FROM tavo_objects WHERE repo = $1 AND cid = $2", 2, kRepoCid},
    {"tavo_put_blocks", TAVO_PG_INSERT_BLOCKS, 3, kRepoBlocks},
    {"tavo_delete_block", "DELETE FROM tavo_objects WHERE repo = $1 AND cid = $2", 2, kRepoCid},
    {"tavo_heads", "SELECT cid FROM tavo_op_heads WHERE repo = $1", 1, kRepo},
    // The parts of one statement see the same snapshot: the caller leaves
    // out a new head that is also an old one (it ends up absent either way).
    {"tavo_update_heads",
     "WITH blocks AS (" TAVO_PG_INSERT_BLOCKS
     "), added AS (INSERT INTO tavo_op_heads (repo, cid) SELECT $1, h "
     "FROM unnest($4::bytea[]) AS n(h) ON CONFLICT DO NOTHING) "
     "DELETE FROM tavo_op_heads WHERE repo = $1 AND cid = ANY($5::bytea[])",
     5, kRepoUpdate},
    // The first key is ours ("tavo" in ASCII), the second the name's hash;
    // names that share a hash merely wait for each other.
    {"tavo_lock_repo", "SELECT pg_advisory_lock(1952544367, hashtext($1))", 1, kRepo},
    {"tavo_unlock_repo", "SELECT pg_advisory_unlock(1952544367, hashtext($1))", 1, kRepo},
};
static_assert(sizeof kStatements / sizeof kStatements[0] ==
              static_cast<size_t>(PgStatement::kCount));

#undef TAVO_PG_INSERT_BLOCKS

}  // namespace

const char kPgTablesExist[] =
    "SELECT to_regclass('tavo_objects') IS NOT NULL AND to_regclass('tavo_op_heads') IS NOT NULL";

// The advisory lock (second key 0) keeps two first opens from racing in the
// catalogue, where CREATE TABLE IF NOT EXISTS alone can fail.
const char kPgCreateTables[] =
    "BEGIN;"
    "SELECT pg_advisory_xact_lock(1952544367, 0);"
    "CREATE TABLE IF NOT EXISTS tavo_objects ("
    "  repo text NOT NULL, cid bytea NOT NULL, bytes bytea NOT NULL,"
    "  PRIMARY KEY (repo, cid));"
    "CREATE TABLE IF NOT EXISTS tavo_op_heads ("
    "  repo text NOT NULL, cid bytea NOT NULL,"
    "  PRIMARY KEY (repo, cid));"
    "COMMIT";

const char kPgBeginUnsynced[] = "BEGIN; SET LOCAL synchronous_commit = off";

const PgStatementText& pg_statement(PgStatement statement) {
  return kStatements[static_cast<size_t>(statement)];
}

}  // namespace tavo
