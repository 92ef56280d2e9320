/*
 * Turns engine errors, refused writes, handle states and the module's fixed messages into a
 * pending Python exception. Each raising function picks a class and builds a text, and raise_text
 * then sets the exception and returns null for the caller to pass on. The two exception classes of
 * the module's own are created on demand and kept in globals, so these functions need the
 * interpreter lock held.
 */
#include "pymodule/errors.h"

#include <string>

#include "pymodule/owned_ref.h"

namespace tavo::py {
namespace {

constexpr char kTavoErrorDoc[] =
    "Base class for all tavo-originated exceptions raised from Python.";
constexpr char kInternalFaultDoc[] =
    "A broken internal invariant of the engine. Derives from BaseException so\n"
    "that `except Exception` does not swallow it.";

// Process-wide, like the type objects: created under the interpreter lock on
// first use and never released.
PyObject* g_tavo_error = nullptr;
PyObject* g_internal_fault = nullptr;

// The slot is taken by reference so that the new class is stored in the global itself. A failed
// creation leaves it null with Python's error set, and the next call tries again. The slot keeps
// the reference, so callers get a borrowed one.
PyObject* lazy_exception(PyObject*& slot, const char* name, const char* doc, PyObject* base) {
  if (slot == nullptr) slot = PyErr_NewExceptionWithDoc(name, doc, base, nullptr);
  return slot;
}

PyObject* raise_text(PyObject* cls, std::string_view text) {
  if (cls == nullptr) return nullptr;  // creating the class failed and set its error
  // Engine diagnostics may quote undecodable input; never let that hide the error.
  OwnedRef value = OwnedRef::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  // If the str could not be made, the exception set by that failure stays pending, so the caller's
  // null return still has an error behind it.
  if (value) PyErr_SetObject(cls, value.get());
  return nullptr;
}

// Engine error category and kind to Python class.
PyObject* class_of(const Error& error) {
  switch (error.category()) {
    case ErrorCategory::kId:
    case ErrorCategory::kCodec:
    case ErrorCategory::kObject:
      return PyExc_ValueError;
    case ErrorCategory::kStore:
    case ErrorCategory::kSign:
      return tavo_error_class();
    case ErrorCategory::kRepo:
      // Kinds matter only within this category. A kind outside the listed ones leaves both
      // switches and ends as TavoError.
      switch (static_cast<RepoErrorKind>(error.kind())) {
        case RepoErrorKind::kNoMatch:
          return PyExc_KeyError;
        case RepoErrorKind::kAmbiguousMatch:
        case RepoErrorKind::kVectorDimMismatch:
        case RepoErrorKind::kRetrievalNotConfigured:
          return PyExc_ValueError;
        case RepoErrorKind::kNotInitialized:
        case RepoErrorKind::kStale:
        case RepoErrorKind::kNoCommonAncestor:
        case RepoErrorKind::kIndexCorruption:
          return tavo_error_class();
      }
      break;
  }
  return tavo_error_class();
}

PyObject* class_of(MessageClass cls) {
  switch (cls) {
    case MessageClass::kValueError:
      return PyExc_ValueError;
    case MessageClass::kKeyError:
      return PyExc_KeyError;
    case MessageClass::kTavoError:
      return tavo_error_class();
  }
  return tavo_error_class();
}

}  // namespace

PyObject* tavo_error_class() {
  return lazy_exception(g_tavo_error, "zudeda.TavoError", kTavoErrorDoc, PyExc_RuntimeError);
}

PyObject* internal_fault_class() {
  return lazy_exception(g_internal_fault, "zudeda.InternalFault", kInternalFaultDoc,
                        PyExc_BaseException);
}

PyObject* raise_engine_error(const Error& error) {
  return raise_text(class_of(error), error.message());
}

PyObject* raise_as_tavo_error(const Error& error) {
  return raise_text(tavo_error_class(), error.message());
}

// The suffix goes directly after the fixed text, so kInvalidCid with suffix "bad" reads "invalid
// CID: bad". Separators therefore belong in the message text.
PyObject* raise_message(const ModuleMessage& message, std::string_view suffix) {
  std::string text = message.text;
  text.append(suffix);
  return raise_text(class_of(message.cls), text);
}

PyObject* raise_internal_fault(const char* message) {
  return raise_text(internal_fault_class(), message);
}

PyObject* raise_refusal(const WriteRefusal& refusal) {
  switch (refusal.reason) {
    case WriteRefusal::Reason::kNoNode:
      return raise_message(kNoNodeWithId, refusal.id.to_string());
    case WriteRefusal::Reason::kEmbeddingLength:
      return raise_embedding_length(refusal.model, refusal.expected, refusal.found);
  }
  return raise_message(kNoNodeWithId, refusal.id.to_string());
}

// For model "m", expected 3 and found 2, the text ends "for model 'm': the repository stores
// vectors of length 3, got 2".
PyObject* raise_embedding_length(std::string_view model, uint32_t expected, uint32_t found) {
  std::string text = "embedding length mismatch for model '";
  text.append(model);
  text += "': the repository stores vectors of length " + std::to_string(expected) + ", got " +
          std::to_string(found);
  return raise_text(PyExc_ValueError, text);
}

// The engine error is tested first because std::get below throws when the variant does not hold a
// HandleState.
PyObject* raise_session_error(const SessionError& error) {
  if (const Error* engine = std::get_if<Error>(&error)) return raise_engine_error(*engine);
  switch (std::get<HandleState>(error)) {
    case HandleState::kPoisoned:
      return raise_message(kMutexPoisoned);
    case HandleState::kClosed:
      return raise_message(kRepoClosed);
    case HandleState::kReadOnly:
      return raise_message(kRepoReadOnly);
    case HandleState::kForked:
      return raise_message(kInheritedAcrossFork);
  }
  return raise_message(kMutexPoisoned);
}

}  // namespace tavo::py
