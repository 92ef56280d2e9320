// The session's derived indexes kept beside a repository file, so that a
// later open need not build them again: the kept vector indexes and the node
// catalog, each stored with the head commit it describes and a digest of its
// bytes. What is read back is used only for that very commit and only when
// the digest holds; anything else is ignored and built afresh. The vectors,
// codes and node versions of an index are kept in blocks with a digest each,
// used where the store hands them out (mapped from the file) and checked as
// each block is first used (see VectorIndex::damaged).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavo/repo/readonly_repo.h"
#include "tavo/retrieve/kept_blocks.h"
#include "tavo/retrieve/vector_index.h"
#include "tavo/session/catalog_follow.h"
#include "tavo/session/catalog_log.h"
#include "tavo/session/node_catalog.h"
#include "tavo/store/derived_data.h"

namespace tavo {

// The derived data of the repository's block store; nullptr when the store
// keeps none (memory stores).
DerivedData* derived_data_of(const ReadonlyRepo& repo);

// Stores `payload` under `name` for `commit`, replacing what was there.
Result<void> save_derived(DerivedData& store, const std::string& name, const Cid& commit,
                          ByteView payload);
// The payload stored under `name` for exactly `commit`, when its digest
// holds. Meant for payloads small enough to read whole.
std::optional<Bytes> load_derived(const DerivedData& store, const std::string& name,
                                  const Cid& commit);

// Stores `payload`, whole blocks of `block_bytes` each, under `name` for
// `commit`, with a digest of each block.
Result<void> save_blocks(DerivedData& store, const std::string& name, const Cid& commit,
                         ByteView payload, size_t block_bytes);
// The key of piece `i` of the blocks stored under `name`.
Bytes block_piece_key(const DerivedData& store, const std::string& name, uint64_t i);
// The blocks stored under `name` for exactly `commit`, where the store hands
// them out, to be checked as they are used; null when there are none. With
// `all_used`, every block is about to be read.
std::shared_ptr<const KeptBlocks> load_blocks(const DerivedData& store, const std::string& name,
                                              const Cid& commit, bool all_used);

// The saved vector index of `model` for the repository's head commit.
std::shared_ptr<VectorIndex> load_vector_index(const ReadonlyRepo& repo, const std::string& model);
// The same for `commit`, which may be a commit before the head.
std::shared_ptr<VectorIndex> load_vector_index(const ReadonlyRepo& repo, const std::string& model,
                                               const Cid& commit);
// The saved node catalog of the repository's head commit.
std::unique_ptr<NodeCatalog> load_catalog(const ReadonlyRepo& repo);
// The same for `commit`, which may be a commit before the head.
std::unique_ptr<NodeCatalog> load_catalog(const ReadonlyRepo& repo, const Cid& commit);
// Where a catalog of the repository's head can come from without reading
// every node: a saved catalog of the head itself (a log without steps), or
// a saved log that ends at the head and starts from the saved catalog.
// nullopt when neither is there.
std::optional<CatalogLog> saved_catalog_log(const ReadonlyRepo& repo);

// The mark saved for the repository's head commit: its index set is a full
// build. nullopt when none is saved for the head.
std::optional<FullIndexMark> load_full_index(const ReadonlyRepo& repo);

// Saves the indexes kept of the repository's head (vector indexes by model
// unless read back from the file, and the node catalog when it describes
// the head and the file has none for the head yet; else `log`, when it
// ends at the head and has steps). With `vectors_of`, a commit whose vector
// indexes are the head's too, the ones saved for it serve the head from now
// on (but for models saved for the head itself). `full_index` is saved when
// it marks the head. Best effort: a failure only means that a
// later open builds again. Not durable by itself: the file's close or next
// durable commit makes it so.
void save_kept(
    const ReadonlyRepo& repo,
    const std::vector<std::pair<std::string, std::shared_ptr<const VectorIndex>>>& indexes,
    const NodeCatalog* catalog, const CatalogLog* log = nullptr,
    const std::optional<Cid>& vectors_of = std::nullopt,
    const std::optional<FullIndexMark>& full_index = std::nullopt);

}  // namespace tavo
