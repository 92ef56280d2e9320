// The Python class RetrievalResult: the packed items of one retrieval and its counters.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pymodule/owned_ref.h"
#include "pymodule/python.h"
#include "pymodule/retrieved_item.h"
#include "tavo/retrieve/retriever.h"

namespace tavo::py {

// Items never change once made, so the result and its iterators share them.
using ItemList = std::shared_ptr<const std::vector<RetrievedItemData>>;

struct RetrievalResultData {
  ItemList items;  // in packing order
  uint32_t tokens_used = 0;
  uint32_t tokens_budget = 0;
  uint32_t dropped = 0;
  uint32_t candidates_seen = 0;
};

RetrievalResultData result_data(const RetrievalResult& result);

// The class zudeda.RetrievalResult (borrowed; created on first use, null with an
// exception set if that fails).
PyTypeObject* retrieval_result_type();

OwnedRef new_retrieval_result(RetrievalResultData data);

}  // namespace tavo::py
