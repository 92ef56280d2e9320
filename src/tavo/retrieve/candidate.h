// A candidate: a node on its way from filtering to packing, with its current
// score and the decoded node (shared, never copied).
#pragma once

#include <memory>

#include "tavo/base/ids.h"
#include "tavo/model/node.h"

namespace tavo {

struct Candidate {
  StableId id;
  float score = 0;
  std::shared_ptr<const Node> node;
};

}  // namespace tavo
