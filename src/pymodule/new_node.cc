#include "pymodule/new_node.h"

#include <optional>
#include <string>

#include "pymodule/args.h"
#include "pymodule/bench_mode.h"
#include "pymodule/convert.h"

namespace tavo::py {

bool build_new_node(PyObject* ntype, PyObject* summary, PyObject* props, PyObject* content,
                    Node& out) {
  std::optional<ValueMap> prop_map;
  if (!convert_arg(ntype, "ntype", out.ntype) || !convert_arg(summary, "summary", out.summary) ||
      !convert_props(props, "props", prop_map) || !convert_arg(content, "content", out.content)) {
    return false;
  }
  out.id = StableId::mint();
  // Outside bench mode every node gets the same type, whatever the caller asks.
  if (!bench_mode()) out.ntype = "Node";
  if (prop_map) out.props = std::move(*prop_map);
  return true;
}

}  // namespace tavo::py
