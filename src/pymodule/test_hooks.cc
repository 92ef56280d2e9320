/*
 * Lets tests drive a Repo into states that ordinary calls rarely reach: faults, a busy or poisoned
 * cell, missing blocks, and each listed engine error. A call passes the environment check, has its
 * arguments bound, and is then dispatched on the action's name; a name that matches no action is
 * tried as a conversion kind last. Helpers return a new reference, or null with an exception set,
 * except that convert_echo returns null without one for a kind it does not know. Everything runs
 * inside guarded(), and work that sleeps or commits gives up the interpreter lock first.
 */
#include "pymodule/test_hooks.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pymodule/args.h"
#include "pymodule/bench_mode.h"
#include "pymodule/convert.h"
#include "pymodule/errors.h"
#include "pymodule/gil.h"
#include "pymodule/repo.h"
#include "tavo/prolly/lookup.h"
#include "tavo/session/write_path.h"

namespace tavo::py {
namespace {

constexpr const char* kNames[] = {"action", "value"};
constexpr Params kParams{"_test_hook", kNames, 2, 1};

// Runs `fn` with the cell's state mutex held, waiting for it without the
// interpreter lock.
template <class Fn>
PyObject* with_cell_locked(PyObject* self, Fn&& fn) {
  // The first attempt does not block. Waiting with the interpreter lock held could deadlock,
  // because the thread that holds the cell may need that lock to finish.
  RepoCell::Guard guard(*repo_cell(self), std::try_to_lock);
  if (!guard.owns_lock()) {
    // The release ends with this block, so `fn` runs with both locks held and may use the Python
    // API. The interpreter lock is retaken while the mutex is already owned, which works only as
    // long as no thread blocks on the mutex while holding the interpreter lock.
    GilRelease released;
    guard.lock();
  }
  // Can be read only once the mutex is held; `fn` never sees a poisoned cell.
  if (guard.poisoned()) return raise_session_error(HandleState::kPoisoned);
  return fn(guard);
}

// Only the exact text "1" enables the hooks; unset, empty, "0" and "true" all leave them off. The
// variable is read again on each call.
bool hooks_enabled() {
  const char* v = std::getenv("TAVO_TEST_HOOKS");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// One engine error of every category and kind.
struct SampleError {
  const char* name;
  // A function rather than a stored Error, so a sample is built only when a test asks for it.
  Error (*make)();
};
// Used by the samples that have to carry a CID.
Cid sample_cid() {
  return Cid::mint(as_bytes("sample"));
}
const SampleError kSampleErrors[] = {
    {"stable_id_length", [] { return Error::stable_id_length(3); }},
    {"stable_id_not_uuid", [] { return Error::stable_id_not_uuid("bad"); }},
    {"multihash", [] { return Error::multihash("bad"); }},
    {"cid", [] { return Error::cid("bad"); }},
    {"link_codec", [] { return Error::link_codec(0x71, 0x55); }},
    {"encode", [] { return Error::encode("bad"); }},
    {"decode", [] { return Error::decode("bad"); }},
    {"non_canonical", [] { return Error::non_canonical("bad"); }},
    {"cid_mismatch", [] { return Error::cid_mismatch(sample_cid(), sample_cid()); }},
    {"not_found", [] { return Error::not_found(sample_cid()); }},
    {"io", [] { return Error::io("bad"); }},
    {"wrong_kind", [] { return Error::wrong_kind("node", "edge"); }},
    {"embedding_size_mismatch", [] { return Error::embedding_size_mismatch(8, 4); }},
    {"not_initialized", [] { return Error::not_initialized(); }},
    {"stale", [] { return Error::stale(); }},
    {"no_common_ancestor", [] { return Error::no_common_ancestor(); }},
    {"no_match", [] { return Error::no_match(); }},
    {"ambiguous_match", [] { return Error::ambiguous_match(); }},
    {"index_corruption", [] { return Error::index_corruption("bad", sample_cid()); }},
    {"vector_dim_mismatch", [] { return Error::vector_dim_mismatch(3, 2); }},
    {"retrieval_not_configured", [] { return Error::retrieval_not_configured(); }},
    {"sign_missing", [] { return Error::sign_missing(); }},
    {"sign_unsupported_algorithm", [] { return Error::sign_unsupported_algorithm("rsa"); }},
    {"sign_malformed_public_key", [] { return Error::sign_malformed_public_key(); }},
    {"sign_malformed_signature", [] { return Error::sign_malformed_signature(); }},
    {"sign_verification_failed", [] { return Error::sign_verification_failed(); }},
    {"sign_encoding", [] { return Error::sign_encoding("bad"); }},
    {"sign_key_revoked", [] { return Error::sign_key_revoked(2, 1); }},
};

// Success is also an exception here: the named sample is raised, and a name missing from the table
// gives ValueError instead.
PyObject* raise_sample_error(PyObject* value) {
  std::string name;
  if (!convert_arg(value, "value", name)) return nullptr;
  for (const SampleError& sample : kSampleErrors) {
    if (name == sample.name) return raise_engine_error(sample.make());
  }
  PyErr_Format(PyExc_ValueError, "no sample error named '%s'", name.c_str());
  return nullptr;
}

// The length is passed along, so zero bytes inside the data survive; the bytes object gets its own
// copy.
OwnedRef bytes_to_py(ByteView bytes) {
  return OwnedRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<Py_ssize_t>(bytes.size())));
}

// An empty holder marks failure, with the exception left set for the caller. Widening to double is
// exact, so a stored 0.1f shows up in Python as 0.10000000149011612, which lets tests see the
// rounding to 32 bits.
OwnedRef f32s_to_py(const std::vector<float>& values) {
  OwnedRef list = OwnedRef::steal(PyList_New(0));
  for (float v : values) {
    if (!list) break;
    OwnedRef item = OwnedRef::steal(PyFloat_FromDouble(v));
    // The append takes its own reference, so `item` can drop its one at the end of each round.
    if (!item || PyList_Append(list.get(), item.get()) < 0) list = OwnedRef();
  }
  return list;
}

// Converts `value` as the argument kind `kind` names and returns the engine
// value as Python sees it again; None when the value was None.
template <class T, class ToPy>
PyObject* echo(PyObject* value, ToPy to_py) {
  std::optional<T> converted;
  if (!convert_arg(value, "value", converted)) return nullptr;
  if (!converted) Py_RETURN_NONE;
  // If to_py failed, the holder is empty and release() passes the null on with the exception still
  // set.
  return to_py(*converted).release();
}

// Null has two meanings here: with an exception set the conversion failed, without one `kind` is
// unknown. test_hook tells them apart with PyErr_Occurred(), so a new kind must not return null
// silently.
PyObject* convert_echo(std::string_view kind, PyObject* value) {
  if (kind == "text") {
    return echo<std::string>(value, [](const std::string& s) { return text_to_py(s); });
  }
  if (kind == "bytes") return echo<Bytes>(value, [](const Bytes& b) { return bytes_to_py(b); });
  auto unsigned_to_py = [](uint64_t v) { return OwnedRef::steal(PyLong_FromUnsignedLongLong(v)); };
  if (kind == "u32") return echo<uint32_t>(value, unsigned_to_py);
  if (kind == "u64") return echo<uint64_t>(value, unsigned_to_py);
  if (kind == "f32") {
    return echo<float>(value, [](float v) { return OwnedRef::steal(PyFloat_FromDouble(v)); });
  }
  if (kind == "f32_list") return echo<std::vector<float>>(value, f32s_to_py);
  if (kind == "dict") {
    if (value == nullptr) Py_RETURN_NONE;
    if (!expect_dict(value, "value")) return nullptr;
    // Hands back the same dict, not a copy. The added reference is needed because `value` is only
    // borrowed from the caller.
    return OwnedRef::borrow(value).release();
  }
  return nullptr;
}

// Parses a binary CID given as bytes.
bool cid_arg(PyObject* value, Cid& out) {
  Bytes cid_bytes;
  if (!convert_arg(value, "value", cid_bytes)) return false;
  Result<Cid> parsed = Cid::from_bytes(cid_bytes);
  if (!parsed) {
    raise_engine_error(parsed.error());
    return false;
  }
  out = *parsed;
  return true;
}

// The stored block of a node's current version at the head, or of the
// embedding bucket of that version; nullopt when there is none.
enum class StoredBlock { kNode, kEmbeddings };
// Embeddings hang on a node version, not on its id: the first lookup turns the id into the current
// node's CID, and that CID is the key for the second. The missing-node case must therefore return
// before the embeddings are consulted.
Result<std::optional<Cid>> stored_cid(const ReadonlyRepo& repo, const StableId& id,
                                      StoredBlock which) {
  const Commit* head = repo.head_commit().get();
  if (head == nullptr) return std::nullopt;
  std::optional<Cid> node = TAVO_TRY(lookup(*repo.blockstore(), head->nodes, ProllyKey(id)));
  if (!node || which == StoredBlock::kNode) return node;
  // A commit can have no embeddings tree at all, which counts as no bucket.
  if (!head->embeddings) return std::nullopt;
  return lookup(*repo.blockstore(), *head->embeddings, embedding_key(*node));
}

// Reads blocks as committed, so tests can check them with an independent
// decoder: "node_block" and "embedding_block" take a node id, "block" a binary
// CID. None when there is no such block.
PyObject* read_block(PyObject* self, std::string_view action, PyObject* value) {
  // `held` must outlive `repo`, which points into it. The cell itself is not locked during the
  // reads below.
  SessionResult<Snapshot> held = snapshot_of(*repo_cell(self));
  if (!held) return raise_session_error(held.error());
  const ReadonlyRepo* repo = &held->repo;
  Result<std::optional<Cid>> cid;
  if (action == "block") {
    Cid parsed;
    if (!cid_arg(value, parsed)) return nullptr;
    cid = std::optional<Cid>(parsed);
  } else {
    // test_hook lets only three action names through, so this branch sees "node_block" or
    // "embedding_block".
    std::string id_text;
    if (!convert_arg(value, "value", id_text)) return nullptr;
    Result<StableId> id = StableId::parse(id_text);
    if (!id) return raise_engine_error(id.error());
    cid = stored_cid(*repo, *id,
                     action == "node_block" ? StoredBlock::kNode : StoredBlock::kEmbeddings);
  }
  // The checks peel off one layer each: a failed lookup raises, an empty optional means the head
  // has no such entry, and a null pointer from the store means the block itself is absent. The
  // last two both give None.
  if (!cid) return raise_engine_error(cid.error());
  if (!*cid) Py_RETURN_NONE;
  Result<SharedBytes> bytes = repo->blockstore()->get(**cid);
  if (!bytes) return raise_engine_error(bytes.error());
  if (*bytes == nullptr) Py_RETURN_NONE;
  return bytes_to_py(**bytes).release();
}

// Removes a block from the store, so tests can reach the missing-block errors.
PyObject* delete_block(PyObject* self, PyObject* value) {
  Cid cid;
  if (!cid_arg(value, cid)) return nullptr;
  SessionResult<Snapshot> held = snapshot_of(*repo_cell(self));
  if (!held) return raise_session_error(held.error());
  const ReadonlyRepo* repo = &held->repo;
  // Works on the block store directly and writes no commit, so whatever refers to the block goes
  // on referring to it.
  if (Result<void> done = repo->blockstore()->delete_block(cid); !done) {
    return raise_engine_error(done.error());
  }
  Py_RETURN_NONE;
}

// Commits a node given as its encoded block, as another writer of the format
// could have made it (with property kinds the module cannot write).
PyObject* commit_node_block(PyObject* self, PyObject* value) {
  Bytes block;
  if (!convert_arg(value, "value", block)) return nullptr;
  // Decoding happens before the write starts, so a malformed block raises its engine error and
  // commits nothing.
  Result<Node> node = decode_node(block);
  if (!node) return raise_engine_error(node.error());
  CommitOptions options;
  options.author = "test";
  options.message = "node block";
  // The interpreter lock is released for the commit, so the callback may use only C++ values,
  // never Python objects.
  auto committed = without_gil([&] {
    return tavo::write(*repo_cell(self), std::move(options), [&](Transaction& txn) -> Result<bool> {
      TAVO_TRY(txn.add_node(std::move(*node)));
      return true;
    });
  });
  if (!committed) return raise_session_error(committed.error());
  return text_to_py((*committed)->op_id().to_string()).release();
}

// The kept vector indexes: {"reused": n, "carried": n, "built": n, "loaded":
// n, "kept": [(model, commit CID text, entries, heap bytes), ...]}.
PyObject* vector_cache_report(PyObject* self) {
  VectorCache::Stats stats;
  std::vector<VectorCache::KeptInfo> kept;
  // The figures are copied out under the lock and the Python objects built after it, which keeps
  // the cell's mutex free while Python allocates. Null means the cell was poisoned, with the
  // exception already set.
  if (!with_cell_locked(self, [&](RepoCell::Guard& guard) {
        stats = guard.vector_cache().stats();
        kept = guard.vector_cache().kept();
        return Py_None;  // borrowed, only a success marker
      })) {
    return nullptr;
  }
  OwnedRef list = OwnedRef::steal(PyList_New(0));
  for (const VectorCache::KeptInfo& k : kept) {
    if (!list) break;
    // The model goes in with its length, and `#` expects a Py_ssize_t because PY_SSIZE_T_CLEAN is
    // defined. The temporary CID text lives until the full expression ends, by which time
    // Py_BuildValue has copied it.
    OwnedRef entry = OwnedRef::steal(
        Py_BuildValue("(s#snn)", k.model.data(), static_cast<Py_ssize_t>(k.model.size()),
                      k.commit.to_string().c_str(), static_cast<Py_ssize_t>(k.size),
                      static_cast<Py_ssize_t>(k.memory_bytes)));
    if (!entry || PyList_Append(list.get(), entry.get()) < 0) list = OwnedRef();
  }
  if (!list) return nullptr;
  // Variadic arguments are not converted to the format's types, so each K needs its cast to
  // unsigned long long. O takes a reference of its own, and `list` still releases the one it
  // holds.
  return Py_BuildValue("{sKsKsKsKsO}", "reused", static_cast<unsigned long long>(stats.reused),
                       "carried", static_cast<unsigned long long>(stats.carried), "built",
                       static_cast<unsigned long long>(stats.built), "loaded",
                       static_cast<unsigned long long>(stats.loaded), "kept", list.get());
}

PyObject* test_hook(PyObject* self, const std::string& action, PyObject* value) {
  bool reads_block = action == "node_block" || action == "embedding_block" || action == "block";
  // Conversion kinds are left out of this list on purpose of their None case: "dict", for one,
  // answers an omitted value with None.
  bool needs_value = reads_block || action == "error" || action == "sleep_without_gil" ||
                     action == "hold_lock_without_gil" || action == "delete_block" ||
                     action == "commit_node_block";
  if (needs_value && value == nullptr) {
    PyErr_Format(PyExc_TypeError, "_test_hook(): action '%s' needs a value", action.c_str());
    return nullptr;
  }
  if (action == "fault") {
    return with_cell_locked(self, [](RepoCell::Guard& guard) -> PyObject* {
      // A fault while the cell is held breaks it, as one in a commit does.
      guard.poison();
      internal_fault("test hook: fault while the repo cell is locked");
    });
  }
  // Unlike "fault", this one neither locks nor poisons the cell.
  if (action == "fault_unlocked") internal_fault("test hook: fault without the repo cell");
  // The fault starts while the interpreter lock is released; that lock must be held again before a
  // Python exception can be set.
  if (action == "fault_without_gil") {
    without_gil([] { internal_fault("test hook: fault without the interpreter lock"); });
  }
  if (action == "sleep_without_gil" || action == "hold_lock_without_gil") {
    float seconds = 0;
    if (!convert_arg(value, "value", seconds)) return nullptr;
    // Fractions count: 0.25 sleeps for 250 milliseconds, and zero or less does not sleep.
    auto sleep = [&] { std::this_thread::sleep_for(std::chrono::duration<float>(seconds)); };
    if (action == "sleep_without_gil") {
      without_gil(sleep);
      Py_RETURN_NONE;
    }
    // Takes the cell first and gives up the interpreter lock second, so other Python threads run
    // during the sleep and find the cell busy.
    PyObject* held = with_cell_locked(self, [&](RepoCell::Guard&) {
      without_gil(sleep);
      return Py_None;  // borrowed, only a success marker
    });
    if (held == nullptr) return nullptr;
    Py_RETURN_NONE;
  }
  if (action == "bench_mode") return PyBool_FromLong(bench_mode());
  if (reads_block) return read_block(self, action, value);
  if (action == "error") return raise_sample_error(value);
  if (action == "delete_block") return delete_block(self, value);
  if (action == "commit_node_block") return commit_node_block(self, value);
  if (action == "alloc_failure_in_commit") {
    // An allocation that fails while a commit is staged, as a full memory
    // would make it.
    CommitOptions options;
    options.author = "test";
    options.message = "alloc failure";
    // The callback throws rather than returning an Error, so the failure leaves the write by stack
    // unwinding and not through its Result.
    without_gil([&] {
      return tavo::write(*repo_cell(self), std::move(options),
                         [](Transaction&) -> Result<bool> { throw std::bad_alloc(); });
    });
    Py_RETURN_NONE;
  }
  if (action == "vector_cache") return vector_cache_report(self);
  // Tried after the named actions. "u32" with 7 returns 7, a value that does not convert returns
  // null with its exception, and an unknown name leaves neither, which leads to the ValueError
  // below.
  if (PyObject* result = convert_echo(action, value); result || PyErr_Occurred()) return result;
  PyErr_Format(PyExc_ValueError, "unknown test hook action '%s'", action.c_str());
  return nullptr;
}

}  // namespace

PyObject* repo_test_hook(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  // The interpreter's C frames cannot handle C++ exceptions, so hooks that throw, such as the
  // failed allocation, need this wrapper around them.
  return guarded([&]() -> PyObject* {
    // Checked before the arguments are looked at, so a disabled hook gives the same RuntimeError
    // whatever is passed.
    if (!hooks_enabled()) {
      PyErr_SetString(PyExc_RuntimeError, "test hooks are disabled");
      return nullptr;
    }
    // One slot for each entry of kNames, in that order; the second stays null when no value was
    // given.
    PyObject* bound[2];
    if (!bind_args(kParams, args, nargs, kwnames, bound)) return nullptr;
    std::string action;
    if (!convert_arg(bound[0], "action", action)) return nullptr;
    return test_hook(self, action, bound[1]);
  });
}

}  // namespace tavo::py
