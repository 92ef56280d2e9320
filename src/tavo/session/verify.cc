/*
 * Checks a repository from its current operation id down and gathers what is wrong as text lines.
 * A stack-driven walk reads the reachable blocks, recomputes their hashes and decodes their links,
 * noting which blocks are tree chunks and which links come from other blocks. Once the walk is
 * done, the two are matched to find the roots for the tree checker. The optional index rebuild,
 * written to an in-memory overlay, and the storage's own check come last and add to the same
 * report.
 */
#include "tavo/session/verify.h"

#include <unordered_set>

#include "tavo/base/cbor.h"
#include "tavo/base/links.h"
#include "tavo/base/strings.h"
#include "tavo/index/index_build.h"
#include "tavo/model/commit.h"
#include "tavo/prolly/chunk.h"
#include "tavo/prolly/tree_check.h"
#include "tavo/store/memory_stores.h"

namespace tavo {
namespace {

// Reads through to a base store and keeps its own writes in memory, so that a
// rebuild leaves the repository untouched.
class ScratchBlockstore final : public Blockstore {
 public:
  explicit ScratchBlockstore(const Blockstore& base) : base_(base) {}
  std::string debug_string() const override { return "ScratchBlockstore { .. }"; }
  Result<bool> has(const Cid& cid) const override {
    if (TAVO_TRY(own_.has(cid))) return true;
    return base_.has(cid);
  }
  Result<SharedBytes> get(const Cid& cid) const override {
    // A null handle means the overlay lacks the block, so the read falls through to the base; an
    // error from the overlay is returned at once.
    if (SharedBytes b = TAVO_TRY(own_.get(cid))) return b;
    return base_.get(cid);
  }
  Result<void> put_unverified(const Cid& cid, Bytes bytes) override {
    return own_.put_unverified(cid, std::move(bytes));
  }
  Result<void> delete_block(const Cid& cid) override { return own_.delete_block(cid); }

 private:
  const Blockstore& base_;
  MemoryBlockstore own_;
};

// The `_kind` of a decoded block, empty when it has none.
std::string kind_of(const Value& value) {
  const ValueMap* map = value.get_if<ValueMap>();
  if (!map) return {};
  auto it = map->find("_kind");
  if (it == map->end() || !it->second.is<std::string>()) return {};
  return *it->second.get_if<std::string>();
}

}  // namespace

SessionResult<VerifyReport> verify_repository(RepoCell& cell, bool deep) {
  if (auto refused = cell.refusal_before_locking()) return std::unexpected(*refused);
  Snapshot head = TAVO_TRY(cell.snapshot());
  const Blockstore& store = *head.repo.blockstore();
  VerifyReport report;
  auto problem = [&](const Cid& cid, std::string_view what) {
    report.problems.push_back(cat(cid.to_string(), ": ", what));
  };

  // Every reachable block. Tree chunks linked from other blocks are the roots
  // of the trees checked below.
  std::vector<Cid> stack{head.repo.op_id()};
  std::unordered_set<Cid, CidHash> seen{head.repo.op_id()};
  std::unordered_set<Cid, CidHash> chunks;
  std::vector<Cid> linked_from_objects;
  while (!stack.empty()) {
    Cid cid = stack.back();
    stack.pop_back();
    Result<SharedBytes> got = store.get(cid);
    if (!got) {
      problem(cid, got.error().message());
      continue;
    }
    if (!*got) {
      problem(cid, "missing block");
      continue;
    }
    // Counted before the hash check, so a block whose bytes turn out wrong is included, while a
    // missing or unreadable one is not.
    ++report.blocks;
    const Bytes& bytes = **got;
    std::optional<Cid> computed = cid.recompute(bytes);
    if (!computed) {
      problem(cid, "hash function cannot be recomputed");
      continue;
    }
    if (*computed != cid) {
      problem(cid, cat("bytes hash to ", computed->to_string()));
      continue;
    }
    if (cid.codec() != Cid::kDagCbor) continue;
    Result<Value> value = decode_value(bytes);
    Result<std::vector<Cid>> links = block_links(bytes);
    if (!value || !links) {
      problem(cid, cat("does not decode: ", (value ? links.error() : value.error()).message()));
      continue;
    }
    const bool chunk = kind_of(*value) == kTreeKind;
    if (chunk) chunks.insert(cid);
    for (const Cid& link : *links) {
      // Recorded even when the link was seen before: a chunk first reached from another chunk can
      // still be the root of a tree.
      if (!chunk) linked_from_objects.push_back(link);
      if (seen.insert(link).second) stack.push_back(link);
    }
  }

  TreeChecker trees(store, [&](std::string line) { report.problems.push_back(std::move(line)); });
  for (const Cid& root : linked_from_objects) {
    // Needs the finished walk, since a link is recorded before its target is read. A target that
    // was missing, mismatched or undecodable is not in `chunks` and already has its problem line.
    if (chunks.contains(root)) trees.check(root);
  }
  report.chunks = trees.chunks();

  const std::shared_ptr<const Commit>& commit = head.repo.head_commit();
  if (deep && commit && commit->indexes) {
    ScratchBlockstore scratch(store);
    Result<Cid> rebuilt = build_index_set(scratch, commit->nodes, commit->edges);
    // Equal content gives equal CIDs, so comparing the two root CIDs stands for comparing the
    // whole index sets.
    if (!rebuilt) {
      problem(*commit->indexes, cat("index set cannot be rebuilt: ", rebuilt.error().message()));
    } else if (*rebuilt != *commit->indexes) {
      problem(*commit->indexes,
              cat("index set differs from a fresh build (", rebuilt->to_string(), ")"));
    }
    report.index_checked = true;
  }

  if (auto* checkable = dynamic_cast<CheckableStore*>(head.repo.blockstore().get())) {
    if (Result<void> checked = checkable->check_storage(); !checked) {
      report.problems.push_back(cat("storage: ", checked.error().message()));
    }
    // Set whether or not the check passed: it says that the check ran, and a failure shows in
    // `problems`.
    report.storage_checked = true;
  }
  return report;
}

}  // namespace tavo
