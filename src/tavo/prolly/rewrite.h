// Applying a batch of changes to a tree: removals of keys and upserts of
// entries turn a base root into a new root.
#pragma once

#include <span>

#include "tavo/prolly/chunk_cache.h"

namespace tavo {

// The root of the base tree with `removals` dropped and then `upserts`
// applied (a key both removed and upserted ends up with the upserted value;
// removing an absent key does nothing). Both spans must be strictly ascending
// by key; unsorted input is a caller bug and an internal fault.
//
// The result is exactly the root that rewrite_tree_full returns, but only the
// chunks the changes reach are read and written: the chunks from the first
// one a change touches are cut anew until a new boundary falls where an old
// one was, untouched chunks are kept by CID, and each level above is patched
// the same way. The base's boundaries are trusted where no change falls:
// untouched chunks and the items of a touched chunk before its first change
// are taken as cut by the boundary rule. A base whose shape is visibly wrong
// (leaves at several depths, keys out of order) is rewritten in full. New
// chunks are put with put_unverified once the new root is known. `cache` is
// optional and must serve only `store`.
//
// With `before`, it is also given the base's value of every key the changes
// name (the union of both spans, ascending; nullopt where the base has none),
// read from the leaves the rewrite reads anyway.
Result<Cid> rewrite_tree(Blockstore& store, const Cid& base_root,
                         std::span<const TreeEntry> upserts, std::span<const ProllyKey> removals,
                         ChunkCache* cache = nullptr,
                         std::vector<std::optional<Cid>>* before = nullptr);

// The reference algorithm: read every entry of the base, apply the changes,
// build a new tree from the result.
Result<Cid> rewrite_tree_full(Blockstore& store, const Cid& base_root,
                              std::span<const TreeEntry> upserts,
                              std::span<const ProllyKey> removals);

}  // namespace tavo
