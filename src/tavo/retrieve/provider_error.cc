/*
 * Formats a provider error as one line of text, choosing the prefix by kind and adding the status
 * or the two counts where the kind carries them.
 */
#include "tavo/retrieve/provider_error.h"

#include "tavo/base/strings.h"

namespace tavo {

std::string ProviderError::display() const {
  switch (kind) {
    case Kind::kNetwork:
      return cat("network error: ", message);
    case Kind::kAuthentication:
      return cat("authentication failed: ", message);
    case Kind::kRateLimited:
      return cat("rate limited: ", message);
    case Kind::kBadRequest:
      return cat("bad request (", status, "): ", message);
    case Kind::kServerError:
      return cat("server error (", status, "): ", message);
    case Kind::kDecode:
      return cat("decode error: ", message);
    case Kind::kConfig:
      return cat("config error: ", message);
    case Kind::kInference:
      return cat("inference error: ", message);
    case Kind::kScoreCountMismatch:
      return cat("score count mismatch: expected ", expected, ", got ", actual);
  }
  // Reached only if `kind` holds a value outside the enumerators. Without a default case,
  // compilers can warn about an unhandled new kind.
  return {};
}

}  // namespace tavo
