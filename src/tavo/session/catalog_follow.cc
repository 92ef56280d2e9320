#include "tavo/session/catalog_follow.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "tavo/index/value_key.h"
#include "tavo/prolly/cursor.h"
#include "tavo/prolly/lookup.h"

namespace tavo {
namespace {

// The node version `cid`, from the commit's decoded versions or the store.
Result<const Node*> version(const CommitChanges& changes, const Blockstore& store, const Cid& cid,
                            std::optional<Node>& fetched) {
  if (const KnownNode* known = changes.decoded_nodes.find(cid)) return &known->node;
  SharedBytes bytes = TAVO_TRY(store.get_required(cid));
  return &fetched.emplace(TAVO_TRY(decode_node(*bytes)));
}

}  // namespace

const PropertyHolders* CatalogCompanion::holders_for(const Cid& base_commit) {
  if (base_ == nullptr && load_) {
    loaded_ = std::exchange(load_, nullptr)();
    base_ = loaded_;
  }
  if (base_ == nullptr || base_->commit() != base_commit || !base_->index_is_full_build()) {
    return nullptr;
  }
  return base_.get();
}

void CatalogCompanion::saw_node(const StableId& id, const Cid& cid, const Node& node) {
  if (!collect_ || broken_) return;
  if (built_ == nullptr) built_ = std::make_unique<NodeCatalog>(Cid());
  // Only an error from add breaks the collection; the bool inside the result is not looked at.
  // Once broken, later visits are skipped and take_built gives null.
  if (!built_->add(id, cid, node)) broken_ = true;
}

// Moves the catalog out, so it is called once, after the last visit. The commit is set here
// because the catalog was begun under an empty CID.
std::unique_ptr<NodeCatalog> CatalogCompanion::take_built(const Cid& commit) {
  if (!collect_ || broken_) return nullptr;
  // A build that saw no node describes an empty node tree.
  if (built_ == nullptr) built_ = std::make_unique<NodeCatalog>(Cid());
  built_->set_commit(commit);
  built_->set_index_is_full_build(true);
  return std::move(built_);
}

Result<std::unique_ptr<NodeCatalog>> build_catalog(const ReadonlyRepo& repo, ChunkCache* cache) {
  const Commit* head = repo.head_commit().get();
  if (head == nullptr) return std::unexpected(Error::not_initialized());
  auto catalog = std::make_unique<NodeCatalog>(*repo.head_commit_cid());
  const Blockstore& store = *repo.blockstore();
  std::vector<TreeEntry> nodes = TAVO_TRY(read_tree(store, head->nodes, cache));
  for (const auto& [key, cid] : nodes) {
    SharedBytes bytes = TAVO_TRY(store.get_required(cid));
    Node node = TAVO_TRY(decode_node(*bytes));
    TAVO_TRY(catalog->add(key.as_stable_id(), cid, node));
  }
  return catalog;
}

Result<std::optional<FullIndexMark>> follow_full_index(const std::optional<FullIndexMark>& known,
                                                       const CommitChanges& changes,
                                                       const Cid& node_root,
                                                       const Blockstore& store, ChunkCache* cache) {
  const bool from_base = known && changes.base_commit && known->commit == *changes.base_commit;
  if (changes.index_path == IndexPath::kAppend) {
    // An append changes only additions, listed by id.
    if (!from_base || changes.nodes.empty() ||
        (known->bound && !(*known->bound < changes.nodes.front().id))) {
      return std::nullopt;
    }
    return FullIndexMark{changes.commit, changes.nodes.back().id};
  }
  // A full build, or a patch giving what it gives. A patch adds no id beyond
  // the ones it changed, so the base's bound still holds with them.
  std::optional<StableId> bound;
  if (from_base && changes.index_path == IndexPath::kUpdate) {
    bound = known->bound;
    if (!changes.nodes.empty() && (!bound || *bound < changes.nodes.back().id)) {
      bound = changes.nodes.back().id;
    }
  } else if (std::optional<ProllyKey> greatest = TAVO_TRY(greatest_key(store, node_root, cache))) {
    bound = greatest->as_stable_id();
  }
  return FullIndexMark{changes.commit, bound};
}

Result<void> follow_commit(NodeCatalog& catalog, const CommitChanges& changes,
                           const Blockstore& store) {
  // The append keeps, per value, the greatest added holder; a full build
  // keeps the greatest of all. They differ when a node the commit did not
  // touch holds the value with a greater id and the same label.
  bool full = changes.index_path != IndexPath::kAppend || catalog.index_is_full_build();
  std::vector<const VersionChange*> overtaken;
  std::optional<Node> fetched;
  for (const VersionChange& c : changes.nodes) {
    if (c.before == c.after) continue;
    const KnownNode* known_before = c.before ? changes.decoded_nodes.find(*c.before) : nullptr;
    const KnownNode* known_after = c.after ? changes.decoded_nodes.find(*c.after) : nullptr;
    if (known_before != nullptr && known_after != nullptr &&
        known_before->node.ntype == known_after->node.ntype &&
        known_before->value_keys == known_after->value_keys) {
      // The same label and values (their keys tell): only the version moves.
      catalog.set_version(c.id, *c.after);
      continue;
    }
    if (known_before != nullptr) {
      catalog.remove(c.id, *known_before);
    } else if (c.before) {
      const Node* before = TAVO_TRY(version(changes, store, *c.before, fetched));
      TAVO_TRY(catalog.remove(c.id, *before));
    }
    bool greatest = true;
    if (known_after != nullptr) {
      greatest = catalog.add(c.id, *c.after, *known_after);
    } else if (c.after) {
      const Node* after = TAVO_TRY(version(changes, store, *c.after, fetched));
      greatest = TAVO_TRY(catalog.add(c.id, *c.after, *after));
    }
    if (!greatest) overtaken.push_back(&c);
  }
  auto changed = [&](const StableId& id) {
    auto it = std::lower_bound(changes.nodes.begin(), changes.nodes.end(), id,
                               [](const VersionChange& c, const StableId& x) { return c.id < x; });
    return it != changes.nodes.end() && it->id == id;
  };
  if (changes.index_path == IndexPath::kAppend) {
    for (const VersionChange* c : overtaken) {
      if (!full) break;
      const Node* added = TAVO_TRY(version(changes, store, *c->after, fetched));
      for (const auto& [name, value] : added->props) {
        auto greatest = catalog.greatest_holder(added->ntype, name, TAVO_TRY(value_key(value)),
                                                [](const StableId&) { return false; });
        if (greatest && !changed(greatest->first)) full = false;
      }
    }
  }
  catalog.set_commit(changes.commit);
  catalog.set_index_is_full_build(full);
  return {};
}

}  // namespace tavo
