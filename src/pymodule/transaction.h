// The Python class Transaction: pending writes committed together through the
// repo cell of the Repo that made it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pymodule/owned_ref.h"
#include "pymodule/python.h"
#include "tavo/repo/transaction.h"
#include "tavo/session/node_writes.h"
#include "tavo/session/repo_cell.h"

namespace tavo::py {

struct TransactionData {
  CommitOptions options;           // author, message, agent and task ids
  std::shared_ptr<RepoCell> cell;  // shared with the Repo and its other transactions
  PendingWrites pending;
  bool committed = false;
  bool in_call = false;  // a method of this object is running
  // Reused by each add_embedding_f32 call: a bulk load converts a vector per
  // node, and a fresh one each time is a 1.5 KiB heap block freed at once.
  std::vector<float> vector_scratch;
};

// The class zudeda.Transaction (borrowed; created on first use, null with an
// exception set if that fails).
PyTypeObject* transaction_type();

// A new, open Transaction on `cell` with nothing pending, committing with
// `options`.
OwnedRef new_transaction(std::shared_ptr<RepoCell> cell, CommitOptions options);

}  // namespace tavo::py
