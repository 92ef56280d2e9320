#include "tavo/query/node_lookup.h"

#include "tavo/prolly/lookup.h"

namespace tavo {

Result<std::shared_ptr<const Node>> find_node(const ReadonlyRepo& repo, const StableId& id,
                                              ChunkCache* cache) {
  const Commit* head = repo.head_commit().get();
  if (head == nullptr) return nullptr;
  const Blockstore& store = *repo.blockstore();
  std::optional<Cid> cid = TAVO_TRY(lookup(store, head->nodes, ProllyKey(id), cache));
  if (!cid) return nullptr;
  SharedBytes bytes = TAVO_TRY(store.get_required(*cid));
  return std::make_shared<const Node>(TAVO_TRY(decode_node(*bytes)));
}

}  // namespace tavo
