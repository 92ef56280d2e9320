// Builders for engine objects in tests: fixed ids, nodes, edges, embedding
// entries, the value of a result that must succeed, and a sink that records
// spans. Nothing here needs a repository.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavo/base/trace.h"
#include "tavo/model/edge.h"
#include "tavo/model/embedding.h"
#include "tavo/model/node.h"

namespace tavo::testing {

// An id whose bytes sort by `n` (big-endian in the last eight bytes), with
// the UUID version and variant bits of a v7 id.
inline StableId id_of(uint64_t n) {
  Id16 b{};
  b[6] = 0x70;
  b[8] = 0x80;
  for (int i = 0; i < 6; ++i) b[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return StableId(b);
}

inline Node make_node(StableId id, std::string ntype, ValueMap props = {}) {
  Node n;
  n.id = id;
  n.ntype = std::move(ntype);
  n.props = std::move(props);
  return n;
}

inline Edge make_edge(StableId id, std::string etype, StableId src, StableId dst) {
  Edge e;
  e.id = id;
  e.etype = std::move(etype);
  e.src = src;
  e.dst = dst;
  return e;
}

// The value of a result that must succeed; otherwise the test fails and the
// throw ends it, since there is no value to go on with.
template <class T>
T ok_or_throw(Result<T> r) {
  if (!r) {
    ADD_FAILURE() << r.error().message();
    throw std::runtime_error(r.error().message());
  }
  return std::move(*r);
}

// An entry filed under `model` whose embedding names `own_model` (the same
// unless given) and holds `bytes` as `dim` elements of `dtype`.
inline EmbeddingEntry raw_entry(std::string model, DType dtype, uint32_t dim, Bytes bytes,
                                std::string own_model = {}) {
  EmbeddingEntry e;
  e.model = model;
  e.embedding.model = own_model.empty() ? std::move(model) : std::move(own_model);
  e.embedding.dtype = dtype;
  e.embedding.dim = dim;
  e.embedding.vector = std::move(bytes);
  return e;
}

template <class T>
Bytes le_bytes(const std::vector<T>& values) {
  Bytes b(values.size() * sizeof(T));
  if (!b.empty()) std::memcpy(b.data(), values.data(), b.size());
  return b;
}

inline EmbeddingEntry f32_entry(std::string model, const std::vector<float>& values) {
  return EmbeddingEntry{model, f32_embedding(model, values)};
}

// Records every span closed while it is installed.
class SpanRecorder : public TraceSink {
 public:
  SpanRecorder() { set_trace_sink(this); }
  ~SpanRecorder() override { set_trace_sink(nullptr); }
  void on_close(const TraceRecord& span) override { spans.push_back(span); }

  bool saw(std::string_view name) const {
    for (const auto& s : spans) {
      if (s.name == name) return true;
    }
    return false;
  }
  std::vector<TraceRecord> spans;
};

}  // namespace tavo::testing
