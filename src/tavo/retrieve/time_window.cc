/*
 * Reads each stamp from the node's properties as an optional number and tests it against its own
 * pair of bounds; both tests must pass for the node to stay.
 */
#include "tavo/retrieve/time_window.h"

namespace tavo {
namespace {

std::optional<uint64_t> stamp(const Node& node, const std::string& key) {
  auto it = node.props.find(key);
  if (it == node.props.end()) return std::nullopt;
  const Integer* i = it->second.get_if<Integer>();
  // A negative or too large integer ends up like a missing stamp.
  return i ? i->to_u64() : std::nullopt;
}

bool within(std::optional<uint64_t> t, std::optional<uint64_t> after,
            std::optional<uint64_t> before) {
  if (!t) return true;
  if (after && *t < *after) return false;
  // With bounds 100 and 200, stamp 100 passes and 200 fails, so adjoining windows never share a
  // stamp.
  if (before && *t >= *before) return false;
  return true;
}

}  // namespace

bool in_time_window(const Node& node, const TimeWindow& window) {
  static const std::string kCreatedAt = "tavo:created_at";
  static const std::string kUpdatedAt = "tavo:updated_at";
  return within(stamp(node, kCreatedAt), window.created_after, window.created_before) &&
         within(stamp(node, kUpdatedAt), window.updated_after, window.updated_before);
}

}  // namespace tavo
