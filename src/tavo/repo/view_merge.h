// The merge of concurrent views against the view they started from.
#pragma once

#include <optional>
#include <span>

#include "tavo/model/view.h"

namespace tavo {

// The ref `base` became on the sides; none when it is removed. Unchanged
// sides keep it, sides that agree win, and otherwise every side's targets
// (a normal target counts +1 for its commit, a conflicted one +1 for each add
// and -1 for each remove) are summed less n-1 times the base's: one commit
// left over is a normal target, nothing left removes the ref, anything else
// is a conflict with its adds and removes in CID order.
std::optional<RefTarget> merge_ref(const RefTarget* base, std::span<const RefTarget* const> sides);

// The view merging `sides` (in head order) into `base`: refs by merge_ref;
// heads the sorted union of all heads; remote refs and working-copy commit
// from the first side that has them, else from the base; the base's
// tombstones overridden by each side's in turn; everything else from the base.
View merge_views(const View& base, std::span<const View> sides);

}  // namespace tavo
