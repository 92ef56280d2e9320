/*
 * Records the commits made since a node catalog was saved as a chain of steps, so that the catalog
 * can be replayed forward. CatalogLog::add extends the chain at head, and append_bytes and
 * from_bytes write and read it in the same field order. catch_up loads the catalog saved for the
 * chain's first commit and takes it through the steps in order with follow_commit.
 */
#include "tavo/session/catalog_log.h"

#include "tavo/session/catalog_follow.h"
#include "tavo/session/derived_bytes.h"
#include "tavo/session/derived_store.h"

namespace tavo {
namespace {

constexpr uint8_t kBefore = 1;
constexpr uint8_t kAfter = 2;

}  // namespace

void CatalogLog::add(const CommitChanges& changes) {
  auto step = std::make_shared<CatalogStep>();
  // Read before head moves below: from_bytes refuses a step that does not start where the previous
  // one ended.
  step->from = head;
  step->to = changes.commit;
  step->index_path = changes.index_path;
  step->nodes.reserve(changes.nodes.size());
  for (const VersionChange& c : changes.nodes) {
    if (c.before != c.after) step->nodes.push_back(c);
  }
  nodes += step->nodes.size();
  head = changes.commit;
  steps.push_back(std::move(step));
}

void CatalogLog::append_bytes(Bytes& out) const {
  DerivedWriter w(out);
  w.cid(saved);
  w.cid(head);
  w.raw(static_cast<uint64_t>(steps.size()));
  for (const auto& step : steps) {
    w.cid(step->from);
    w.cid(step->to);
    w.raw(static_cast<uint8_t>(step->index_path));
    w.raw(static_cast<uint64_t>(step->nodes.size()));
    for (const VersionChange& c : step->nodes) {
      w.id(c.id.bytes());
      // The flags tell the reader which CIDs follow: 2 for an added node, 1 for a removed one, 3
      // for a changed one.
      w.raw(static_cast<uint8_t>((c.before ? kBefore : 0) | (c.after ? kAfter : 0)));
      if (c.before) w.cid(*c.before);
      if (c.after) w.cid(*c.after);
    }
  }
}

std::optional<CatalogLog> CatalogLog::from_bytes(ByteView bytes) {
  DerivedReader r(bytes);
  CatalogLog log;
  log.saved = r.cid();
  log.head = r.cid();
  Cid at = log.saved;
  for (uint64_t n = r.count(8); n > 0 && r.ok(); --n) {
    auto step = std::make_shared<CatalogStep>();
    step->from = r.cid();
    step->to = r.cid();
    auto path = r.raw<uint8_t>();
    if (path > static_cast<uint8_t>(IndexPath::kUpdate) || step->from != at) return std::nullopt;
    step->index_path = static_cast<IndexPath>(path);
    for (uint64_t k = r.count(17); k > 0 && r.ok(); --k) {
      VersionChange& c = step->nodes.emplace_back();
      c.id = StableId(r.id());
      auto has = r.raw<uint8_t>();
      if (has & kBefore) c.before = r.cid();
      if (has & kAfter) c.after = r.cid();
      // follow_commit looks changes up by id: they are in ascending order.
      if (step->nodes.size() > 1 && !(step->nodes[step->nodes.size() - 2].id < c.id)) {
        return std::nullopt;
      }
    }
    at = step->to;
    log.nodes += step->nodes.size();
    log.steps.push_back(std::move(step));
  }
  // Without steps, `at` is still the saved commit, so such a log passes only when saved equals
  // head.
  if (!r.at_end() || at != log.head) return std::nullopt;
  return log;
}

Result<std::unique_ptr<NodeCatalog>> catch_up(const ReadonlyRepo& repo, const CatalogLog& log) {
  std::unique_ptr<NodeCatalog> catalog = load_catalog(repo, log.saved);
  // A null catalog is a successful result here; a failing step below returns its error instead,
  // and the half-changed catalog is dropped.
  if (catalog == nullptr) return nullptr;
  const Blockstore& store = *repo.blockstore();
  for (const auto& step : log.steps) {
    CommitChanges changes;
    changes.base_commit = step->from;
    changes.commit = step->to;
    changes.index_path = step->index_path;
    changes.nodes = step->nodes;
    // No decoded nodes are handed over, so follow_commit reads the versions from the store.
    TAVO_TRY(follow_commit(*catalog, changes, store));
  }
  return catalog;
}

}  // namespace tavo
