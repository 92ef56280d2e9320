// The Python class Repo: a handle on one repository through its repo cell.
#pragma once

#include <memory>

#include "pymodule/owned_ref.h"
#include "pymodule/python.h"
#include "tavo/session/repo_cell.h"

namespace tavo::py {

struct RepoData {
  std::shared_ptr<RepoCell> cell;
};

// The class zudeda.Repo (borrowed; created on first use, null with an
// exception set if that fails).
PyTypeObject* repo_type();

// A new Repo holding a new cell with `repo` in it.
// `process_bound` when its stores hold this process's resources (a file).
OwnedRef new_repo(ReadonlyRepo repo, bool process_bound = false);
// A new Repo over `cell` (a view's).
OwnedRef new_repo_for(std::shared_ptr<RepoCell> cell);

// The cell of a Repo instance.
const std::shared_ptr<RepoCell>& repo_cell(PyObject* self);

// The head of `cell`; while another thread holds the cell, waits for it
// without the interpreter lock, so that the holder can finish.
SessionResult<Snapshot> snapshot_of(RepoCell& cell);

}  // namespace tavo::py
