// The structured query: the nodes of the head commit with a given label and,
// optionally, one exact property value. Unranked; answered from the index set
// when a label is given, by a walk over every node otherwise.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavo/base/value.h"
#include "tavo/model/node.h"
#include "tavo/prolly/chunk_cache.h"
#include "tavo/query/filter.h"
#include "tavo/repo/readonly_repo.h"

namespace tavo {

struct StructuredQuery {
  std::optional<std::string> label;  // absent: any label
  // Property name and the value it must equal (an integer never equals a
  // float; NaN equals NaN).
  std::optional<std::pair<std::string, Value>> where_eq;
  std::optional<size_t> limit;  // absent: unlimited
  // Further conditions every result meets (see Filter); absent: none.
  std::optional<Filter> where;
};

// The property condition: `node` has the property with a value equal to the
// wanted one.
bool has_property_value(const Node& node, const std::pair<std::string, Value>& where_eq);

// The matching nodes in node-id order; with a label and a property condition
// at most the one node the property index holds for that value (and then
// only if it meets `where`). No head
// commit: "repository not initialized (op-heads store is empty)". Store,
// decode and encoding errors are returned unchanged. `cache` is optional and
// must serve only the repository's block store.
Result<std::vector<std::shared_ptr<const Node>>> run_query(const ReadonlyRepo& repo,
                                                           const StructuredQuery& q,
                                                           ChunkCache* cache = nullptr);

// The ids of the head commit's nodes that meet `filter`, ascending, found by
// reading every node. No head commit: "repository not initialized (op-heads
// store is empty)".
Result<std::vector<StableId>> scan_matching_ids(const ReadonlyRepo& repo, const Filter& filter,
                                                ChunkCache* cache = nullptr);

}  // namespace tavo
