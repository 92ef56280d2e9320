#include "pymodule/repo.h"

#include <string>

#include "pymodule/convert.h"
#include "pymodule/errors.h"
#include "pymodule/heap_type.h"
#include "pymodule/test_hooks.h"
#include "tavo/store/memory_stores.h"

namespace tavo::py {
namespace {

constexpr char kRepoDoc[] =
    "A tavo repository pinned at the current head operation.\n"
    "\n"
    "Wraps the engine's `tavo::ReadonlyRepo` in a shared, mutex-guarded\n"
    "cell so that a commit made from Python can swap in the new head view\n"
    "in place. All methods are thread-safe; the mutex only contends under\n"
    "simultaneous writes, which is rare in single-agent use.";

PyObject* init_memory(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* {
    auto repo = ReadonlyRepo::init(std::make_shared<MemoryBlockstore>(),
                                   std::make_shared<MemoryOpHeadsStore>());
    if (!repo) return raise_engine_error(repo.error());
    return new_repo(std::move(*repo)).release();
  });
}

// Python objects are made only after the cell is unlocked: making one can run
// arbitrary Python code, which must never run under the mutex.
PyObject* op_id(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    std::string text;
    {
      RepoCell::Guard guard(*repo_cell(self));
      if (guard.poisoned()) return raise_message(kMutexPoisoned);
      text = guard.repo().op_id().to_string();
    }
    return text_to_py(text).release();
  });
}

PyObject* head_commit_cid(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    std::optional<Cid> head;
    {
      RepoCell::Guard guard(*repo_cell(self));
      if (guard.poisoned()) return raise_message(kMutexPoisoned);
      head = guard.repo().head_commit_cid();
    }
    if (!head) Py_RETURN_NONE;
    return text_to_py(head->to_string()).release();
  });
}

PyMethodDef kMethods[] = {
    {"init_memory", as_method(init_memory), METH_NOARGS | METH_STATIC,
     "init_memory()\n--\n\n"
     "Initialise a fresh in-memory repository. Useful for tests,\n"
     "notebooks, and agent sessions that don't need persistence."},
    {"op_id", as_method(op_id), METH_NOARGS,
     "op_id($self)\n--\n\n"
     "Current operation ID as a CID string. Advances on every commit."},
    {"head_commit_cid", as_method(head_commit_cid), METH_NOARGS,
     "head_commit_cid($self)\n--\n\n"
     "CID string of the current head commit, or `None` for a\n"
     "freshly-initialised repo with no commits yet."},
    {"_test_hook", as_method(repo_test_hook), METH_FASTCALL | METH_KEYWORDS,
     "_test_hook($self, action, value=None)\n--\n\nTest support; inert unless TAVO_TEST_HOOKS=1."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kRepoDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<RepoData>)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

PyType_Spec kSpec = {"zudeda.Repo", instance_size<RepoData>(), 0, kTypeFlags, kSlots};

PyTypeObject* g_type = nullptr;

}  // namespace

PyTypeObject* repo_type() {
  return lazy_type(g_type, kSpec);
}

OwnedRef new_repo(ReadonlyRepo repo) {
  PyTypeObject* type = repo_type();
  if (type == nullptr) return {};
  return new_instance(type, RepoData{std::make_shared<RepoCell>(std::move(repo))});
}

const std::shared_ptr<RepoCell>& repo_cell(PyObject* self) {
  return payload_of<RepoData>(self).cell;
}

}  // namespace tavo::py
