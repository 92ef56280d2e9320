// Producing the index set a full build would give without reading every node
// and edge: the base commit's index set, itself exactly a full build, is
// patched with what one commit changed. Only the label, property and
// adjacency entries the change reaches are rewritten.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "tavo/base/ids.h"
#include "tavo/index/known_nodes.h"
#include "tavo/model/edge.h"
#include "tavo/prolly/chunk_cache.h"

namespace tavo {

// One node id a commit changed, with its decoded versions before and after
// (null: no version on that side) and the keys of their values.
struct NodeVersions {
  StableId id;
  std::optional<Cid> before_cid;
  const KnownNode* before = nullptr;
  std::optional<Cid> after_cid;
  const KnownNode* after = nullptr;
};

struct EdgeVersions {
  StableId id;
  std::optional<Cid> before_cid;
  const Edge* before = nullptr;
  std::optional<Cid> after_cid;
  const Edge* after = nullptr;
};

// The nodes of a commit's node tree by property value: what an update needs
// to find, when the node a property tree keeps for a value leaves or moves
// away, the next node holding that value.
class PropertyHolders {
 public:
  PropertyHolders() = default;
  virtual ~PropertyHolders() = default;
  PropertyHolders(const PropertyHolders&) = delete;
  PropertyHolders& operator=(const PropertyHolders&) = delete;

  // Among the commit's nodes of type `label` whose property `name` has a
  // value with key `key`, the one with the greatest id for which `skip` is
  // false, with its CID; nullopt when there is none.
  virtual std::optional<std::pair<StableId, Cid>> greatest_holder(
      std::string_view label, std::string_view name, const ProllyKey& key,
      const std::function<bool(const StableId&)>& skip) const = 0;
};

// The CID of the index set build_index_set gives over the new node and edge
// trees. `base` must be the index set of the base commit and exactly what
// build_index_set gives over the base trees; `holders` describes the base
// commit's nodes. `nodes` and `edges` list every id whose version changed,
// ascending. New blocks are put with put_unverified. Store and codec errors
// are returned; a caller that wants the full build's own errors then builds
// in full.
Result<Cid> update_index_set(Blockstore& store, const Cid& base,
                             std::span<const NodeVersions> nodes,
                             std::span<const EdgeVersions> edges, const PropertyHolders& holders,
                             ChunkCache* cache = nullptr);

}  // namespace tavo
