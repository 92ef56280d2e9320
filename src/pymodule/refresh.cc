/*
 * Moves a Repo to the repository's current head and tells Python whether it moved. The engine does
 * the work on the shared cell with the interpreter lock released.
 */
#include "pymodule/refresh.h"

#include "pymodule/errors.h"
#include "pymodule/gil.h"
#include "pymodule/repo.h"
#include "tavo/session/refresh.h"

namespace tavo::py {

const char kRefreshDoc[] =
    "refresh($self)\n--\n\n"
    "Move this Repo to the repository's current head, as other processes\n"
    "sharing it (a PostgreSQL-backed repository) left it, without opening\n"
    "it again. Several heads, from writers that raced, are merged first\n"
    "and the merge is written back, as on open.\n"
    "\n"
    "Returns `True` if the Repo moved to another operation, `False` if it\n"
    "was already current.";

PyObject* repo_refresh(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    // Reading the heads and merging talk to the server; no Python object is
    // touched meanwhile.
    SessionResult<bool> moved = without_gil([&] { return tavo::refresh(*repo_cell(self)); });
    // A failed refresh raises; False is kept for the successful case where the head was already
    // current.
    if (!moved) return raise_session_error(moved.error());
    return PyBool_FromLong(*moved);
  });
}

}  // namespace tavo::py
