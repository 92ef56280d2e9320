#include "pymodule/open_repo.h"

#include <string>

#include "pymodule/args.h"
#include "pymodule/errors.h"
#include "pymodule/gil.h"
#include "pymodule/repo.h"
#include "tavo/session/open_repo.h"

namespace tavo::py {

const char kOpenOrInitDoc[] =
    "open_or_init(path)\n--\n\n"
    "Open (or initialise) a lode-backed repository at `path`.\n"
    "\n"
    "If the file does not exist it is created and an empty repo is\n"
    "initialised. If it exists, the current op-head is loaded. Any error\n"
    "that is NOT \"op-heads empty\" (e.g. store corruption, a broken\n"
    "op-DAG, a codec error on a head object) propagates rather than\n"
    "silently reinitialising.";

namespace {

constexpr const char* kNames[] = {"path"};
constexpr Params kParams{"open_or_init", kNames, 1, 1};

}  // namespace

PyObject* open_or_init(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    std::string path;
    if (!bind_args(kParams, args, nargs, kwnames, a) || !convert_arg(a[0], "path", path)) {
      return nullptr;
    }
    // File I/O, a repair after a crash or a merge of several heads can take a
    // while; none of it touches Python objects.
    auto repo = without_gil([&] { return open_repository(path, OpenOptions{}); });
    if (!repo) {
      const OpenError& e = repo.error();
      return e.loading_existing ? raise_as_tavo_error(e.error) : raise_engine_error(e.error);
    }
    return new_repo(std::move(*repo)).release();
  });
}

}  // namespace tavo::py
