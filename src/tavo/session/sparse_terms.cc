/*
 * Turns weighted terms into one sparse vector, passing integer terms through as indices and
 * hashing text ones, with an ordered map doing both the sorting and the merging.
 */
#include "tavo/session/sparse_terms.h"

#include <cmath>
#include <map>

#include "tavo/base/blake3.h"

namespace tavo {

uint32_t token_index(std::string_view token) {
  Blake3Digest digest = blake3({reinterpret_cast<const uint8_t*>(token.data()), token.size()});
  // Digest bytes 01 02 00 00 give 1 + 2 * 256 = 513.
  return uint32_t{digest[0]} | uint32_t{digest[1]} << 8 | uint32_t{digest[2]} << 16 |
         uint32_t{digest[3]} << 24;
}

std::optional<SparseEmbedding> sparse_vector(const std::vector<std::pair<SparseTerm, float>>& terms,
                                             size_t* bad) {
  std::map<uint32_t, float> by_index;
  for (size_t i = 0; i < terms.size(); ++i) {
    const auto& [term, weight] = terms[i];
    if (!std::isfinite(weight)) {
      if (bad != nullptr) *bad = i;
      return std::nullopt;
    }
    uint32_t index = std::holds_alternative<uint32_t>(term)
                         ? std::get<uint32_t>(term)
                         : token_index(std::get<std::string>(term));
    // A new index starts at 0, so weights 0.5 and 0.25 on the same index end as 0.75.
    by_index[index] += weight;
  }
  SparseEmbedding out;
  out.vocab_id = std::string(kSparseVocab);
  for (const auto& [index, weight] : by_index) {
    out.indices.push_back(index);
    out.values.push_back(weight);
  }
  return out;
}

}  // namespace tavo
