// The commits a node catalog saved beside a repository file has not followed
// yet. Reading a large catalog back costs what its size does, and a commit
// that only appends nodes does not need it: such commits are logged instead,
// and the catalog is read back and carried over them only once something
// asks for it. At close, the log is saved beside the catalog it starts from,
// so that the next open carries on from both.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "tavo/base/bytes.h"
#include "tavo/base/cid.h"
#include "tavo/repo/commit_changes.h"
#include "tavo/repo/readonly_repo.h"
#include "tavo/session/node_catalog.h"

namespace tavo {

// One logged commit: what follow_commit reads of its changes.
struct CatalogStep {
  Cid from;
  Cid to;
  IndexPath index_path = IndexPath::kAppend;
  std::vector<VersionChange> nodes;
};

struct CatalogLog {
  // The commit of the saved catalog the steps start from, and the last
  // step's commit (`saved` itself without steps).
  Cid saved;
  Cid head;
  std::vector<std::shared_ptr<const CatalogStep>> steps;
  size_t nodes = 0;  // node changes over all steps

  // Past this many node changes, carrying the catalog over the log costs
  // about what reading it does, so it is read back and followed instead.
  static constexpr size_t kMaxNodes = 65536;

  // Logs the commit of `changes`, which starts from `head`.
  void add(const CommitChanges& changes);
  bool full() const { return nodes >= kMaxNodes; }

  void append_bytes(Bytes& out) const;
  // nullopt when `bytes` are not a log.
  static std::optional<CatalogLog> from_bytes(ByteView bytes);
};

// The catalog of log.head: the one saved for log.saved, carried over the
// steps (the versions they name read from the repository's store). Null when
// no catalog is saved for log.saved; store and codec errors as reads'.
Result<std::unique_ptr<NodeCatalog>> catch_up(const ReadonlyRepo& repo, const CatalogLog& log);

}  // namespace tavo
