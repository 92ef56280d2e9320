// View blocks: the head commits, the refs and the tombstones in force.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tavo/base/object_codec.h"
#include "tavo/model/tombstone.h"

namespace tavo {

// Where a ref points: one commit, or the sides of an unresolved conflict.
struct RefTarget {
  enum class Kind : uint8_t { kNormal, kConflicted };
  Kind kind = Kind::kNormal;
  Cid target;                // kNormal
  std::vector<Cid> adds;     // kConflicted
  std::vector<Cid> removes;  // kConflicted

  static RefTarget normal(Cid target) { return {Kind::kNormal, target, {}, {}}; }
  static RefTarget conflicted(std::vector<Cid> adds, std::vector<Cid> removes) {
    return {Kind::kConflicted, Cid(), std::move(adds), std::move(removes)};
  }
  friend bool operator==(const RefTarget&, const RefTarget&) = default;
};

using RefMap = std::map<std::string, RefTarget>;

struct View {
  std::vector<Cid> heads;
  RefMap refs;
  std::map<std::string, RefMap> remote_refs;  // written only when not empty
  std::optional<Cid> wc_commit;
  // At most one per node, in ascending node id order; written only when not empty.
  std::map<StableId, Tombstone> tombstones;
  ValueMap extra;  // preserved unknown fields
  friend bool operator==(const View&, const View&) = default;
};

Result<Block> encode_view(const View& view);
Result<View> decode_view(ByteView bytes);

}  // namespace tavo
