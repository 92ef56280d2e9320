// The Python class RetrievalResult: the packed items of one retrieval and its counters.
#pragma once

#include "pymodule/python.h"

namespace tavo::py {

// Its fields come with the class's attributes.
struct RetrievalResultData {};

// The class zudeda.RetrievalResult (borrowed; created on first use, null with an
// exception set if that fails).
PyTypeObject* retrieval_result_type();

}  // namespace tavo::py
