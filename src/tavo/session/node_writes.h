// Writes of one node by id that first read what the head holds: the delete
// that reports whether the node existed, and the update that keeps what the
// caller did not change.
#pragma once

#include <optional>
#include <string>

#include "tavo/session/write_path.h"

namespace tavo {

// What an update changes; absent fields keep the stored value.
struct NodeEdit {
  // The new summary; an empty one clears it.
  std::optional<std::string> summary;
  std::optional<ValueMap> props;
};

// Removes node `id` in a commit, made whether or not the head holds the node.
// True when it did.
SessionResult<bool> delete_node(RepoCell& cell, CommitOptions options, const StableId& id);

// Commits a new version of node `id`: the stored type and content, `edit`
// applied to the stored summary and props. Fields the edit cannot express
// (sparse embedding, context sentence, unknown fields) are not carried over,
// nor are embeddings. False, and nothing committed, when the head has no
// such node.
SessionResult<bool> update_node(RepoCell& cell, CommitOptions options, const StableId& id,
                                NodeEdit edit);

}  // namespace tavo
