/*
 * Reads a Prolly tree's entries in key order, lazily or all at once. Cursor keeps a stack of
 * internal chunks, each with the index of its next unvisited child; descend fills the stack down
 * to a leaf, and next drains that leaf, then climbs to the nearest frame with a child left.
 * read_tree makes the same walk with a list of CIDs.
 */
#include "tavo/prolly/cursor.h"

namespace tavo {

Result<Cursor> Cursor::open(std::shared_ptr<const Blockstore> store, const Cid& root,
                            ChunkCache* cache) {
  Cursor c(std::move(store), cache);
  TAVO_TRY(c.descend(root));
  return c;
}

Result<void> Cursor::descend(const Cid& cid) {
  Cid at = cid;
  std::shared_ptr<const Chunk> chunk = TAVO_TRY(load_chunk(*store_, at, cache_));
  while (!chunk->leaf) {
    at = chunk->items.front().second;
    // Child 0 is being descended into now, so the frame resumes at 1.
    stack_.push_back(Frame{std::move(chunk), 1});
    chunk = TAVO_TRY(load_chunk(*store_, at, cache_));
  }
  leaf_ = std::move(chunk);
  leaf_cid_ = at;
  next_ = 0;
  return {};
}

Result<std::optional<TreeEntry>> Cursor::next() {
  while (!done_) {
    if (next_ < leaf_->items.size()) {
      const TreeEntry& entry = leaf_->items[next_++];
      // last_ outlives each leaf, so this also checks the step from one leaf to the next.
      if (last_ && !(*last_ < entry.first)) {
        done_ = true;
        stack_.clear();
        return std::unexpected(Error::corrupt_block(leaf_cid_));
      }
      last_ = entry.first;
      return entry;
    }
    leaf_.reset();
    while (!stack_.empty() && stack_.back().next == stack_.back().chunk->items.size()) {
      stack_.pop_back();
    }
    if (stack_.empty()) break;
    Frame& top = stack_.back();
    // The index moves on before the descent, whose pushes may reallocate stack_ and invalidate
    // top.
    Cid child = top.chunk->items[top.next++].second;
    if (auto r = descend(child); !r) {
      done_ = true;
      stack_.clear();
      return std::unexpected(std::move(r).error());
    }
  }
  done_ = true;
  return std::nullopt;
}

Result<std::vector<TreeEntry>> read_tree(const Blockstore& store, const Cid& root,
                                         ChunkCache* cache) {
  std::vector<TreeEntry> out;
  // Chunks still to visit, the next one at the back.
  std::vector<Cid> todo{root};
  while (!todo.empty()) {
    Cid cid = todo.back();
    todo.pop_back();
    std::shared_ptr<const Chunk> chunk = TAVO_TRY(load_chunk_once(store, cid, cache));
    if (chunk->leaf) {
      for (const TreeEntry& entry : chunk->items) {
        if (!out.empty() && !(out.back().first < entry.first)) {
          return std::unexpected(Error::corrupt_block(cid));
        }
        out.push_back(entry);
      }
    } else {
      // Pushed in reverse so that the leftmost child is popped first.
      for (auto it = chunk->items.rbegin(); it != chunk->items.rend(); ++it) {
        todo.push_back(it->second);
      }
    }
  }
  return out;
}

}  // namespace tavo
