#include "tavo/prolly/rewrite.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "tavo/prolly/chunker.h"
#include "tavo/prolly/cursor.h"
#include "tavo/prolly/encoded_leaf.h"
#include "tavo/prolly/lookup.h"
#include "tavo/prolly/rewrite_buffers.h"
#include "tavo/prolly/tree_build.h"

namespace tavo {
namespace {

// One change to the items of a level: an upsert of (key, value) or a removal.
struct Edit {
  ProllyKey key;
  Cid value;
  bool remove;
};

// Removals and upserts as one ascending list, into `out`; an upsert replaces
// a removal of the same key.
void merge_edits(std::span<const TreeEntry> upserts, std::span<const ProllyKey> removals,
                 std::vector<Edit>& out) {
  out.clear();
  out.reserve(upserts.size() + removals.size());
  size_t u = 0;
  size_t r = 0;
  while (u < upserts.size() || r < removals.size()) {
    if (r == removals.size() || (u < upserts.size() && upserts[u].first <= removals[r])) {
      if (r < removals.size() && removals[r] == upserts[u].first) ++r;
      out.push_back({upserts[u].first, upserts[u].second, false});
      ++u;
    } else {
      out.push_back({removals[r], Cid(), true});
      ++r;
    }
  }
}

// Reads chunks of the base tree. Internal chunks are kept for the whole
// rewrite, since every level walks through them again; leaves are read once.
class BaseReader {
 public:
  // The internal chunks read, in the order read. A small rewrite reads a
  // handful, searched in place; past that they get an index.
  struct Internal {
    static constexpr size_t kSearched = 16;
    std::vector<std::pair<Cid, std::shared_ptr<const Chunk>>> list;
    std::unordered_map<Cid, size_t, CidHash> index;  // positions in list

    void clear() {
      list.clear();
      index.clear();
    }
    size_t capacity_bytes() const {
      return list.capacity() * sizeof(list[0]) + index.bucket_count() * sizeof(void*) +
             index.size() * (sizeof(Cid) + 2 * sizeof(size_t));
    }
  };

  // `internal` is empty and left holding the chunks read.
  BaseReader(const Blockstore& store, ChunkCache* cache, Internal& internal)
      : store_(store), cache_(cache), internal_(internal) {}

  Result<std::shared_ptr<const Chunk>> read(const Cid& cid) {
    if (const std::shared_ptr<const Chunk>* kept = find(cid)) return *kept;
    std::shared_ptr<const Chunk> chunk = TAVO_TRY(load_chunk(store_, cid, cache_));
    if (!chunk->leaf) keep(cid, chunk);
    return chunk;
  }

  // Notes a base tree the builder cannot have made (leaves at different
  // depths, keys out of order, empty chunks below the root); the caller then
  // falls back to the full rewrite. The error only unwinds the rewrite.
  Error irregular() {
    irregular_ = true;
    return Error::decode("irregular tree");
  }
  bool is_irregular() const { return irregular_; }

 private:
  const Blockstore& store_;
  ChunkCache* cache_;
  const std::shared_ptr<const Chunk>* find(const Cid& cid) const {
    if (internal_.list.size() <= Internal::kSearched) {
      for (const auto& [kept, chunk] : internal_.list) {
        if (kept == cid) return &chunk;
      }
      return nullptr;
    }
    auto it = internal_.index.find(cid);
    return it == internal_.index.end() ? nullptr : &internal_.list[it->second].second;
  }
  void keep(const Cid& cid, const std::shared_ptr<const Chunk>& chunk) {
    internal_.list.emplace_back(cid, chunk);
    const size_t n = internal_.list.size();
    if (n == Internal::kSearched + 1) {
      for (size_t i = 0; i < n; ++i) internal_.index.emplace(internal_.list[i].first, i);
    } else if (n > Internal::kSearched) {
      internal_.index.emplace(cid, n - 1);
    }
  }

  Internal& internal_;
  bool irregular_ = false;
};

// A level cursor's place in one internal chunk above its level.
struct CursorFrame {
  std::shared_ptr<const Chunk> chunk;  // internal
  ProllyKey first;                     // first key under the chunk
  size_t index;                        // the child on the current path
};

// The base tree at one height: its chunk references in key order, reached
// through the internal chunks above them. Moves forward only.
class LevelCursor {
 public:
  // At the leftmost chunk of `height`; `spine` is the base's leftmost path,
  // root first, and `min_key` its smallest key. `frames` is the cursor's to
  // use while it lives.
  LevelCursor(BaseReader& reader, const Cid& root, const ProllyKey& min_key,
              std::span<const std::shared_ptr<const Chunk>> spine, size_t height,
              std::vector<CursorFrame>& frames)
      : reader_(reader), root_(root), min_key_(min_key), frames_(frames) {
    frames_.clear();
    for (size_t i = 0; i + height + 1 < spine.size(); ++i) {
      frames_.push_back(Frame{spine[i], min_key, 0});
    }
  }

  bool at_end() const { return at_end_; }
  // Whether the current chunk is the level's last.
  bool at_last() const {
    return std::all_of(frames_.begin(), frames_.end(),
                       [](const Frame& f) { return f.index + 1 == f.chunk->items.size(); });
  }

  // The current chunk reference: (first key under the chunk, its CID).
  TreeEntry ref() const {
    if (frames_.empty()) return {min_key_, root_};
    const Frame& f = frames_.back();
    return {key_at(f), f.chunk->items[f.index].second};
  }

  Result<void> advance() {
    if (frames_.empty()) {
      at_end_ = true;
      return {};
    }
    size_t level = frames_.size() - 1;
    while (++frames_[level].index == frames_[level].chunk->items.size()) {
      if (level == 0) {
        at_end_ = true;
        return {};
      }
      --level;
    }
    return reload_below(level, nullptr);
  }

  // Moves to the chunk that holds `key`, unless that lies behind the current
  // one. True when it moved.
  Result<bool> seek(const ProllyKey& key) {
    if (frames_.empty() || key < ref().first) return false;
    for (size_t level = 0; level < frames_.size(); ++level) {
      Frame& f = frames_[level];
      size_t index = route(*f.chunk, key);
      if (index < f.index) return std::unexpected(reader_.irregular());
      if (index > f.index) {
        f.index = index;
        TAVO_TRY(reload_below(level, &key));
        return true;
      }
    }
    return false;
  }

 private:
  using Frame = CursorFrame;

  static const ProllyKey& key_at(const Frame& f) {
    return f.index == 0 ? f.first : f.chunk->items[f.index].first;
  }

  // Refills the frames below `level` along the path to `key`, or the
  // leftmost path when it is null.
  Result<void> reload_below(size_t level, const ProllyKey* key) {
    for (size_t l = level + 1; l < frames_.size(); ++l) {
      const Frame& parent = frames_[l - 1];
      std::shared_ptr<const Chunk> chunk =
          TAVO_TRY(reader_.read(parent.chunk->items[parent.index].second));
      if (chunk->leaf) return std::unexpected(reader_.irregular());
      size_t index = key != nullptr ? route(*chunk, *key) : 0;
      frames_[l] = Frame{std::move(chunk), key_at(parent), index};
    }
    return {};
  }

  BaseReader& reader_;
  Cid root_;
  ProllyKey min_key_;
  std::vector<Frame>& frames_;  // from the root down to the height above
  bool at_end_ = false;
};

// A chunk cut anew: its block, and its decoded form when there is a cache to
// put it in (internal chunks only: a leaf is read back from its bytes).
struct NewChunk {
  Block block;
  std::shared_ptr<const Chunk> chunk;
};

// A leaf of the base. Its entries are copied into new leaves as encoded.
struct OldLeaf {
  EncodedLeaf leaf;

  size_t size() const { return leaf.size(); }
  ProllyKey key(size_t i) const { return leaf.key(i); }
  void copy(size_t i, LeafWriter& to) const { to.add(leaf.entry(i)); }
};

// The new internal chunk being cut.
class InternalWriter {
 public:
  void add(const ProllyKey& key, const Cid& value) {
    // The writer lives for one rewrite: room for four chunks of the mean
    // size (about 64 items) from the start spares it the growth.
    if (items_.capacity() == 0) items_.reserve(256);
    items_.emplace_back(key, value);
  }
  bool empty() const { return items_.empty(); }
  const ProllyKey& first_key() const { return items_.front().first; }
  NewChunk finish(bool decoded) {
    NewChunk c{encode_internal(items_), nullptr};
    if (decoded) c.chunk = std::make_shared<const Chunk>(chunk_of(items_, false));
    items_.clear();
    return c;
  }
  void clear() { items_.clear(); }
  size_t capacity_bytes() const { return items_.capacity() * sizeof(TreeEntry); }

 private:
  std::vector<TreeEntry> items_;
};

// An internal chunk of the base. Item 0 has no key of its own: it is the
// first key under the chunk, which the reference to it gives.
struct OldInternal {
  std::shared_ptr<const Chunk> chunk;
  ProllyKey first;

  size_t size() const { return chunk->items.size(); }
  ProllyKey key(size_t i) const { return i == 0 ? first : chunk->items[i].first; }
  void copy(size_t i, InternalWriter& to) const { to.add(key(i), chunk->items[i].second); }
};

NewChunk finish(LeafWriter& writer, bool) {
  return {writer.finish(), nullptr};
}
NewChunk finish(InternalWriter& writer, bool decoded) {
  return writer.finish(decoded);
}

// An item of a chunk being cut anew, planned before it is pushed.
struct Step {
  ProllyKey key;
  const Cid* value;  // the new value, or null to copy the old entry
  size_t old_index;  // of the old entry copied
  // The run shows the item ends no chunk, short of the limits on its count.
  bool run_inside;
};

// What cutting one level anew produced.
struct LevelResult {
  // Every reference cut anew, in key order, unchanged chunks included.
  std::vector<TreeEntry> new_refs;
  // How the level's reference list changed: the edits of the level above.
  std::vector<Edit> parent_edits;
  // Whether some old chunk of the level was kept without being read.
  bool kept_old = false;

  void clear() {
    new_refs.clear();
    parent_edits.clear();
    kept_old = false;
  }
};

}  // namespace

// Everything a rewrite reserves as it goes, empty between rewrites.
struct RewriteBuffers {
  std::vector<Edit> edits;
  std::vector<Edit> upper_edits;
  LevelResult level;
  BaseReader::Internal internal;
  std::vector<CursorFrame> frames;
  std::vector<std::shared_ptr<const Chunk>> spine;  // the base's leftmost path, root first
  // New chunks, put once the new root is known.
  std::vector<NewChunk> pending;
  std::unordered_set<Cid, CidHash> dropped;
  // Of recut, which a rewrite that touches every leaf calls once a leaf.
  LeafWriter leaf_writer;
  InternalWriter internal_writer;
  std::vector<TreeEntry> old_refs;
  std::vector<TreeEntry> new_refs;
  std::vector<NewChunk> blocks;
  std::vector<Step> plan;
  std::vector<std::array<uint8_t, kWindowBytes>> windows;
  std::vector<uint64_t> hashes;
  // Of replace_values: the items it gives new values, by position.
  std::vector<std::pair<size_t, const Edit*>> changes;

  // Empties them, keeping their room: a rewrite that failed midway leaves
  // chunks and open writers behind.
  void clear() {
    edits.clear();
    upper_edits.clear();
    level.clear();
    internal.clear();
    frames.clear();
    spine.clear();
    pending.clear();
    dropped.clear();
    leaf_writer.clear();
    internal_writer.clear();
    old_refs.clear();
    new_refs.clear();
    blocks.clear();
    plan.clear();
    windows.clear();
    hashes.clear();
    changes.clear();
  }

  // The room they keep, roughly.
  size_t capacity_bytes() const {
    return (edits.capacity() + upper_edits.capacity() + level.parent_edits.capacity()) *
               sizeof(Edit) +
           (level.new_refs.capacity() + old_refs.capacity() + new_refs.capacity()) *
               sizeof(TreeEntry) +
           internal.capacity_bytes() + dropped.bucket_count() * sizeof(void*) +
           changes.capacity() * sizeof(changes[0]) + frames.capacity() * sizeof(CursorFrame) +
           spine.capacity() * sizeof(std::shared_ptr<const Chunk>) +
           (pending.capacity() + blocks.capacity()) * sizeof(NewChunk) +
           leaf_writer.capacity_bytes() + internal_writer.capacity_bytes() +
           plan.capacity() * sizeof(Step) + windows.capacity() * kWindowBytes +
           hashes.capacity() * sizeof(uint64_t);
  }
};

void RewriteBuffersFree::operator()(RewriteBuffers* buffers) const {
  delete buffers;
}

namespace {

class Rewriter {
 public:
  Rewriter(Blockstore& store, ChunkCache* cache, std::vector<std::optional<Cid>>* before,
           RewriteBuffers& buffers)
      : store_(store),
        cache_(cache),
        buffers_(buffers),
        reader_(store, cache, buffers.internal),
        before_(before) {}

  bool irregular() const { return reader_.is_irregular(); }

  Result<Cid> run(const Cid& base_root, std::span<const Edit> edits);

 private:
  // Into `out`, which starts empty.
  Result<void> rewrite_level(size_t height, std::span<const Edit> edits, LevelResult& out);
  // Cuts anew from the cursor's chunk on, applying edits from `e`, until a
  // new cut falls on an old one or the level ends. `Old` is OldLeaf or
  // OldInternal, `Writer` the matching writer.
  template <class Old, class Writer>
  Result<void> recut(LevelCursor& cursor, std::span<const Edit> edits, size_t& e, LevelResult& out);
  // When the edits that fall in the cursor's chunk only give existing keys
  // new values, and the chunk ends where the boundary rule ends it (or is
  // the level's last, with no edit past it), the chunk keeps its keys and so
  // its cut: it is written again with the new values, without cutting anew.
  // False, with nothing done, otherwise.
  template <class Old, class Writer>
  Result<bool> replace_values(LevelCursor& cursor, const TreeEntry& ref, const Old& chunk,
                              std::span<const Edit> edits, size_t& e, LevelResult& out);
  // The writer of new chunks of a level, empty between uses.
  template <class Writer>
  Writer& writer() {
    if constexpr (std::is_same_v<Writer, LeafWriter>) {
      return buffers_.leaf_writer;
    } else {
      return buffers_.internal_writer;
    }
  }
  // Notes the base's value of the leaf edit `e`, entry `i` of `leaf`.
  Result<void> note_before(size_t e, const OldLeaf& leaf, size_t i) {
    if (before_ != nullptr) (*before_)[e] = TAVO_TRY(leaf.leaf.value(i));
    return {};
  }
  template <class Old>
  Result<void> note_before(size_t, const Old&, size_t) {
    return {};
  }
  // The base chunk `ref` names, checked to be of the level's kind, not
  // empty, and (a leaf) to start at the reference's key.
  Result<void> load(const TreeEntry& ref, OldLeaf& out);
  Result<void> load(const TreeEntry& ref, OldInternal& out);
  Cid add_empty_leaf();
  // A level of one reference is a root; levels cut above it hold chunks with
  // a single child, which are dropped here.
  Result<Cid> drop_single_child_roots(Cid root, std::unordered_set<Cid, CidHash>& dropped);
  Result<std::shared_ptr<const Chunk>> new_or_base_chunk(const Cid& cid);
  NewChunk new_chunk(Block block, std::span<const TreeEntry> items, bool leaf) const;

  Blockstore& store_;
  ChunkCache* cache_;
  RewriteBuffers& buffers_;
  BaseReader reader_;
  // The base's values of the leaf edits, by edit, when asked for.
  std::vector<std::optional<Cid>>* before_;
  Cid base_root_;
  ProllyKey min_key_;
};

Result<Cid> Rewriter::run(const Cid& base_root, std::span<const Edit> edits) {
  base_root_ = base_root;
  if (before_ != nullptr) before_->assign(edits.size(), std::nullopt);
  std::shared_ptr<const Chunk> root = TAVO_TRY(reader_.read(base_root));
  if (edits.empty()) return base_root;
  if (root->leaf && root->items.empty()) {
    std::vector<TreeEntry> entries;
    for (const Edit& e : edits) {
      if (!e.remove) entries.emplace_back(e.key, e.value);
    }
    return build_tree(store_, entries, cache_);
  }
  buffers_.spine.push_back(root);
  while (!buffers_.spine.back()->leaf)
    buffers_.spine.push_back(TAVO_TRY(reader_.read(buffers_.spine.back()->items[0].second)));
  if (buffers_.spine.back()->items.empty()) return std::unexpected(reader_.irregular());
  min_key_ = buffers_.spine.back()->items.front().first;

  std::span<const Edit> level_edits = edits;
  std::vector<Edit>& upper_edits = buffers_.upper_edits;
  LevelResult& level = buffers_.level;
  Cid new_root;
  for (size_t height = 0;; ++height) {
    level.clear();
    TAVO_TRY(rewrite_level(height, level_edits, level));
    if (height + 1 == buffers_.spine.size()) {
      // The base root's level: everything above is new.
      if (level.new_refs.empty()) {
        new_root = add_empty_leaf();
      } else if (level.new_refs.size() == 1) {
        // What build_upper_levels gives for one reference, without taking
        // the buffer.
        new_root = level.new_refs.front().second;
      } else {
        ChunkSink sink = [this](Block b, std::span<const TreeEntry> items, bool leaf) {
          buffers_.pending.push_back(new_chunk(std::move(b), items, leaf));
          return Result<void>{};
        };
        new_root = TAVO_TRY(build_upper_levels(std::move(level.new_refs), sink));
      }
      break;
    }
    if (!level.kept_old && level.new_refs.size() <= 1) {
      new_root = level.new_refs.empty() ? add_empty_leaf() : level.new_refs.front().second;
      break;
    }
    // An unchanged reference list leaves every level above as it was.
    if (level.parent_edits.empty()) {
      new_root = base_root;
      break;
    }
    // The level's edits stay in upper_edits while the next level fills
    // the other buffer.
    std::swap(upper_edits, level.parent_edits);
    level_edits = upper_edits;
  }

  std::unordered_set<Cid, CidHash>& dropped = buffers_.dropped;
  new_root = TAVO_TRY(drop_single_child_roots(new_root, dropped));
  for (NewChunk& c : buffers_.pending) {
    const Cid cid = c.block.cid;
    if (dropped.contains(cid)) continue;
    TAVO_TRY(store_.put_unverified(cid, std::move(c.block.bytes)));
    // The next commit's rewrite starts from these chunks: spare it the decoding.
    if (c.chunk != nullptr) cache_->put(cid, std::move(c.chunk));
  }
  return new_root;
}

Result<void> Rewriter::rewrite_level(size_t height, std::span<const Edit> edits, LevelResult& out) {
  LevelCursor cursor(reader_, base_root_, min_key_, buffers_.spine, height, buffers_.frames);
  size_t e = 0;
  while (e < edits.size()) {
    if (TAVO_TRY(cursor.seek(edits[e].key))) out.kept_old = true;
    if (height == 0) {
      TAVO_TRY((recut<OldLeaf, LeafWriter>(cursor, edits, e, out)));
    } else {
      TAVO_TRY((recut<OldInternal, InternalWriter>(cursor, edits, e, out)));
    }
  }
  if (!cursor.at_end()) out.kept_old = true;
  return {};
}

Result<void> Rewriter::load(const TreeEntry& ref, OldLeaf& out) {
  std::optional<EncodedLeaf> leaf;
  // A leaf the cache holds decoded (a build or a read put it there) spares
  // the read; its entries are encoded again. A store that holds its blocks
  // in memory hands out the bytes for less than that encoding.
  if (cache_ != nullptr && !store_.holds_blocks()) {
    if (std::shared_ptr<const Chunk> hit = cache_->get(ref.second)) {
      if (hit->leaf) leaf = EncodedLeaf::of(hit->items);
    }
  }
  if (!leaf) leaf = TAVO_TRY(EncodedLeaf::read(TAVO_TRY(store_.get_required(ref.second))));
  if (!leaf || leaf->size() == 0 || leaf->key(0) != ref.first) {
    return std::unexpected(reader_.irregular());
  }
  out.leaf = std::move(*leaf);
  return {};
}

Result<void> Rewriter::load(const TreeEntry& ref, OldInternal& out) {
  out.chunk = TAVO_TRY(reader_.read(ref.second));
  if (out.chunk->leaf || out.chunk->items.empty()) return std::unexpected(reader_.irregular());
  out.first = ref.first;
  return {};
}

template <class Old, class Writer>
Result<void> Rewriter::recut(LevelCursor& cursor, std::span<const Edit> edits, size_t& e,
                             LevelResult& out) {
  Chunker chunker;
  Writer& current = writer<Writer>();
  TAVO_ASSERT(current.empty(), "recut starts with no chunk open");
  std::vector<TreeEntry>& old_refs = buffers_.old_refs;
  std::vector<TreeEntry>& new_refs = buffers_.new_refs;
  std::vector<NewChunk>& blocks = buffers_.blocks;
  std::vector<Step>& plan = buffers_.plan;
  old_refs.clear();
  new_refs.clear();
  blocks.clear();
  bool ordered = true;
  bool pushed_any = false;
  ProllyKey last_pushed;

  auto emit = [&] {
    ProllyKey first = current.first_key();
    NewChunk c = finish(current, cache_ != nullptr);
    new_refs.emplace_back(first, c.block.cid);
    blocks.push_back(std::move(c));
  };
  // Called once the item of `key` is in `current`. `inside`: the item is
  // known not to end its chunk, so needs no hash; else `hash`, when given,
  // is the hash of the window it completes.
  auto pushed = [&](const ProllyKey& key, bool inside, const uint64_t* hash) {
    if (pushed_any && !(last_pushed < key)) ordered = false;
    pushed_any = true;
    last_pushed = key;
    if (inside) {
      chunker.push_inside(key);
    } else if (hash != nullptr ? chunker.push(key, *hash) : chunker.push(key)) {
      emit();
    }
  };

  // The items of an old chunk from its first edit on, and the new keys past
  // the level's end, are planned before they are pushed, so that the
  // windows that need a hash are hashed together.
  auto push_plan = [&](const Old* from) {
    std::vector<std::array<uint8_t, kWindowBytes>>& windows = buffers_.windows;
    std::vector<uint64_t>& hashes = buffers_.hashes;
    // Step j is at most item start + j + 1 of its chunk: below the 16th it
    // completes no window that could end the chunk.
    const size_t start = chunker.size();
    auto needs_hash = [&](size_t j) {
      return !plan[j].run_inside && start + j + 1 >= kMinChunkItems;
    };
    // A window is the step's key and the three before it, which may have
    // been pushed already. A step that a cut before it leaves below the 16th
    // item of its chunk needs no hash, and then this one goes unused.
    windows.clear();
    std::span<const uint8_t, kWindowBytes> pushed_keys = chunker.last_keys();
    for (size_t j = 0; j < plan.size(); ++j) {
      if (!needs_hash(j)) continue;
      std::array<uint8_t, kWindowBytes>& w = windows.emplace_back();
      for (size_t k = 0; k < kWindowItems; ++k) {
        size_t back = kWindowItems - 1 - k;
        const uint8_t* key = j >= back ? plan[j - back].key.bytes().data()
                                       : pushed_keys.data() + 16 * (kWindowItems - (back - j));
        std::memcpy(w.data() + 16 * k, key, 16);
      }
    }
    hashes.resize(windows.size());
    window_hashes(windows, hashes);
    size_t h = 0;
    for (size_t j = 0; j < plan.size(); ++j) {
      const Step& step = plan[j];
      if (step.value != nullptr) {
        current.add(step.key, *step.value);
      } else {
        from->copy(step.old_index, current);
      }
      size_t count = chunker.size() + 1;
      if (step.run_inside) {
        pushed(step.key, count >= kWindowItems && count < kMaxChunkItems, nullptr);
      } else {
        // Without a hash the chunker hashes only an item that could end
        // the chunk, which this one cannot.
        pushed(step.key, false, needs_hash(j) ? &hashes[h++] : nullptr);
      }
    }
    plan.clear();
  };
  auto plan_new = [&](const Edit& edit) { plan.push_back({edit.key, &edit.value, 0, false}); };
  // Old items pushed last in a row, in their old order, from one old chunk
  // (counted from 1 in the order read). When the window holds four such
  // items, it is the window the old cut hashed at the last of them; an item
  // that did not end its old chunk then does not end the new one either
  // (short of the size limit), and needs no hash. Only keys count: an
  // upsert of an old key keeps its place in a run.
  size_t run_chunk = 0;
  size_t run_end = 0;
  size_t run = 0;
  auto plan_old = [&](const Old& from, size_t from_index, size_t i, const ProllyKey& key,
                      const Cid* value) {
    run = (run_chunk == from_index && run_end + 1 == i) ? run + 1 : 1;
    run_chunk = from_index;
    run_end = i;
    bool hashed_no_cut =
        i + 1 >= kMinChunkItems && i + 1 < from.size() && from.size() <= kMaxChunkItems;
    plan.push_back({key, value, i, hashed_no_cut && run >= kWindowItems});
  };

  size_t chunks_read = 0;
  while (true) {
    TreeEntry ref = cursor.ref();
    Old chunk;
    TAVO_TRY(load(ref, chunk));
    if (chunks_read == 0 &&
        TAVO_TRY((replace_values<Old, Writer>(cursor, ref, chunk, edits, e, out)))) {
      return {};
    }
    ++chunks_read;
    const size_t n = chunk.size();
    size_t i = 0;
    if (old_refs.empty()) {
      // The run starts where an old chunk started, so until the first edit
      // the chunker sees what it saw when that chunk was cut: no item but
      // the chunk's last ended it then, and none does now. (A chunk over the
      // size limit is not one the rule cut: it gets the full check.)
      for (; i + 1 < n && i + 1 < kMaxChunkItems; ++i) {
        ProllyKey key = chunk.key(i);
        if (e < edits.size() && !(key < edits[e].key)) break;
        chunk.copy(i, current);
        pushed(key, true, nullptr);
      }
      if (i > 0) {
        run_chunk = chunks_read;
        run_end = i - 1;
        run = i;
      }
    }
    old_refs.push_back(ref);
    for (; i < n; ++i) {
      ProllyKey key = chunk.key(i);
      for (; e < edits.size() && edits[e].key < key; ++e) {
        if (!edits[e].remove) {
          run = 0;
          plan_new(edits[e]);
        }
      }
      if (e < edits.size() && edits[e].key == key) {
        TAVO_TRY(note_before(e, chunk, i));
        if (!edits[e].remove) plan_old(chunk, chunks_read, i, key, &edits[e].value);
        ++e;
      } else {
        plan_old(chunk, chunks_read, i, key, nullptr);
      }
    }
    push_plan(&chunk);
    TAVO_TRY(cursor.advance());
    if (cursor.at_end()) {
      for (; e < edits.size(); ++e) {
        if (!edits[e].remove) plan_new(edits[e]);
      }
      push_plan(nullptr);
      if (!current.empty()) emit();
      break;
    }
    // The new cut fell where the old one was: the chunks from here on are
    // the same until the next edit.
    if (current.empty()) break;
  }
  if (!ordered) return std::unexpected(reader_.irregular());

  // The run replaced old_refs by new_refs; a chunk cut out unchanged keeps
  // its reference and needs no put.
  size_t o = 0;
  size_t n = 0;
  while (o < old_refs.size() || n < new_refs.size()) {
    if (n == new_refs.size() || (o < old_refs.size() && old_refs[o].first < new_refs[n].first)) {
      out.parent_edits.push_back({old_refs[o++].first, Cid(), true});
      continue;
    }
    bool same_key = o < old_refs.size() && old_refs[o].first == new_refs[n].first;
    if (!same_key || old_refs[o].second != new_refs[n].second) {
      out.parent_edits.push_back({new_refs[n].first, new_refs[n].second, false});
      buffers_.pending.push_back(std::move(blocks[n]));
    }
    if (same_key) ++o;
    ++n;
  }
  out.new_refs.insert(out.new_refs.end(), new_refs.begin(), new_refs.end());
  return {};
}

template <class Old, class Writer>
Result<bool> Rewriter::replace_values(LevelCursor& cursor, const TreeEntry& ref, const Old& chunk,
                                      std::span<const Edit> edits, size_t& e, LevelResult& out) {
  const size_t n = chunk.size();
  if (n > kMaxChunkItems) return false;
  const ProllyKey last_key = chunk.key(n - 1);
  for (size_t i = 1; i < n; ++i) {
    if (!(chunk.key(i - 1) < chunk.key(i))) return std::unexpected(reader_.irregular());
  }
  std::vector<std::pair<size_t, const Edit*>>& changes = buffers_.changes;
  changes.clear();
  size_t end = e;
  for (size_t i = 0; end < edits.size() && !(last_key < edits[end].key); ++end) {
    if (edits[end].remove) return false;
    while (i < n && chunk.key(i) < edits[end].key) ++i;
    if (i == n || chunk.key(i) != edits[end].key) return false;
    changes.emplace_back(i, &edits[end]);
  }
  // Edits past the level's last chunk join it: that takes the full cut.
  const bool last = cursor.at_last();
  if (changes.empty() || (end < edits.size() && last)) return false;
  // The level's last chunk ends where the level does, with these keys as
  // with the old ones. Another one: the rule, fed the same keys from the
  // chunk's start, ends it at its last item (the items before it did not end
  // it when it was cut).
  if (!last) {
    Chunker chunker;
    for (size_t i = 0; i + 1 < n; ++i) chunker.push_inside(chunk.key(i));
    if (!chunker.push(last_key)) return false;
  }

  for (size_t c = 0; c < changes.size(); ++c) TAVO_TRY(note_before(e + c, chunk, changes[c].first));
  NewChunk c;
  if constexpr (std::is_same_v<Old, OldInternal>) {
    // The old items with the new values, copied once: the encoding is made
    // from them, and they are the decoded form the cache takes.
    auto fresh = std::make_shared<Chunk>();
    fresh->leaf = false;
    fresh->items = chunk.chunk->items;
    for (const auto& [i, edit] : changes) fresh->items[i].second = edit->value;
    c.block = encode_internal(fresh->items);
    if (cache_ != nullptr) c.chunk = std::move(fresh);
  } else {
    Writer& fresh = writer<Writer>();
    for (size_t i = 0, next = 0; i < n; ++i) {
      if (next < changes.size() && changes[next].first == i) {
        fresh.add(chunk.key(i), changes[next++].second->value);
      } else {
        chunk.copy(i, fresh);
      }
    }
    c = finish(fresh, cache_ != nullptr);
  }
  const Cid cid = c.block.cid;
  if (cid != ref.second) {
    out.parent_edits.push_back({ref.first, cid, false});
    buffers_.pending.push_back(std::move(c));
  }
  out.new_refs.emplace_back(ref.first, cid);
  e = end;
  TAVO_TRY(cursor.advance());
  return true;
}

NewChunk Rewriter::new_chunk(Block block, std::span<const TreeEntry> items, bool leaf) const {
  NewChunk c{std::move(block), nullptr};
  if (cache_ != nullptr) c.chunk = std::make_shared<const Chunk>(chunk_of(items, leaf));
  return c;
}

Cid Rewriter::add_empty_leaf() {
  buffers_.pending.push_back(new_chunk(encode_leaf({}), {}, true));
  return buffers_.pending.back().block.cid;
}

Result<std::shared_ptr<const Chunk>> Rewriter::new_or_base_chunk(const Cid& cid) {
  // The new root and what hangs right below it were cut last.
  for (auto it = buffers_.pending.rbegin(); it != buffers_.pending.rend(); ++it) {
    if (it->block.cid != cid) continue;
    if (it->chunk != nullptr) return it->chunk;
    return std::make_shared<const Chunk>(TAVO_TRY(decode_chunk(it->block.bytes)));
  }
  return reader_.read(cid);
}

Result<Cid> Rewriter::drop_single_child_roots(Cid root, std::unordered_set<Cid, CidHash>& dropped) {
  while (true) {
    std::shared_ptr<const Chunk> chunk = TAVO_TRY(new_or_base_chunk(root));
    if (chunk->leaf || chunk->items.size() != 1) return root;
    dropped.insert(root);
    root = chunk->items.front().second;
  }
}

}  // namespace

Result<Cid> rewrite_tree(Blockstore& store, const Cid& base_root,
                         std::span<const TreeEntry> upserts, std::span<const ProllyKey> removals,
                         ChunkCache* cache, std::vector<std::optional<Cid>>* before) {
  TAVO_ASSERT(std::ranges::adjacent_find(upserts, std::ranges::greater_equal{},
                                         &TreeEntry::first) == upserts.end(),
              "rewrite_tree upserts strictly ascending");
  TAVO_ASSERT(std::ranges::adjacent_find(removals, std::ranges::greater_equal{}) == removals.end(),
              "rewrite_tree removals strictly ascending");
  RewriteBuffersPtr buffers;
  if (cache != nullptr) buffers = cache->spare_rewrite_buffers().take();
  if (buffers == nullptr) buffers.reset(new RewriteBuffers());
  // A rewrite that reserved more than a small commit needs gives its room back.
  auto keep = [&] {
    buffers->clear();
    constexpr size_t kKeptBytes = size_t{1} << 20;
    if (cache != nullptr && buffers->capacity_bytes() <= kKeptBytes) {
      cache->spare_rewrite_buffers().give(std::move(buffers));
    }
  };
  std::vector<Edit>& edits = buffers->edits;
  merge_edits(upserts, removals, edits);
  Rewriter rewriter(store, cache, before, *buffers);
  Result<Cid> root = rewriter.run(base_root, edits);
  if (!rewriter.irregular()) {
    keep();
    return root;
  }
  std::vector<ProllyKey> keys;
  if (before != nullptr) {
    keys.reserve(edits.size());
    for (const Edit& e : edits) keys.push_back(e.key);
  }
  keep();
  if (before != nullptr) *before = TAVO_TRY(lookup_sorted(store, base_root, keys, cache));
  return rewrite_tree_full(store, base_root, upserts, removals);
}

Result<Cid> rewrite_tree_full(Blockstore& store, const Cid& base_root,
                              std::span<const TreeEntry> upserts,
                              std::span<const ProllyKey> removals) {
  std::map<ProllyKey, Cid> working;
  for (const TreeEntry& e : TAVO_TRY(read_tree(store, base_root))) {
    working.insert_or_assign(e.first, e.second);
  }
  for (const ProllyKey& k : removals) working.erase(k);
  for (const TreeEntry& e : upserts) working.insert_or_assign(e.first, e.second);
  return build_tree(store, working);
}

}  // namespace tavo
