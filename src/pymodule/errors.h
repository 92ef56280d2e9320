// Python exceptions of the module: the TavoError class, the class internal
// faults surface as, the mapping of engine errors to exceptions, and the
// boundary that turns escaping C++ exceptions into Python ones.
#pragma once

#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

#include "pymodule/messages.h"
#include "pymodule/python.h"
#include "tavo/base/error.h"
#include "tavo/session/node_writes.h"
#include "tavo/session/session_error.h"

namespace tavo::py {

// zudeda.TavoError, derived from RuntimeError. Created once per process on
// first use; borrowed. Null with an exception set if creation failed.
PyObject* tavo_error_class();
// The class of internal faults, derived directly from BaseException so that
// `except Exception` does not catch it. Created like tavo_error_class().
PyObject* internal_fault_class();

// Each raise_* sets the Python exception and returns null, for
// `return raise_...(...)` in a method body.

// The class chosen by the error's category and kind; the single argument is
// the full message, category prefix included.
PyObject* raise_engine_error(const Error& error);
// TavoError with the error's full message, whatever its category.
PyObject* raise_as_tavo_error(const Error& error);
// One of the module's own messages, with `suffix` appended.
PyObject* raise_message(const ModuleMessage& message, std::string_view suffix = {});
PyObject* raise_internal_fault(const char* message);

// An engine error as raise_engine_error; a refusing handle as its message.
PyObject* raise_session_error(const SessionError& error);
// A refused batch of writes: KeyError for a missing node, ValueError for an
// embedding of the wrong length.
PyObject* raise_refusal(const WriteRefusal& refusal);
// ValueError naming the model and both lengths.
PyObject* raise_embedding_length(std::string_view model, uint32_t expected, uint32_t found);

// The body of every function Python calls into: runs `fn` and turns a C++
// exception escaping it into a Python exception (an internal fault, or
// MemoryError), returning the error value of the function's C signature
// (null for object results, -1 for integers).
template <class Fn>
auto guarded(Fn&& fn) noexcept -> std::invoke_result_t<Fn> {
  using R = std::invoke_result_t<Fn>;
  auto failed = [] {
    if constexpr (std::is_pointer_v<R>) {
      return R{nullptr};
    } else {
      return R{-1};
    }
  };
  try {
    return fn();
  } catch (const InternalFault& fault) {
    raise_internal_fault(fault.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_fault(e.what());
  } catch (...) {
    raise_internal_fault("unknown C++ exception");
  }
  return failed();
}

}  // namespace tavo::py
