// What a commit changed, handed back by the commit so that whatever keeps
// data derived from the head (kept indexes, caches) can follow it without
// reading the transaction's staging area.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavo/base/cid.h"
#include "tavo/base/ids.h"
#include "tavo/index/index_build.h"
#include "tavo/model/embedding.h"

namespace tavo {

// One staged id whose version the commit changed. `before` is the version in
// the base head commit, `after` the one in the new commit; absent means no
// version (added: no before; removed: no after).
struct VersionChange {
  StableId id;
  std::optional<Cid> before;
  std::optional<Cid> after;
  friend bool operator==(const VersionChange&, const VersionChange&) = default;
};

// How the commit produced its index set.
enum class IndexPath : uint8_t {
  kAppend,     // appended the added nodes to the base's index set
  kFullBuild,  // built over the new trees
  kUpdate,     // patched the base's, giving what a full build gives
};

// One entry of an embedding bucket a commit wrote, without its vector (that
// is in the bucket's block).
struct EmbeddedModel {
  std::string model;
  uint32_t dim = 0;
  friend bool operator==(const EmbeddedModel&, const EmbeddedModel&) = default;
};

struct CommitChanges {
  std::optional<Cid> base_commit;  // the base's head commit; absent before the first commit
  Cid commit;                      // the new head commit
  // Every staged id with a version before or after the commit, in id order;
  // a re-added identical version has before == after.
  std::vector<VersionChange> nodes;
  std::vector<VersionChange> edges;
  // The entries of the embedding buckets the commit wrote, one per model of
  // each bucket, by node version CID ascending. Flat: a bulk commit writes
  // thousands.
  std::vector<std::pair<Cid, EmbeddedModel>> embeddings;
  IndexPath index_path = IndexPath::kFullBuild;
  // Node versions the commit had decoded at hand (staged ones, old versions
  // it read), by CID; not necessarily every version in `nodes`.
  KnownNodes decoded_nodes;
};

}  // namespace tavo
