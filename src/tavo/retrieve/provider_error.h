// The error type of provider plug-ins (rerankers, embedders) and its display
// texts. Provider failures never fail a retrieval; they only show in the
// fallback lines on standard error.
#pragma once

#include <cstdint>
#include <string>

namespace tavo {

struct ProviderError {
  enum class Kind : uint8_t {
    kNetwork,
    kAuthentication,
    kRateLimited,
    kBadRequest,
    kServerError,
    kDecode,
    kConfig,
    kInference,
    kScoreCountMismatch,
  };

  static ProviderError network(std::string message) {
    return {Kind::kNetwork, 0, std::move(message)};
  }
  static ProviderError authentication(std::string message) {
    return {Kind::kAuthentication, 0, std::move(message)};
  }
  static ProviderError rate_limited(std::string message) {
    return {Kind::kRateLimited, 0, std::move(message)};
  }
  static ProviderError bad_request(uint16_t status, std::string message) {
    return {Kind::kBadRequest, status, std::move(message)};
  }
  static ProviderError server_error(uint16_t status, std::string message) {
    return {Kind::kServerError, status, std::move(message)};
  }
  static ProviderError decode(std::string message) {
    return {Kind::kDecode, 0, std::move(message)};
  }
  static ProviderError config(std::string message) {
    return {Kind::kConfig, 0, std::move(message)};
  }
  static ProviderError inference(std::string message) {
    return {Kind::kInference, 0, std::move(message)};
  }
  static ProviderError score_count_mismatch(uint64_t expected, uint64_t actual) {
    return {Kind::kScoreCountMismatch, 0, {}, expected, actual};
  }

  // The variant's display text, e.g. "bad request (400): no such model".
  std::string display() const;

  Kind kind = Kind::kNetwork;
  uint16_t status = 0;    // bad request and server error
  std::string message;    // every variant but the count mismatch
  uint64_t expected = 0;  // score count mismatch
  uint64_t actual = 0;

  friend bool operator==(const ProviderError&, const ProviderError&) = default;
};

}  // namespace tavo
