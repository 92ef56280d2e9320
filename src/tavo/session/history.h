// The history of an open repository: its operations newest first, the past
// states they name, what changed between two states, and the versions of one
// node. A state is named by an operation id or by a commit CID.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavo/model/node.h"
#include "tavo/model/operation.h"
#include "tavo/session/repo_cell.h"

namespace tavo {

struct LogEntry {
  Cid op_id;
  std::shared_ptr<const Operation> op;
  // The head commit of the operation's view.
  std::optional<Cid> commit;
  // The commit's message, when the operation made that commit (its parents'
  // views name other commits).
  std::optional<std::string> message;
};

// The operations reachable from the head's, newest first: every parent is
// followed, and each operation is listed once, by time with ties in
// operation-id order. At most `limit`; the cost follows what is listed.
SessionResult<std::vector<LogEntry>> operation_log(RepoCell& cell, std::optional<size_t> limit);

// A read-only view cell at the state `ref` names: an operation (pinned at
// it), or a commit (pinned at the newest operation reachable from the head
// whose view has it as head commit). Inner nullopt when `ref` names neither.
SessionResult<std::optional<std::shared_ptr<RepoCell>>> open_view(RepoCell& cell, const Cid& ref);

struct NodeDiff {
  std::vector<StableId> added;
  std::vector<StableId> removed;
  std::vector<StableId> changed;  // present in both with another version
};

// The nodes that differ from state `from` to state `to` (the head when
// absent), each list ascending. Only the node-tree chunks that differ are
// read. Inner nullopt when a ref names no operation or commit.
SessionResult<std::optional<NodeDiff>> diff_states(RepoCell& cell, const Cid& from,
                                                   const std::optional<Cid>& to);

struct NodeHistoryEntry {
  Cid commit;
  uint64_t time = 0;
  std::string author;
  std::string message;
  // The version the commit holds; null for the commit that removed the node.
  std::shared_ptr<const Node> node;
};

// The commits, newest first, in which node `id` got a version that none of
// the commit's parents held, or lost the version they held. Walks the
// commit history from the head; at most `limit` entries.
SessionResult<std::vector<NodeHistoryEntry>> node_history(RepoCell& cell, const StableId& id,
                                                          std::optional<size_t> limit);

}  // namespace tavo
