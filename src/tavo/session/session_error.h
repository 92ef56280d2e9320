// Failures of calls on an open repository: an engine error, or a state of the
// repository handle that refuses the call whatever its arguments.
#pragma once

#include <cstdint>
#include <expected>
#include <variant>

#include "tavo/base/error.h"

namespace tavo {

// States in which a repository handle refuses every call.
enum class HandleState : uint8_t {
  // An internal fault broke an invariant while the handle was being changed;
  // nothing it holds can be trusted any more.
  kPoisoned,
  // The repository was closed (or the view, at a past state, was).
  kClosed,
  // A view at a past state: it refuses every write.
  kReadOnly,
  // Used in a process forked from the one that opened the repository, which
  // holds its file (or connection); the child must open it again itself.
  kForked,
};

using SessionError = std::variant<Error, HandleState>;
template <class T>
using SessionResult = std::expected<T, SessionError>;

}  // namespace tavo
