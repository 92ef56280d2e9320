// Building the sparse index of one vocabulary from a repository's head commit.
#pragma once

#include <string_view>

#include "tavo/prolly/chunk_cache.h"
#include "tavo/repo/readonly_repo.h"
#include "tavo/retrieve/sparse_index.h"

namespace tavo {

// Walks the head commit's nodes in id order and posts the sparse embedding of
// every node in vocabulary `vocab_id` (see SparseIndexBuilder::add). Errors
// as build_vector_index's. `cache` is optional and must serve only the
// repository's store.
Result<SparseIndex> build_sparse_index(const ReadonlyRepo& repo, std::string_view vocab_id,
                                       ChunkCache* cache = nullptr);

}  // namespace tavo
