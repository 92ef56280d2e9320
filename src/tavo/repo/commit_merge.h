// The merge commit of the head commits of concurrent heads.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "tavo/model/commit.h"
#include "tavo/prolly/chunk_cache.h"

namespace tavo {

// A head commit with its CID.
struct SideCommit {
  Cid cid;
  Commit commit;
};

// Author and message of every merge commit, and the extra top-level key that
// records tree conflicts in it: part of the stored format.
inline constexpr std::string_view kMergeAuthor = "tavo";
inline constexpr std::string_view kMergeCommitMessage = "tavo merge commit";
inline constexpr std::string_view kMergeConflictsKey = "_merge_conflicts";

// One microsecond after `latest`, the time of merge commits and operations;
// the end of time stays there rather than wrapping to 0.
inline uint64_t merge_time(uint64_t latest) {
  return latest == std::numeric_limits<uint64_t>::max() ? latest : latest + 1;
}

// The first 16 bytes of BLAKE3 over "tavo/merge-change-id/v1" and the binary
// CIDs of `parents`, in order.
ChangeId merge_change_id(std::span<const Cid> parents);

// Writes the commit that merges `sides` and returns its CID; none when there
// are no sides. Its node and edge trees are the union merges of the sides'
// trees; its parents are the sides' CIDs in CID order (a commit given twice
// is listed twice); schema from the first parent, time one past the latest;
// no embeddings. Tree conflicts are recorded under "_merge_conflicts". The
// index set is borrowed from a side whose trees equal the merged ones, else
// built in full. Every block is put with put_unverified; errors of the tree
// merges, the index build and the store are returned unchanged. `cache` is
// optional and must serve only `store`.
Result<std::optional<Cid>> merge_commits(Blockstore& store, std::span<const SideCommit> sides,
                                         ChunkCache* cache = nullptr);

}  // namespace tavo
