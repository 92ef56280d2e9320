/*
 * Turns several head operations into one. Each head is followed to its view and, where there is
 * one, its head commit; the views are merged against the view of the lowest common ancestor, while
 * the commits are merged among themselves without a base. The merged view and operation are put
 * before the op-heads update, so the blocks that the new head names are already in the store when
 * it is registered.
 */
#include "tavo/repo/merge.h"

#include <algorithm>
#include <string>
#include <vector>

#include "tavo/base/strings.h"
#include "tavo/model/commit.h"
#include "tavo/model/operation.h"
#include "tavo/model/view.h"
#include "tavo/repo/commit_merge.h"
#include "tavo/repo/lca.h"
#include "tavo/repo/view_merge.h"

namespace tavo {
namespace {

Result<Operation> fetch_operation(const Blockstore& blocks, const Cid& id) {
  SharedBytes bytes = TAVO_TRY(blocks.get_required(id));
  return decode_operation(*bytes);
}

Result<View> fetch_view(const Blockstore& blocks, const Cid& id) {
  SharedBytes bytes = TAVO_TRY(blocks.get_required(id));
  return decode_view(*bytes);
}

// "merge N op-heads: <id> <id> ..."
std::string merge_description(std::span<const Cid> heads) {
  std::string out = cat("merge ", heads.size(), " op-heads:");
  for (const Cid& h : heads) out += cat(" ", h.to_string());
  return out;
}

}  // namespace

Result<Cid> merge_heads(Blockstore& blocks, OpHeadsStore& op_heads, std::span<const Cid> heads_in) {
  std::vector<Cid> heads(heads_in.begin(), heads_in.end());
  // The parents, the views and the description take their order from this sort, so the caller's
  // order has no effect.
  std::ranges::sort(heads);

  uint64_t latest = 0;
  std::vector<View> views;
  std::vector<SideCommit> commits;
  views.reserve(heads.size());
  for (const Cid& head : heads) {
    Operation op = TAVO_TRY(fetch_operation(blocks, head));
    latest = std::max(latest, op.time);
    View view = TAVO_TRY(fetch_view(blocks, op.view));
    // A head without a commit still contributes its view, so `commits` can be shorter than
    // `views`, or empty.
    if (!view.heads.empty()) {
      const Cid& cid = view.heads.front();
      SharedBytes bytes = TAVO_TRY(blocks.get_required(cid));
      commits.push_back(SideCommit{cid, TAVO_TRY(decode_commit(*bytes))});
    }
    views.push_back(std::move(view));
  }

  std::optional<Cid> ancestor = TAVO_TRY(lowest_common_ancestor(blocks, heads));
  if (!ancestor) return std::unexpected(Error::no_common_ancestor());
  Operation base_op = TAVO_TRY(fetch_operation(blocks, *ancestor));
  View base_view = TAVO_TRY(fetch_view(blocks, base_op.view));

  View merged = merge_views(base_view, views);
  ChunkCache cache;
  // With no commits there is no merge commit, and `merged` keeps the heads merge_views gave it.
  if (std::optional<Cid> commit = TAVO_TRY(merge_commits(blocks, commits, &cache))) {
    merged.heads = {*commit};
  }
  Cid view_cid = TAVO_TRY(put_block(blocks, encode_view(merged)));

  // Head operations at times 5 and 9 give a merge at time 10; the merge commit derives its own
  // time from the commits.
  Operation op = new_operation(view_cid, std::string(kMergeAuthor), merge_time(latest),
                               merge_description(heads));
  op.parents = heads;
  Cid op_cid = TAVO_TRY(put_block(blocks, encode_operation(op)));

  TAVO_TRY(op_heads.update(op_cid, heads));
  return op_cid;
}

}  // namespace tavo
