// Building the vector index of one embedding model from a repository's head
// commit, and reading one node version's embedding.
#pragma once

#include <optional>
#include <string_view>

#include "tavo/model/commit.h"
#include "tavo/model/embedding.h"
#include "tavo/prolly/chunk_cache.h"
#include "tavo/repo/readonly_repo.h"
#include "tavo/retrieve/vector_index.h"

namespace tavo {

// Whether builds write their diagnostics: TAVO_DEBUG_VEC is set to any valid
// UTF-8 text, even empty.
bool vector_diagnostics_on();

// Walks the head commit's nodes in id order and inserts the embedding each
// node version has filed under `model` (see VectorIndexBuilder::add). Every
// node block is fetched and decoded: a missing one is "not found: <cid>", a
// bad one a codec error. No head commit: "repository not initialized
// (op-heads store is empty)". When TAVO_DEBUG_VEC is set (read at every
// build), writes the first three embedded nodes and the counts to standard
// error. `cache` is optional and must serve only the repository's store.
Result<VectorIndex> build_vector_index(const ReadonlyRepo& repo, std::string_view model,
                                       ChunkCache* cache = nullptr);

// The embedding of node version `node_cid` filed under `model` in `commit`'s
// embedding tree; nullopt when the commit has no embedding tree, the version
// no bucket, or the bucket no entry of the model. With `bucket`, the bucket's
// block is put there when one is found.
Result<std::optional<Embedding>> lookup_embedding(const Blockstore& store, const Commit& commit,
                                                  const Cid& node_cid, std::string_view model,
                                                  ChunkCache* cache = nullptr,
                                                  SharedBytes* bucket = nullptr);

}  // namespace tavo
