#include "tavo/retrieve/vector_build.h"

#include <cstdlib>

#include "tavo/base/strings.h"
#include "tavo/model/node.h"
#include "tavo/prolly/cursor.h"
#include "tavo/prolly/lookup.h"
#include "tavo/retrieve/stderr_line.h"

namespace tavo {
namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t b = byte(i);
    size_t len = b < 0x80             ? 1
                 : (b & 0xE0) == 0xC0 ? 2
                 : (b & 0xF0) == 0xE0 ? 3
                 : (b & 0xF8) == 0xF0 ? 4
                                      : 0;
    if (len == 0 || i + len > s.size()) return false;
    uint32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return false;
      cp = cp << 6 | (byte(i + k) & 0x3F);
    }
    constexpr uint32_t kMinOf[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinOf[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Diagnostics are on when the variable is set to any valid text, even empty.
bool debug_vec_enabled() {
  const char* raw = std::getenv("TAVO_DEBUG_VEC");
  return raw != nullptr && is_utf8(raw);
}

}  // namespace

Result<std::optional<Embedding>> lookup_embedding(const Blockstore& store, const Commit& commit,
                                                  const Cid& node_cid, std::string_view model,
                                                  ChunkCache* cache) {
  if (!commit.embeddings) return std::nullopt;
  std::optional<Cid> bucket_cid =
      TRY(lookup(store, *commit.embeddings, embedding_key(node_cid), cache));
  if (!bucket_cid) return std::nullopt;
  SharedBytes bytes = TRY(store.get_required(*bucket_cid));
  EmbeddingBucket bucket = TRY(decode_embedding_bucket(*bytes));
  for (EmbeddingEntry& entry : bucket.entries) {
    if (entry.model == model) return std::move(entry.embedding);
  }
  return std::nullopt;
}

Result<VectorIndex> build_vector_index(const ReadonlyRepo& repo, std::string_view model,
                                       ChunkCache* cache) {
  const Commit* head = repo.head_commit().get();
  if (head == nullptr) return std::unexpected(Error::not_initialized());
  bool debug = debug_vec_enabled();
  const Blockstore& store = *repo.blockstore();

  VectorIndexBuilder builder{std::string(model)};
  uint64_t total = 0;
  uint64_t has_embed = 0;
  uint64_t inserted = 0;
  Cursor cursor = TRY(Cursor::open(repo.blockstore(), head->nodes, cache));
  while (std::optional<TreeEntry> entry = TRY(cursor.next())) {
    const Cid& node_cid = entry->second;
    SharedBytes bytes = TRY(store.get_required(node_cid));
    TRY(decode_node(*bytes));
    ++total;
    std::optional<Embedding> embedding =
        TRY(lookup_embedding(store, *head, node_cid, model, cache));
    if (!embedding) continue;
    ++has_embed;
    if (debug && has_embed <= 3) {
      write_stderr_line(cat("[tavo-debug-vec] node embed.model=", embedding->model, " want=", model,
                            " dim=", embedding->dim));
    }
    if (TRY(builder.add(entry->first.as_stable_id(), *embedding))) ++inserted;
  }
  VectorIndex index = std::move(builder).finish();
  if (debug) {
    write_stderr_line(cat("[tavo-debug-vec] total=", total, " has_embed=", has_embed,
                          " inserted=", inserted, " idx_dim=", index.dim()));
  }
  return index;
}

}  // namespace tavo
