/*
 * Turns the Python arguments of node, node-edit and edge writes into engine values. Each builder
 * converts its arguments first and then rejects NaN or infinite floats. The builders that mint an
 * id do so last, so a failed call leaves the id untouched. Failure is reported as false with a
 * Python exception set, and no repo cell is touched here.
 */
#include "pymodule/new_node.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "pymodule/args.h"
#include "pymodule/bench_mode.h"
#include "pymodule/convert.h"
#include "pymodule/errors.h"
#include "tavo/session/node_writes.h"

namespace tavo::py {

std::string node_type(std::string ntype) {
  // Outside bench mode every node gets the same type, whatever the caller asks.
  return bench_mode() ? std::move(ntype) : std::string("Node");
}

bool check_finite_props(const ValueMap& props) {
  // The first offending key becomes the end of the message: a NaN under "w" gives "prop value is
  // NaN or infinite: w".
  if (std::optional<std::string> key = non_finite_prop(props)) {
    raise_message(kNonFiniteProp, *key);
    return false;
  }
  return true;
}

bool build_typed_node(const std::string& type, PyObject* summary, PyObject* props,
                      PyObject* content, Node& out, std::vector<MapNode>* spare) {
  std::optional<ValueMap> prop_map;
  // The chain stops at the first argument that fails, so no later conversion runs with an
  // exception already pending.
  if (!convert_arg(summary, "summary", out.summary) ||
      !convert_props(props, "props", prop_map, spare) ||
      !convert_arg(content, "content", out.content)) {
    return false;
  }
  // Without props, `out` keeps the map it came with.
  if (prop_map) {
    if (!check_finite_props(*prop_map)) return false;
    out.props = std::move(*prop_map);
  }
  out.id = StableId::mint();
  out.ntype = type;
  return true;
}

bool build_new_node(PyObject* ntype, PyObject* summary, PyObject* props, PyObject* content,
                    Node& out, std::vector<MapNode>* spare) {
  std::string type;
  // `ntype` is converted even when "Node" will replace it, so an argument that does not convert
  // fails in both modes.
  if (!convert_arg(ntype, "ntype", type)) return false;
  return build_typed_node(node_type(std::move(type)), summary, props, content, out, spare);
}

bool convert_node_edit(PyObject* summary, PyObject* props, PyObject* embedding,
                       PyObject* keep_embeddings, PyObject* props_merge, NodeEdit& out) {
  std::string model;
  std::vector<float> values;
  if (!convert_arg(summary, "summary", out.summary) || !convert_props(props, "props", out.props) ||
      (embedding != nullptr && !convert_embedding(embedding, "embedding", model, values)) ||
      !convert_flag(keep_embeddings, "keep_embeddings", out.keep_embeddings) ||
      !convert_flag(props_merge, "props_merge", out.props_merge)) {
    return false;
  }
  if (out.props && !check_finite_props(*out.props)) return false;
  if (embedding != nullptr) {
    // A length of exactly UINT32_MAX still passes; the check comes before the scan over the
    // elements.
    if (values.size() > UINT32_MAX) {
      raise_message(kVectorTooLong);
      return false;
    }
    // Stops at the first bad element: for (1.0, NaN, inf) the message ends in index 1.
    for (size_t i = 0; i < values.size(); ++i) {
      if (!std::isfinite(values[i])) {
        raise_message(kNonFiniteEmbedding, std::to_string(i));
        return false;
      }
    }
    out.embedding = EmbeddingEntry{model, f32_embedding(model, values)};
  }
  return true;
}

bool convert_new_edge(PyObject* src, PyObject* dst, PyObject* etype, PyObject* props,
                      std::string& src_text, std::string& dst_text, Edge& out) {
  std::optional<ValueMap> prop_map;
  if (!convert_id(src, "src", src_text, out.src) || !convert_id(dst, "dst", dst_text, out.dst) ||
      !convert_arg(etype, "etype", out.etype) || !convert_props(props, "props", prop_map)) {
    return false;
  }
  // The endpoints are only converted here; whether such nodes exist is not checked.
  if (prop_map) {
    if (!check_finite_props(*prop_map)) return false;
    out.props = std::move(*prop_map);
  }
  out.id = StableId::mint();
  return true;
}

}  // namespace tavo::py
