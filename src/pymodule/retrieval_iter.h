// The Python class RetrievalIter: an iterator over a copy of a result's items (not exported).
#pragma once

#include <cstddef>

#include "pymodule/owned_ref.h"
#include "pymodule/python.h"
#include "pymodule/retrieval_result.h"

namespace tavo::py {

struct RetrievalIterData {
  ItemList items;
  size_t position = 0;
};

// The class zudeda.RetrievalIter (borrowed; created on first use, null with an
// exception set if that fails).
PyTypeObject* retrieval_iter_type();

// A new iterator at the first of `items`.
OwnedRef new_retrieval_iter(ItemList items);

}  // namespace tavo::py
