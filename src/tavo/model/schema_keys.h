// The `_kind` values of the block types: part of the stored format.
#pragma once

#include <string_view>

namespace tavo::kind {

// Holds the texts that encoders such as encode_node give to object_builder and the matching
// decoders check against. Both sides share one constant, and changing its value changes the bytes
// and CIDs of newly encoded blocks of that kind.
inline constexpr std::string_view kNode = "node";
inline constexpr std::string_view kEdge = "edge";
inline constexpr std::string_view kTombstone = "tombstone";
inline constexpr std::string_view kEmbeddingBucket = "embedding_bucket";
inline constexpr std::string_view kCommit = "commit";
inline constexpr std::string_view kOperation = "operation";
inline constexpr std::string_view kView = "view";
inline constexpr std::string_view kTree = "tree";
inline constexpr std::string_view kIndexSet = "index_set";
inline constexpr std::string_view kAdjacencyBucket = "adjacency_bucket";
inline constexpr std::string_view kIncomingAdjacencyBucket = "incoming_adjacency_bucket";

}  // namespace tavo::kind
