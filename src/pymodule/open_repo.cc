/*
 * Opens a repository by path or URL and wraps it in a Repo. Both entry points run the same
 * `open_with`, which differs between them in the parameter table and in whether a missing
 * repository may be created. It converts the arguments into engine options, opens with the
 * interpreter lock released, then takes the lock back to build the Repo or raise the error.
 */
#include "pymodule/open_repo.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>

#include "pymodule/args.h"
#include "pymodule/errors.h"
#include "pymodule/gil.h"
#include "pymodule/repo.h"
#include "tavo/session/open_repo.h"

namespace tavo::py {

// CPython splits the text up to the `--` line off as the signature shown by `inspect`; the blank
// line after it is part of that format.
const char kOpenOrInitDoc[] =
    "open_or_init(path, *, timeout=0.0, verify_reads=True)\n--\n\n"
    "Open (or initialise) a lode-backed repository at `path`.\n"
    "\n"
    "If the file does not exist it is created and an empty repo is\n"
    "initialised. If it exists, the current op-head is loaded. Any error\n"
    "that is NOT \"op-heads empty\" (e.g. store corruption, a broken\n"
    "op-DAG, a codec error on a head object) propagates rather than\n"
    "silently reinitialising.\n"
    "\n"
    "While another process (or Repo) holds the file, waits up to\n"
    "`timeout` seconds for it before failing.\n"
    "\n"
    "Every block read from the file is checked against its content\n"
    "address; a damaged one raises `TavoError` \"store: corrupt block: ...\".\n"
    "`verify_reads=False` skips that check.\n"
    "\n"
    "A `path` of the form \"postgresql://user@host/db?repo=NAME\" opens\n"
    "repository NAME in that PostgreSQL database instead (its tables are\n"
    "created when missing; the other URL parameters go to libpq). Any\n"
    "number of processes may open it at once; see `Repo.refresh`.";

const char kOpenDoc[] =
    "open(path, *, timeout=0.0, verify_reads=True)\n--\n\n"
    "Open the existing repository at `path`. A missing file raises\n"
    "`FileNotFoundError`; nothing is created. While another process (or\n"
    "Repo) holds the file, waits up to `timeout` seconds for it.\n"
    "`verify_reads` as for `open_or_init`. A PostgreSQL URL opens the\n"
    "repository there as `open_or_init` does, but never initialises one.";

namespace {

// The order fixes the indexes of the bound array in `open_with`: a[0] is the path, a[1] the
// timeout, a[2] the flag.
constexpr const char* kNames[] = {"path", "timeout", "verify_reads"};
// The two numbers are how many parameters may be given by position and how many are required: here
// just `path`, so the others are keyword-only.
constexpr Params kOpenOrInitParams{"open_or_init", kNames, 1, 1};
constexpr Params kOpenParams{"open", kNames, 1, 1};

PyObject* open_with(const Params& params, bool create, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  PyObject* a[3];
  std::string path;
  std::optional<float> timeout;
  OpenOptions options;
  if (!bind_args(params, args, nargs, kwnames, a) || !convert_arg(a[0], "path", path) ||
      !convert_arg(a[1], "timeout", timeout) ||
      !convert_flag(a[2], "verify_reads", options.verify_reads)) {
    return nullptr;
  }
  // As the built-in open() does: the system would see only the part before
  // the NUL, another file.
  if (path.find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return nullptr;
  }
  options.create = create;
  // A timeout that is omitted, zero, negative or NaN fails this test and leaves the default
  // `lock_timeout` in place.
  if (timeout && *timeout > 0) {
    // Capped before the cast, since converting an infinite or huge double to int64_t is undefined;
    // infinity becomes 1e12 ms. Rounding up keeps a tiny wait from becoming none: 0.0004 s is 0.4
    // ms and waits 1 ms, while 0.25 s gives 250 ms.
    double ms = std::min(static_cast<double>(*timeout) * 1000.0, 1e12);
    options.lock_timeout = std::chrono::milliseconds(static_cast<int64_t>(std::ceil(ms)));
  }
  // File or server I/O, waiting for the lock, a repair after a crash or a
  // merge of several heads can take a while; none of it touches Python
  // objects.
  auto repo = without_gil([&] { return open_repository(path, options); });
  if (!repo) {
    const OpenError& e = repo.error();
    if (e.missing) {
      // Built from errno, its text and the caller's own path object, so `errno`, `strerror` and
      // `filename` are set as for the built-in open(). If building it fails, the exception from
      // that failure is the one left set.
      OwnedRef error = OwnedRef::steal(PyObject_CallFunction(PyExc_FileNotFoundError, "isO", ENOENT,
                                                             std::strerror(ENOENT), a[0]));
      if (error) PyErr_SetObject(PyExc_FileNotFoundError, error.get());
      return nullptr;
    }
    // Errors met while loading a repository that already exists take a different mapping to Python
    // exceptions from other open failures.
    return e.loading_existing ? raise_as_tavo_error(e.error) : raise_engine_error(e.error);
  }
  return new_repo(std::move(*repo), /*process_bound=*/true).release();
}

}  // namespace

PyObject* open_or_init(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] { return open_with(kOpenOrInitParams, true, args, nargs, kwnames); });
}

PyObject* open_existing(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] { return open_with(kOpenParams, false, args, nargs, kwnames); });
}

}  // namespace tavo::py
