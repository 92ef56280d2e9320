// The Python class RetrievedItem: one packed retrieval hit, a plain copy of engine data.
#pragma once

#include "pymodule/python.h"

namespace tavo::py {

// Its fields come with the class's attributes.
struct RetrievedItemData {};

// The class zudeda.RetrievedItem (borrowed; created on first use, null with an
// exception set if that fails).
PyTypeObject* retrieved_item_type();

}  // namespace tavo::py
