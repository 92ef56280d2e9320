// The prompt-ready text of a node, one labelled line each for its type, id,
// context, summary and scalar properties. Packing and reranking both use it,
// so a reranker sees exactly what the agent would see.
#pragma once

#include <cstddef>
#include <string>

#include "tavo/model/node.h"

namespace tavo {

// Renders with the process-wide summary cap.
std::string render(const Node& node);

// Renders with the given cap on summary and context characters.
std::string render_with_cap(const Node& node, size_t cap);

}  // namespace tavo
