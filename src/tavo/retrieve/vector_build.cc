#include "tavo/retrieve/vector_build.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "tavo/base/stderr_line.h"
#include "tavo/base/strings.h"
#include "tavo/model/node.h"
#include "tavo/prolly/cursor.h"
#include "tavo/prolly/lookup.h"

namespace tavo {
namespace {

using BucketMap = std::unordered_map<ProllyKey, Cid, Id16Hash>;

// Every entry of the embedding tree, read in one pass, when the tree is
// shaped so that a lookup of any key finds exactly the entry held here: every
// chunk loads, keys ascend within each chunk, and each child's keys lie
// between the boundaries around it. Otherwise nullopt, and the caller looks
// keys up one by one, which fails or finds just as a lookup does. One pass is
// far cheaper than a descent from the root per node.
std::optional<BucketMap> read_buckets(const Blockstore& store, const Cid& root, ChunkCache* cache) {
  struct Pending {
    Cid cid;
    std::optional<ProllyKey> low, high;  // bounds on the keys below: [low, high)
  };
  BucketMap out;
  std::vector<Pending> todo{{root, std::nullopt, std::nullopt}};
  while (!todo.empty()) {
    Pending at = std::move(todo.back());
    todo.pop_back();
    Result<std::shared_ptr<const Chunk>> loaded = load_chunk_once(store, at.cid, cache);
    if (!loaded) return std::nullopt;
    const std::vector<TreeEntry>& items = (*loaded)->items;
    if (!(*loaded)->leaf && items.empty()) return std::nullopt;
    // Keys (boundaries of an internal chunk, whose first item has none)
    // ascend strictly and stay within the bounds.
    size_t first = (*loaded)->leaf ? 0 : 1;
    for (size_t i = first; i < items.size(); ++i) {
      const ProllyKey& key = items[i].first;
      if ((i > first && !(items[i - 1].first < key)) || (at.low && key < *at.low) ||
          (at.high && !(key < *at.high))) {
        return std::nullopt;
      }
    }
    if ((*loaded)->leaf) {
      for (const auto& [key, cid] : items) out.emplace(key, cid);
      continue;
    }
    for (size_t i = items.size(); i-- > 0;) {
      std::optional<ProllyKey> low = i == 0 ? at.low : items[i].first;
      std::optional<ProllyKey> high = i + 1 < items.size() ? items[i + 1].first : at.high;
      todo.push_back({items[i].second, low, high});
    }
  }
  return out;
}

// The embedding filed under `model` in the bucket block `bytes`.
Result<std::optional<Embedding>> bucket_embedding(const Bytes& bytes, std::string_view model) {
  EmbeddingBucket bucket = TAVO_TRY(decode_embedding_bucket(bytes));
  for (EmbeddingEntry& entry : bucket.entries) {
    if (entry.model == model) return std::move(entry.embedding);
  }
  return std::nullopt;
}

// The same for the bucket stored under `bucket_cid`, whose block is put in
// `bucket` when given.
Result<std::optional<Embedding>> bucket_embedding(const Blockstore& store, const Cid& bucket_cid,
                                                  std::string_view model,
                                                  SharedBytes* bucket = nullptr) {
  SharedBytes bytes = TAVO_TRY(store.get_required(bucket_cid));
  if (bucket != nullptr) *bucket = bytes;
  return bucket_embedding(*bytes, model);
}

// Blocks read ahead in one batch (a store that reaches its blocks over a
// network answers a batch in one request), in the order they are needed.
constexpr size_t kReadAhead = 512;

}  // namespace

bool vector_diagnostics_on() {
  const char* raw = std::getenv("TAVO_DEBUG_VEC");
  return raw != nullptr && is_utf8(raw);
}

Result<std::optional<Embedding>> lookup_embedding(const Blockstore& store, const Commit& commit,
                                                  const Cid& node_cid, std::string_view model,
                                                  ChunkCache* cache, SharedBytes* bucket) {
  if (!commit.embeddings) return std::nullopt;
  std::optional<Cid> bucket_cid =
      TAVO_TRY(lookup(store, *commit.embeddings, embedding_key(node_cid), cache));
  if (!bucket_cid) return std::nullopt;
  return bucket_embedding(store, *bucket_cid, model, bucket);
}

Result<VectorIndex> build_vector_index(const ReadonlyRepo& repo, std::string_view model,
                                       ChunkCache* cache) {
  const Commit* head = repo.head_commit().get();
  if (head == nullptr) return std::unexpected(Error::not_initialized());
  bool debug = vector_diagnostics_on();
  const Blockstore& store = *repo.blockstore();

  // Both trees read whole when they can be; when not, the walk and the
  // lookups below go entry by entry and fail where a plain walk would.
  Result<std::vector<TreeEntry>> nodes = read_tree(store, head->nodes, cache);
  std::optional<BucketMap> buckets;
  if (head->embeddings) buckets = read_buckets(store, *head->embeddings, cache);

  // Each node holds at most one entry of the index.
  // A store that holds its blocks holds the vectors too: a large index
  // reads them from there.
  VectorIndexBuilder builder{
      std::string(model), nodes ? nodes->size() : 0,
      store.holds_blocks() ? VectorIndexBuilder::kSourceFromBytes : SIZE_MAX};
  uint64_t total = 0;
  uint64_t has_embed = 0;
  uint64_t inserted = 0;
  // `node_bytes` and `bucket_bytes` are the node's blocks when read ahead
  // (a bucket's null when the node has none), else read here.
  auto visit = [&](const TreeEntry& entry, const SharedBytes* node_bytes,
                   const SharedBytes* bucket_bytes) -> Result<void> {
    const Cid& node_cid = entry.second;
    if (node_bytes != nullptr && *node_bytes == nullptr) {
      return std::unexpected(Error::not_found(node_cid));
    }
    SharedBytes bytes =
        node_bytes != nullptr ? *node_bytes : TAVO_TRY(store.get_required(node_cid));
    TAVO_TRY(decode_node(*bytes));
    ++total;
    std::optional<Embedding> embedding;
    SharedBytes bucket;
    if (buckets) {
      if (auto it = buckets->find(embedding_key(node_cid)); it != buckets->end()) {
        if (bucket_bytes != nullptr && *bucket_bytes == nullptr) {
          return std::unexpected(Error::not_found(it->second));
        }
        if (bucket_bytes != nullptr) bucket = *bucket_bytes;
        embedding = bucket_bytes != nullptr
                        ? TAVO_TRY(bucket_embedding(**bucket_bytes, model))
                        : TAVO_TRY(bucket_embedding(store, it->second, model, &bucket));
      }
    } else {
      embedding = TAVO_TRY(lookup_embedding(store, *head, node_cid, model, cache, &bucket));
    }
    if (!embedding) return {};
    ++has_embed;
    if (debug && has_embed <= 3) {
      write_stderr_line(cat("[tavo-debug-vec] node embed.model=", embedding->model, " want=", model,
                            " dim=", embedding->dim));
    }
    if (TAVO_TRY(builder.add(entry.first.as_stable_id(), *embedding, node_cid, bucket))) {
      ++inserted;
    }
    return {};
  };
  if (nodes) {
    std::vector<Cid> node_cids, bucket_cids;
    for (size_t from = 0; from < nodes->size(); from += kReadAhead) {
      const size_t to = std::min(nodes->size(), from + kReadAhead);
      node_cids.clear();
      bucket_cids.clear();
      std::vector<size_t> bucket_of(to - from, SIZE_MAX);
      for (size_t i = from; i < to; ++i) {
        const Cid& node_cid = (*nodes)[i].second;
        node_cids.push_back(node_cid);
        if (!buckets) continue;
        if (auto it = buckets->find(embedding_key(node_cid)); it != buckets->end()) {
          bucket_of[i - from] = bucket_cids.size();
          bucket_cids.push_back(it->second);
        }
      }
      std::vector<SharedBytes> node_blocks = TAVO_TRY(store.get_many(node_cids));
      std::vector<SharedBytes> bucket_blocks = TAVO_TRY(store.get_many(bucket_cids));
      for (size_t i = from; i < to; ++i) {
        size_t b = bucket_of[i - from];
        TAVO_TRY(visit((*nodes)[i], &node_blocks[i - from],
                       b == SIZE_MAX ? nullptr : &bucket_blocks[b]));
      }
    }
  } else {
    Cursor cursor = TAVO_TRY(Cursor::open(repo.blockstore(), head->nodes, cache));
    while (std::optional<TreeEntry> entry = TAVO_TRY(cursor.next())) {
      TAVO_TRY(visit(*entry, nullptr, nullptr));
    }
  }
  VectorIndex index = std::move(builder).finish();
  if (debug) {
    write_stderr_line(cat("[tavo-debug-vec] total=", total, " has_embed=", has_embed,
                          " inserted=", inserted, " idx_dim=", index.dim()));
  }
  return index;
}

}  // namespace tavo
