#include "tavo/session/node_writes.h"

#include "tavo/query/node_lookup.h"

namespace tavo {

SessionResult<bool> delete_node(RepoCell& cell, CommitOptions options, const StableId& id) {
  bool existed = false;
  TAVO_TRY(write(cell, std::move(options), [&](Transaction& txn) -> Result<bool> {
    existed = TAVO_TRY(find_node(txn.base(), id, cell.chunk_cache().get())) != nullptr;
    txn.remove_node(id);
    return true;
  }));
  return existed;
}

SessionResult<bool> update_node(RepoCell& cell, CommitOptions options, const StableId& id,
                                NodeEdit edit) {
  std::optional<ReadonlyRepo> committed =
      TAVO_TRY(write(cell, std::move(options), [&](Transaction& txn) -> Result<bool> {
        std::shared_ptr<const Node> stored =
            TAVO_TRY(find_node(txn.base(), id, cell.chunk_cache().get()));
        if (stored == nullptr) return false;
        Node node;
        node.id = id;
        node.ntype = stored->ntype;
        node.content = stored->content;
        if (!edit.summary) {
          node.summary = stored->summary;
        } else if (!edit.summary->empty()) {
          node.summary = std::move(*edit.summary);
        }
        node.props = edit.props ? std::move(*edit.props) : stored->props;
        TAVO_TRY(txn.add_node(std::move(node)));
        return true;
      }));
  return committed.has_value();
}

}  // namespace tavo
