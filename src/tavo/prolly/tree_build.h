// Building a Prolly tree from sorted entries: the leaf level is cut by the
// boundary rule, then each level of chunk references is cut the same way
// until one reference, the root, remains.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <vector>

#include "tavo/base/object_codec.h"
#include "tavo/prolly/chunk.h"
#include "tavo/prolly/chunk_cache.h"
#include "tavo/store/blockstore.h"

namespace tavo {

// Builds the tree of `entries` (keys strictly ascending; unsorted input is a
// caller bug and an internal fault) and returns its root. Every chunk is put
// with put_unverified, and then into `cache` when one is given (it must serve
// only `store`); the first store failure stops the build.
Result<Cid> build_tree(Blockstore& store, std::span<const TreeEntry> entries,
                       ChunkCache* cache = nullptr);
Result<Cid> build_tree(Blockstore& store, const std::map<ProllyKey, Cid>& entries,
                       ChunkCache* cache = nullptr);
// Puts the empty leaf chunk and returns its CID, the root of the empty tree.
Result<Cid> build_empty_tree(Blockstore& store);

// Sorts `entries` by key and keeps, of equal keys, the entry that came last:
// a build's input from entries gathered in the order where the last wins.
void sort_keeping_last(std::vector<TreeEntry>& entries);

// Receives each finished chunk block, in the order the build makes them, with
// the items it was made of and whether it is a leaf.
using ChunkSink = std::function<Result<void>(Block, std::span<const TreeEntry> items, bool leaf)>;

// Cuts one level of items (entries for a leaf level, chunk references
// above) into chunks, hands each to `sink` and appends its reference to
// `refs`.
Result<void> chunk_level(std::span<const TreeEntry> items, bool leaf, const ChunkSink& sink,
                         std::vector<TreeEntry>& refs);
// Builds the internal levels above `level` (one or more chunk references)
// and returns the root.
Result<Cid> build_upper_levels(std::vector<TreeEntry> level, const ChunkSink& sink);

}  // namespace tavo
