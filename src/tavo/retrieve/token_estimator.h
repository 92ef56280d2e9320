// Token counting for budget packing: the TokenEstimator plug-in interface and
// the default HeuristicEstimator.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavo {

class TokenEstimator {
 public:
  TokenEstimator() = default;
  virtual ~TokenEstimator() = default;
  TokenEstimator(const TokenEstimator&) = delete;
  TokenEstimator& operator=(const TokenEstimator&) = delete;

  // The number of tokens of `text`. Must give the same count for the same
  // text every time, and be safe to call from several threads at once.
  virtual uint32_t estimate(std::string_view text) const = 0;
};

// A quarter token per ASCII character and two thirds of a token per other
// character, each part rounded up, in single precision.
class HeuristicEstimator final : public TokenEstimator {
 public:
  uint32_t estimate(std::string_view text) const override;
};

}  // namespace tavo
