#include "pymodule/open_repo.h"

#include <string>

#include "pymodule/args.h"
#include "pymodule/errors.h"
#include "pymodule/gil.h"
#include "pymodule/repo.h"
#include "tavo/session/open_repo.h"

namespace tavo::py {

const char kOpenOrInitDoc[] =
    "open_or_init(path, *, verify_reads=True)\n--\n\n"
    "Open (or initialise) a lode-backed repository at `path`.\n"
    "\n"
    "If the file does not exist it is created and an empty repo is\n"
    "initialised. If it exists, the current op-head is loaded. Any error\n"
    "that is NOT \"op-heads empty\" (e.g. store corruption, a broken\n"
    "op-DAG, a codec error on a head object) propagates rather than\n"
    "silently reinitialising.\n"
    "\n"
    "Every block read from the file is checked against its content\n"
    "address; a damaged one raises `TavoError` \"store: corrupt block: ...\".\n"
    "`verify_reads=False` skips that check.";

namespace {

constexpr const char* kNames[] = {"path", "verify_reads"};
constexpr Params kParams{"open_or_init", kNames, 1, 1};

}  // namespace

PyObject* open_or_init(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    std::string path;
    OpenOptions options;
    if (!bind_args(kParams, args, nargs, kwnames, a) || !convert_arg(a[0], "path", path) ||
        (a[1] != nullptr && !convert_arg(a[1], "verify_reads", options.verify_reads))) {
      return nullptr;
    }
    // As the built-in open() does: the system would see only the part
    // before the NUL, another file.
    if (path.find('\0') != std::string::npos) {
      PyErr_SetString(PyExc_ValueError, "embedded null byte");
      return nullptr;
    }
    // File I/O, a repair after a crash or a merge of several heads can take a
    // while; none of it touches Python objects.
    auto repo = without_gil([&] { return open_repository(path, options); });
    if (!repo) {
      const OpenError& e = repo.error();
      return e.loading_existing ? raise_as_tavo_error(e.error) : raise_engine_error(e.error);
    }
    return new_repo(std::move(*repo), /*process_bound=*/true).release();
  });
}

}  // namespace tavo::py
