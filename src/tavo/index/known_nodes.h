// Decoded node versions a caller has at hand, by CID, for the index builds
// to take instead of reading their blocks back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tavo/base/cid.h"
#include "tavo/base/ids.h"
#include "tavo/base/spare_map_nodes.h"
#include "tavo/model/node.h"

namespace tavo {

// A decoded node with the keys of its property values, in property-name
// order: what the builds read of a node.
struct KnownNode {
  Node node;
  std::vector<std::pair<std::string, ProllyKey>> value_keys;
};

// Known nodes by CID. They are held in one block in the order given (a dropped
// one's place taken by the last), with an open-addressed index over it: a bulk
// commit stages thousands, and walks and frees them as a few large blocks
// rather than one heap node each.
class KnownNodes {
 public:
  // The node under `cid`, or null; valid until the next change.
  const KnownNode* find(const Cid& cid) const;
  // Stores `node` under `cid`, replacing any node there.
  void insert_or_assign(const Cid& cid, KnownNode node);
  void erase(const Cid& cid);
  // Room for `n` nodes in all: a bulk commit that knows its count takes one
  // block of that size, not one grown by doubling with a quarter spare.
  void reserve(size_t n);
  size_t size() const { return nodes_.size(); }
  // Moves the nodes of every known node's property map to the back of `out`,
  // leaving the maps empty.
  void extract_prop_nodes(std::vector<MapNode>& out);
  bool empty() const { return nodes_.empty(); }

 private:
  static constexpr uint32_t kFree = UINT32_MAX;

  // The slot holding `cid`, or the free slot where it would go.
  size_t slot_of(const Cid& cid) const;
  size_t home_of(const Cid& cid) const;
  void rehash(size_t slots);

  std::vector<std::pair<Cid, KnownNode>> nodes_;
  // Positions in nodes_, probed linearly from a CID's home slot; a power of
  // two in size and at most half full.
  std::vector<uint32_t> slots_;
};

}  // namespace tavo
