// Commit blocks: one state of the graph (tree roots, index set, parents).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tavo/base/ids.h"
#include "tavo/base/object_codec.h"
#include "tavo/model/signature.h"

namespace tavo {

struct Commit {
  ChangeId change_id;
  std::vector<Cid> parents;
  Cid nodes;
  Cid edges;
  Cid schema;
  std::optional<Cid> delta;  // reserved; never set by the system
  std::optional<Cid> indexes;
  std::optional<Cid> embeddings;
  std::string author;
  std::optional<std::string> agent_id;
  std::optional<std::string> task_id;
  uint64_t time = 0;
  std::string message;
  std::optional<Signature> signature;
  ValueMap extra;  // preserved unknown fields
  friend bool operator==(const Commit&, const Commit&) = default;
};

// A new commit with no parents, optional fields or unknown fields.
Commit new_commit(ChangeId change_id, Cid nodes, Cid edges, Cid schema, std::string author,
                  uint64_t time, std::string message);

Result<Block> encode_commit(const Commit& commit);
Result<Commit> decode_commit(ByteView bytes);

}  // namespace tavo
