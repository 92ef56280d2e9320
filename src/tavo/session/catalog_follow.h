// How the session's node catalog comes to be and follows the head: built by
// reading every node once (or from the visits of a full index build), then
// carried through each commit by the versions the commit changed.
#pragma once

#include <functional>
#include <memory>

#include "tavo/prolly/chunk_cache.h"
#include "tavo/repo/commit_changes.h"
#include "tavo/repo/index_companion.h"
#include "tavo/repo/readonly_repo.h"
#include "tavo/session/node_catalog.h"

namespace tavo {

// A commit's companion: lends the catalog of the base, and, with `collect`,
// collects a new catalog when the commit builds its index set in full.
// Without a base, it asks `load` for one the first time the commit needs it
// (a commit that only appends nodes does not).
class CatalogCompanion final : public IndexCompanion {
 public:
  using Loader = std::function<std::shared_ptr<NodeCatalog>()>;
  CatalogCompanion(std::shared_ptr<const NodeCatalog> base, bool collect, Loader load = nullptr)
      : base_(std::move(base)), load_(std::move(load)), collect_(collect) {}

  const PropertyHolders* holders_for(const Cid& base_commit) override;
  void saw_node(const StableId& id, const Cid& cid, const Node& node) override;

  // Lets go of the base catalog, so that the cell may change it in place.
  void release_base() { base_.reset(); }
  // The catalog `load` gave, if it was asked.
  std::shared_ptr<NodeCatalog> take_loaded() { return std::move(loaded_); }
  // The catalog a full build's visits made, for `commit`; null when none
  // was collected or a visit could not be taken in.
  std::unique_ptr<NodeCatalog> take_built(const Cid& commit);

 private:
  std::shared_ptr<const NodeCatalog> base_;
  Loader load_;
  std::shared_ptr<NodeCatalog> loaded_;
  std::unique_ptr<NodeCatalog> built_;
  bool collect_;
  bool broken_ = false;
};

// A commit whose index set is known to be exactly the full build over its
// trees, found without any catalog: so that a catalog built later from its
// nodes may patch it instead of building it again.
struct FullIndexMark {
  Cid commit;
  // No id in the commit's node tree is greater (nullopt: the tree is empty).
  std::optional<StableId> bound;
};

// The mark of changes.commit, given the mark of whichever commit is known
// (nullopt when none). An append keeps it when every added id is greater than
// the bound of its base, since then the added nodes win each of their values
// in both builds. `store` gives the new node tree's greatest id after a build.
Result<std::optional<FullIndexMark>> follow_full_index(const std::optional<FullIndexMark>& known,
                                                       const CommitChanges& changes,
                                                       const Cid& node_root,
                                                       const Blockstore& store, ChunkCache* cache);

// The catalog of the head commit, from every node of its node tree. Its index
// set is not taken to be a full build. No head commit: "repository not
// initialized (op-heads store is empty)"; store and codec errors as a walk's.
Result<std::unique_ptr<NodeCatalog>> build_catalog(const ReadonlyRepo& repo, ChunkCache* cache);

// Carries `catalog`, which describes changes.base_commit, to changes.commit:
// the versions the commit changed leave and come in, read from `store` when
// the commit did not have them decoded. Records whether the new commit's
// index set is a full build's. On an error the catalog is left half-changed
// and must be dropped.
Result<void> follow_commit(NodeCatalog& catalog, const CommitChanges& changes,
                           const Blockstore& store);

}  // namespace tavo
