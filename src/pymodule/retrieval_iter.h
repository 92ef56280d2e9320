// The Python class RetrievalIter: an iterator over a copy of a result's items (not exported).
#pragma once

#include "pymodule/python.h"

namespace tavo::py {

// Its fields come with the class's attributes.
struct RetrievalIterData {};

// The class zudeda.RetrievalIter (borrowed; created on first use, null with an
// exception set if that fails).
PyTypeObject* retrieval_iter_type();

}  // namespace tavo::py
