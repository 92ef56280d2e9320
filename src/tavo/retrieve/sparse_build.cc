/*
 * Streams the head commit's node tree through a cursor, loads and decodes each node's block, and
 * feeds sparse embeddings to a builder; the first failed read or decode ends the build without a
 * partial index.
 */
#include "tavo/retrieve/sparse_build.h"

#include "tavo/model/node.h"
#include "tavo/prolly/cursor.h"

namespace tavo {

Result<SparseIndex> build_sparse_index(const ReadonlyRepo& repo, std::string_view vocab_id,
                                       ChunkCache* cache) {
  const Commit* head = repo.head_commit().get();
  if (head == nullptr) return std::unexpected(Error::not_initialized());
  const Blockstore& store = *repo.blockstore();
  SparseIndexBuilder builder{std::string(vocab_id)};
  Cursor cursor = TAVO_TRY(Cursor::open(repo.blockstore(), head->nodes, cache));
  while (std::optional<TreeEntry> entry = TAVO_TRY(cursor.next())) {
    SharedBytes bytes = TAVO_TRY(store.get_required(entry->second));
    Node node = TAVO_TRY(decode_node(*bytes));
    // Embeddings of other vocabularies are passed too; add drops them.
    if (node.sparse_embed) builder.add(entry->first.as_stable_id(), *node.sparse_embed);
  }
  return std::move(builder).finish();
}

}  // namespace tavo
