/*
 * Joins several side commits into one stored commit, taking neither the clock nor a random id, so
 * equal sides encode to the same block. The sides are first put in CID order, which fixes the
 * parents, the derived change id and the schema. Their node and edge trees are then merged
 * separately, and tree conflicts are written into the commit as data instead of failing the merge.
 * The index set comes last because it depends on both merged roots.
 */
#include "tavo/repo/commit_merge.h"

#include <algorithm>
#include <string>
#include <vector>

#include "tavo/base/blake3.h"
#include "tavo/index/index_build.h"
#include "tavo/repo/tree_merge.h"

namespace tavo {
namespace {

// Domain of the derived change id; part of the stored format.
constexpr std::string_view kChangeIdDomain = "tavo/merge-change-id/v1";

// A list of {"key", "candidates"} maps, in key order.
Value conflict_list(const std::map<ProllyKey, std::vector<Cid>>& conflicts) {
  ValueList out;
  out.reserve(conflicts.size());
  for (const auto& [key, candidates] : conflicts) {
    ValueList links(candidates.begin(), candidates.end());
    out.emplace_back(ValueMap{{"key", Bytes(key.bytes().begin(), key.bytes().end())},
                              {"candidates", std::move(links)}});
  }
  return out;
}

}  // namespace

ChangeId merge_change_id(std::span<const Cid> parents) {
  Bytes input(kChangeIdDomain.begin(), kChangeIdDomain.end());
  for (const Cid& p : parents) p.append_bytes(input);
  return ChangeId(blake3_id16(input));
}

Result<std::optional<Cid>> merge_commits(Blockstore& store, std::span<const SideCommit> sides,
                                         ChunkCache* cache) {
  if (sides.empty()) return std::nullopt;

  std::vector<const SideCommit*> ordered;
  ordered.reserve(sides.size());
  for (const SideCommit& s : sides) ordered.push_back(&s);
  std::ranges::stable_sort(ordered, std::less{}, &SideCommit::cid);

  std::vector<Cid> parents, node_roots, edge_roots;
  uint64_t latest = 0;
  for (const SideCommit* s : ordered) {
    parents.push_back(s->cid);
    node_roots.push_back(s->commit.nodes);
    edge_roots.push_back(s->commit.edges);
    latest = std::max(latest, s->commit.time);
  }
  TreeMerge nodes = TAVO_TRY(merge_trees(store, node_roots, cache));
  TreeMerge edges = TAVO_TRY(merge_trees(store, edge_roots, cache));

  Commit commit =
      new_commit(merge_change_id(parents), nodes.root, edges.root, ordered.front()->commit.schema,
                 std::string(kMergeAuthor), merge_time(latest), std::string(kMergeCommitMessage));
  // Moved only now, since the change id above is hashed from the same list.
  commit.parents = std::move(parents);

  // A merge without conflicts gets no extra key, and one with conflicts in a single tree names
  // just that tree.
  if (!nodes.conflicts.empty() || !edges.conflicts.empty()) {
    ValueMap conflicts;
    if (!nodes.conflicts.empty()) conflicts.emplace("nodes", conflict_list(nodes.conflicts));
    if (!edges.conflicts.empty()) conflicts.emplace("edges", conflict_list(edges.conflicts));
    commit.extra.emplace(kMergeConflictsKey, std::move(conflicts));
  }

  // Both roots must match the same side: if one side has the merged node tree and another the
  // merged edge tree, neither index set covers the pair and the full build below runs.
  for (const SideCommit* s : ordered) {
    if (s->commit.nodes == nodes.root && s->commit.edges == edges.root && s->commit.indexes) {
      commit.indexes = s->commit.indexes;
      break;
    }
  }
  if (!commit.indexes)
    commit.indexes = TAVO_TRY(build_index_set(store, nodes.root, edges.root, cache));

  return put_block(store, encode_commit(commit));
}

}  // namespace tavo
