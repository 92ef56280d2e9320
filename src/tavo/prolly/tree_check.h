// Checking a stored Prolly tree against its rules: keys ascending within and
// across chunks, each internal boundary equal to the first key under its
// child, and every chunk cut where the boundary rule cuts.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "tavo/store/blockstore.h"

namespace tavo {

class TreeChecker {
 public:
  // `report` gets one line per problem found ("<chunk cid>: what").
  TreeChecker(const Blockstore& store, std::function<void(std::string)> report)
      : store_(store), report_(std::move(report)) {}

  // Checks the tree at `root`. A chunk already checked in the same position
  // (last at its level or not) by an earlier call is not read again, so trees
  // sharing chunks cost what their differences cost.
  void check(const Cid& root);
  // Chunks read so far.
  size_t chunks() const { return chunks_; }

 private:
  // Checks the subtree at `cid` whose keys must lie in [lo, hi) (when given)
  // and returns its first key, nullopt when it could not be read.
  std::optional<ProllyKey> check_chunk(const Cid& cid, bool last, const ProllyKey* lo,
                                       const ProllyKey* hi, int depth);
  std::optional<ProllyKey> check_unseen(const Cid& cid, bool last, const ProllyKey* lo,
                                        const ProllyKey* hi, int depth);

  const Blockstore& store_;
  std::function<void(std::string)> report_;
  // First key of each subtree checked, by (root chunk, last at its level).
  std::map<std::pair<Cid, bool>, std::optional<ProllyKey>> seen_;
  size_t chunks_ = 0;
};

}  // namespace tavo
