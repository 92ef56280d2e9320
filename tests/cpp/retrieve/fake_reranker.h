// A reranker for the tests: returns a fixed answer and records what it was
// asked.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavo/retrieve/rerank.h"

namespace tavo::testing {

class FakeReranker : public Reranker {
 public:
  explicit FakeReranker(std::expected<std::vector<float>, ProviderError> answer)
      : answer_(std::move(answer)) {}
  std::expected<std::vector<float>, ProviderError> rerank(
      std::string_view query, std::span<const std::string> documents) const override {
    ++calls;
    query_ = query;
    documents_.assign(documents.begin(), documents.end());
    return answer_;
  }
  mutable int calls = 0;
  mutable std::string query_;
  mutable std::vector<std::string> documents_;

 private:
  std::expected<std::vector<float>, ProviderError> answer_;
};

}  // namespace tavo::testing
