// Sparse vectors given as term -> weight: a term is an index of the caller's
// own vocabulary (an integer) or a token (text), which maps to an index by
// hashing. Nodes and queries written this way share one vocabulary id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tavo/model/node.h"

namespace tavo {

// The vocabulary id of sparse vectors made here; part of the stored format
// of the nodes written with them.
inline constexpr std::string_view kSparseVocab = "default";

using SparseTerm = std::variant<uint32_t, std::string>;

// The index of a token: the first four bytes of the BLAKE3 digest of its
// UTF-8 text, read little-endian.
uint32_t token_index(std::string_view token);

// The sparse vector of `terms` in vocabulary kSparseVocab: indices ascending,
// the weights of terms with the same index added up. nullopt when a weight
// is NaN or infinite (`bad` gets its position in `terms`).
std::optional<SparseEmbedding> sparse_vector(const std::vector<std::pair<SparseTerm, float>>& terms,
                                             size_t* bad = nullptr);

}  // namespace tavo
