// What the module's heap types share: instances made of a Python object header
// and one C++ value (the payload), their creation and deallocation, the type
// flags, lazy creation of the type objects, and method table entries.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

#include "pymodule/owned_ref.h"
#include "pymodule/python.h"

namespace tavo::py {

template <class Payload>
struct Instance {
  PyObject ob_base;
  Payload payload;
};

template <class Payload>
Payload& payload_of(PyObject* self) {
  return reinterpret_cast<Instance<Payload>*>(self)->payload;
}

// The basic size to put into the type's PyType_Spec.
template <class Payload>
constexpr int instance_size() {
  return static_cast<int>(sizeof(Instance<Payload>));
}

// A new instance of `type` owning `payload`; empty with a Python exception set
// when allocation fails. The types disallow instantiation from Python, so this
// is the only way instances come into being.
template <class Payload>
OwnedRef new_instance(PyTypeObject* type, Payload payload) {
  static_assert(std::is_nothrow_move_constructible_v<Payload>);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  OwnedRef self = OwnedRef::steal(alloc(type, 0));
  if (self) new (&payload_of<Payload>(self.get())) Payload(std::move(payload));
  return self;
}

// The tp_dealloc of every type: destroys the payload, frees the memory with
// the type's own free function and drops the instance's reference to its type.
template <class Payload>
void dealloc_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  payload_of<Payload>(self).~Payload();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// Flags of every class of the module: no constructor callable from Python
// ("cannot create 'zudeda.X' instances") and no attribute assignment.
constexpr unsigned long kTypeFlags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE;

// Creates a type from its PyType_Spec on first use and keeps it in `slot` for the
// life of the process; later calls return the same object. Null with an
// exception set when creation fails. Called with the interpreter lock held.
inline PyTypeObject* lazy_type(PyTypeObject*& slot, PyType_Spec& spec) {
  if (slot == nullptr) slot = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  return slot;
}

// A C function of any calling convention as a method table entry.
template <class Fn>
PyCFunction as_method(Fn* fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

}  // namespace tavo::py
