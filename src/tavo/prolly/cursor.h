// In-order iteration over a Prolly tree, holding one decoded chunk per level.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "tavo/prolly/chunk_cache.h"

namespace tavo {

class Cursor {
 public:
  // A cursor before the first entry of the tree under `root`. It keeps the
  // store alive; `cache` is optional, must serve only `store` and outlive
  // the cursor.
  static Result<Cursor> open(std::shared_ptr<const Blockstore> store, const Cid& root,
                             ChunkCache* cache = nullptr);

  // The next entry in ascending key order, or nullopt at the end. After the
  // end or an error the cursor yields nothing further. A key that does not
  // ascend (a damaged tree) is "corrupt block: <cid of its leaf>".
  Result<std::optional<TreeEntry>> next();

 private:
  Cursor(std::shared_ptr<const Blockstore> store, ChunkCache* cache)
      : store_(std::move(store)), cache_(cache) {}
  // Walks from `cid` down to its leftmost leaf, pushing a frame per internal chunk.
  Result<void> descend(const Cid& cid);

  struct Frame {
    std::shared_ptr<const Chunk> chunk;
    size_t next;  // index of the next child to visit
  };
  std::shared_ptr<const Blockstore> store_;
  ChunkCache* cache_;
  std::vector<Frame> stack_;
  std::shared_ptr<const Chunk> leaf_;
  Cid leaf_cid_;
  size_t next_ = 0;
  std::optional<ProllyKey> last_;  // the key returned last
  bool done_ = false;
};

// Every entry of the tree, in ascending key order; keys that do not ascend
// are "corrupt block: <cid of the leaf>".
Result<std::vector<TreeEntry>> read_tree(const Blockstore& store, const Cid& root,
                                         ChunkCache* cache = nullptr);

}  // namespace tavo
