// What a commit may borrow from whoever keeps data derived from the base
// (a session): the nodes by property value, so that a commit whose index set
// the pipeline would build in full patches the base's instead, and a look at
// every node when it does build in full, so that the data can be rebuilt in
// the same pass. The index set is the same either way.
#pragma once

#include "tavo/base/cid.h"
#include "tavo/base/ids.h"
#include "tavo/index/index_update.h"
#include "tavo/model/node.h"

namespace tavo {

// Used by one commit at a time, on the committing thread.
class IndexCompanion {
 public:
  IndexCompanion() = default;
  virtual ~IndexCompanion() = default;
  IndexCompanion(const IndexCompanion&) = delete;
  IndexCompanion& operator=(const IndexCompanion&) = delete;

  // The holders of the nodes of commit `base_commit`, when the companion has
  // them and knows that commit's index set to be exactly the full build over
  // its trees; nullptr otherwise. Valid until the commit returns.
  virtual const PropertyHolders* holders_for(const Cid& base_commit) = 0;
  // Called for each node, in id order, when the commit builds its index set
  // in full.
  virtual void saw_node(const StableId& id, const Cid& cid, const Node& node) = 0;
};

}  // namespace tavo
