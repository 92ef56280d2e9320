/*
 * Resolves ids to node CIDs through the head commit's node tree, then reads and decodes the node
 * blocks. find_nodes looks the ids up one by one and leaves the block reads to nodes_at_versions,
 * which makes them in one batch. Results keep the positions of their inputs, with nullptr where
 * nothing is stored.
 */
#include "tavo/query/node_lookup.h"

#include "tavo/prolly/lookup.h"

namespace tavo {

Result<std::shared_ptr<const Node>> find_node(const ReadonlyRepo& repo, const StableId& id,
                                              ChunkCache* cache) {
  // This pointer shares no ownership, so it relies on `repo` keeping the commit alive.
  const Commit* head = repo.head_commit().get();
  if (head == nullptr) return nullptr;
  const Blockstore& store = *repo.blockstore();
  std::optional<Cid> cid = TAVO_TRY(lookup(store, head->nodes, ProllyKey(id), cache));
  if (!cid) return nullptr;
  SharedBytes bytes = TAVO_TRY(store.get_required(*cid));
  return std::make_shared<const Node>(TAVO_TRY(decode_node(*bytes)));
}

Result<std::vector<std::shared_ptr<const Node>>> find_nodes(const ReadonlyRepo& repo,
                                                            std::span<const StableId> ids,
                                                            ChunkCache* cache) {
  const Commit* head = repo.head_commit().get();
  // One null pointer per id, so callers can still match results to ids by position.
  if (head == nullptr) return std::vector<std::shared_ptr<const Node>>(ids.size());
  const Blockstore& store = *repo.blockstore();
  std::vector<std::optional<Cid>> versions;
  versions.reserve(ids.size());
  for (const StableId& id : ids) {
    versions.push_back(TAVO_TRY(lookup(store, head->nodes, ProllyKey(id), cache)));
  }
  return nodes_at_versions(store, versions);
}

Result<std::vector<std::shared_ptr<const Node>>> nodes_at_versions(
    const Blockstore& store, std::span<const std::optional<Cid>> versions) {
  std::vector<Cid> listed;
  for (const std::optional<Cid>& version : versions) {
    if (version) listed.push_back(*version);
  }
  std::vector<SharedBytes> blocks = TAVO_TRY(store.get_many(listed));
  std::vector<std::shared_ptr<const Node>> out(versions.size());
  // `next` counts blocks while `i` counts versions, as absent versions were left out of the batch.
  // For versions A, none, B the batch is A, B: out[0] takes blocks[0], out[1] stays null and
  // out[2] takes blocks[1]. This needs get_many to answer in the order asked, with one slot per
  // CID.
  size_t next = 0;
  for (size_t i = 0; i < versions.size(); ++i) {
    if (!versions[i]) continue;
    const SharedBytes& bytes = blocks[next++];
    if (!bytes) return std::unexpected(Error::not_found(*versions[i]));
    out[i] = std::make_shared<const Node>(TAVO_TRY(decode_node(*bytes)));
  }
  return out;
}

}  // namespace tavo
