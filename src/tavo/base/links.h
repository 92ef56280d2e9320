// The links inside a block, for the reachable-block walk.
#pragma once

#include <vector>

#include "tavo/base/bytes.h"
#include "tavo/base/cid.h"
#include "tavo/base/error.h"

namespace tavo {

// Values deeper than this are not walked; part of the walk's contract.
constexpr int kLinkWalkDepthCap = 64;

// Decodes the block as a generic value (strictly, no trailing bytes) and
// returns every link in it in document order, map values in key order.
Result<std::vector<Cid>> block_links(ByteView block);

}  // namespace tavo
