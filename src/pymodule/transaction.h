// The Python class Transaction: pending writes committed together through the
// repo cell of the Repo that made it.
#pragma once

#include <memory>
#include <string>

#include "pymodule/python.h"
#include "pymodule/repo_cell.h"

namespace tavo::py {

struct TransactionData {
  std::string author;
  std::string message;
  std::shared_ptr<RepoCell> cell;  // shared with the Repo and its other transactions
  bool committed = false;
};

// The class zudeda.Transaction (borrowed; created on first use, null with an
// exception set if that fails).
PyTypeObject* transaction_type();

}  // namespace tavo::py
