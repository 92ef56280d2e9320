// The SQL of the PostgreSQL-backed stores: the two tables every repository of
// a database shares, and the statements run on them.
#pragma once

#include <cstdint>

namespace tavo {

// The stored tables (part of the stored format), keyed by repository name:
// tavo_objects (repo, CID binary form) -> block bytes, and tavo_op_heads
// (repo, CID binary form of a current head).

// True (one row, "t") when both tables exist in the connection's search path.
extern const char kPgTablesExist[];
// Creates whichever table is missing, in one transaction that waits for any
// other process doing the same.
extern const char kPgCreateTables[];
// Starts a transaction whose commit does not wait for the log to reach the
// disk; a later ordinary commit on the server flushes the log past it.
extern const char kPgBeginUnsynced[];

// The prepared statements. Every repository name is a parameter, never part
// of the text.
enum class PgStatement : uint8_t {
  kGetBlock,     // (repo, cid) -> bytes
  kGetBlocks,    // (repo, cids[]) -> (cid, bytes) per stored one
  kHasBlock,     // (repo, cid) -> a row when present
  kPutBlocks,    // (repo, cids[], blocks[]); a CID already stored keeps its bytes
  kDeleteBlock,  // (repo, cid)
  kHeads,        // (repo) -> cid per head
  // (repo, cids[], blocks[], new heads[], old heads[]): the blocks, then the
  // new heads added and the old ones removed, in one statement and so in one
  // transaction.
  kUpdateHeads,
  kLockRepo,    // (repo): waits for the repository's advisory lock
  kUnlockRepo,  // (repo)
  kCount,
};

struct PgStatementText {
  const char* name;
  const char* sql;
  int n_params;
  // Type of each parameter (the server's type ids).
  const unsigned int* param_types;
};

const PgStatementText& pg_statement(PgStatement statement);

}  // namespace tavo
