// The Python class Transaction: pending writes committed together through the
// repo cell of the Repo that made it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pymodule/owned_ref.h"
#include "pymodule/python.h"
#include "tavo/model/embedding.h"
#include "tavo/model/node.h"
#include "tavo/session/repo_cell.h"

namespace tavo::py {

// A node waiting for the next commit, with the embedding attached to it.
struct PendingNode {
  Node node;
  std::optional<EmbeddingEntry> embedding;
};

struct TransactionData {
  std::string author;
  std::string message;
  std::shared_ptr<RepoCell> cell;  // shared with the Repo and its other transactions
  std::vector<PendingNode> pending;
  bool committed = false;
  bool in_call = false;  // a method of this object is running
};

// The class zudeda.Transaction (borrowed; created on first use, null with an
// exception set if that fails).
PyTypeObject* transaction_type();

// A new, open Transaction on `cell` with nothing pending.
OwnedRef new_transaction(std::shared_ptr<RepoCell> cell, std::string author, std::string message);

}  // namespace tavo::py
