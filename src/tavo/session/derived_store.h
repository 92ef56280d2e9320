// The session's derived indexes kept beside a repository file, so that a
// later open need not build them again: the kept vector indexes and the node
// catalog, each stored with the head commit it describes and a digest of its
// bytes. What is read back is used only for that very commit and only when
// the digest holds; anything else is ignored and built afresh.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavo/repo/readonly_repo.h"
#include "tavo/retrieve/vector_index.h"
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
// The length of the payload stored under `name` for `commit`, as its header
// says (not checked until the payload is read).
std::optional<uint64_t> derived_length(const DerivedData& store, const std::string& name,
                                       const Cid& commit);
// The same, read straight into `out`, which must be its exact size; false
// when there is no such payload (`out` may then hold part of one).
bool load_derived_into(const DerivedData& store, const std::string& name, const Cid& commit,
                       std::span<uint8_t> out);

// The saved vector index of `model` for the repository's head commit.
std::shared_ptr<VectorIndex> load_vector_index(const ReadonlyRepo& repo, const std::string& model);
// The saved node catalog of the repository's head commit.
std::unique_ptr<NodeCatalog> load_catalog(const ReadonlyRepo& repo);

// Saves the indexes kept of the repository's head (vector indexes by model,
// and the node catalog, each saved only when it describes the head and the
// file has none for the head yet). Best effort: a failure only means that a
// later open builds again. Not durable by itself: the file's close or next
// durable commit makes it so.
void save_kept(
    const ReadonlyRepo& repo,
    const std::vector<std::pair<std::string, std::shared_ptr<const VectorIndex>>>& indexes,
    const NodeCatalog* catalog);

}  // namespace tavo
