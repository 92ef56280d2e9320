// The Python class RetrievedItem: one packed retrieval hit, a plain copy of engine data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pymodule/owned_ref.h"
#include "pymodule/python.h"
#include "tavo/retrieve/pack.h"

namespace tavo::py {

// What an item shows of the engine's RetrievedItem; its node and lane scores
// are not kept.
struct RetrievedItemData {
  std::string node_id;  // canonical id text
  std::string ntype;
  std::optional<std::string> summary;
  std::string rendered;
  uint32_t tokens = 0;
  float score = 0;
  ValueMap props;
  std::string cid;  // the node version's CID text
};

RetrievedItemData item_data(const RetrievedItem& item);

// The class zudeda.RetrievedItem (borrowed; created on first use, null with an
// exception set if that fails).
PyTypeObject* retrieved_item_type();

// A new RetrievedItem holding a copy of `data`.
OwnedRef new_retrieved_item(const RetrievedItemData& data);

}  // namespace tavo::py
