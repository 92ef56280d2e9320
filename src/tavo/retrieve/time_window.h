// The time-window filter over a node's creation and update stamps.
#pragma once

#include <cstdint>
#include <optional>

#include "tavo/model/node.h"

namespace tavo {

// Bounds in microseconds; "after" bounds are inclusive, "before" exclusive.
struct TimeWindow {
  std::optional<uint64_t> created_after = std::nullopt;
  std::optional<uint64_t> created_before = std::nullopt;
  std::optional<uint64_t> updated_after = std::nullopt;
  std::optional<uint64_t> updated_before = std::nullopt;

  bool has_bound() const {
    return created_after || created_before || updated_after || updated_before;
  }
};

// False when a present "tavo:created_at" / "tavo:updated_at" stamp (an
// integer in the unsigned 64-bit range) falls outside its bounds. A missing
// or malformed stamp never rejects.
bool in_time_window(const Node& node, const TimeWindow& window);

}  // namespace tavo
