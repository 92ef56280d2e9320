#include "pymodule/convert.h"

#include <cstdint>
#include <string>

#include "pymodule/args.h"
#include "pymodule/errors.h"
#include "tavo/base/cid_text.h"
#include "tavo/session/sparse_terms.h"

namespace tavo::py {
namespace {

// Whether a failed conversion step means "not this kind of value", so the
// next rule may try. Other exceptions (an interrupt, a failing __index__ of
// the caller's own) propagate as they are.
bool try_next_rule() {
  if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_OverflowError)) {
    return false;
  }
  PyErr_Clear();
  return true;
}

bool has_number_slot(PyObject* obj, int slot) {
  return PyType_GetSlot(Py_TYPE(obj), slot) != nullptr;
}

// The integer rule: an int in the signed 64-bit range, or an object with __index__
// giving one. False when the value is something else, possibly with an
// exception set by __index__.
bool as_i64(PyObject* obj, int64_t& out) {
  OwnedRef index;
  if (PyLong_Check(obj)) {
    index = OwnedRef::borrow(obj);
  } else if (PyIndex_Check(obj)) {
    index = OwnedRef::steal(PyNumber_Index(obj));
  }
  if (!index) return false;
  int overflow = 0;
  out = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  return overflow == 0;
}

// The float rule: what Python converts to a float (__float__, or __index__ as
// the fallback, which covers ints too large for the integer rule). False when the value is
// something else, possibly with an exception set.
bool as_double(PyObject* obj, double& out) {
  if (!PyFloat_Check(obj) && !PyLong_Check(obj) && !has_number_slot(obj, Py_nb_float) &&
      !has_number_slot(obj, Py_nb_index)) {
    return false;
  }
  out = PyFloat_AsDouble(obj);
  return !(out == -1.0 && PyErr_Occurred());
}

bool as_text(PyObject* obj, Value& out) {
  std::string text;
  if (!convert_arg(obj, "props", text)) return false;
  out = std::move(text);
  return true;
}

}  // namespace

bool convert_prop_value(PyObject* obj, Value& out) {
  // The common exact types first: none of them reaches an earlier rule.
  if (PyFloat_CheckExact(obj)) {
    out = PyFloat_AsDouble(obj);
    return true;
  }
  if (PyUnicode_CheckExact(obj)) return as_text(obj, out);

  if (obj == Py_None) {
    out = Null{};
    return true;
  }
  if (PyBool_Check(obj)) {  // bool cannot be subclassed: this is the exact type
    out = obj == Py_True;
    return true;
  }
  if (int64_t i = 0; as_i64(obj, i)) {
    out = Value::integer(i);
    return true;
  }
  if (PyErr_Occurred() && !try_next_rule()) return false;
  if (double d = 0; as_double(obj, d)) {
    out = d;
    return true;
  }
  if (PyErr_Occurred() && !try_next_rule()) return false;
  if (PyUnicode_Check(obj)) return as_text(obj, out);
  raise_message(kUnsupportedPropValue);
  return false;
}

bool convert_props(PyObject* obj, const char* name, std::optional<ValueMap>& out,
                   std::vector<MapNode>* spare) {
  out.reset();
  if (obj == nullptr) return true;
  if (!expect_dict(obj, name)) return false;
  ValueMap props;
  Py_ssize_t pos = 0;
  PyObject* borrowed_key = nullptr;
  PyObject* borrowed_value = nullptr;
  const Py_ssize_t size = PyDict_Size(obj);
  while (PyDict_Next(obj, &pos, &borrowed_key, &borrowed_value)) {
    // Converting can run the caller's code, which could drop the dict's
    // references: hold both while they convert.
    OwnedRef key = OwnedRef::borrow(borrowed_key);
    OwnedRef item = OwnedRef::borrow(borrowed_value);
    std::string text;
    if (!convert_arg(key.get(), name, text)) return false;
    Value value;
    if (!convert_prop_value(item.get(), value)) return false;
    if (PyDict_Size(obj) != size) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      return false;
    }
    if (spare != nullptr) {
      insert_or_assign(props, std::move(text), std::move(value), *spare);
    } else {
      props.insert_or_assign(std::move(text), std::move(value));
    }
  }
  out = std::move(props);
  return true;
}

namespace {

// The dict's items, each held while the caller converts it (converting can
// run the caller's code, which could change the dict).
template <class Fn>
bool for_each_item(PyObject* dict, Fn fn) {
  OwnedRef items = OwnedRef::steal(PyDict_Items(dict));
  if (!items) return false;
  for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
    OwnedRef pair = OwnedRef::borrow(PyList_GetItem(items.get(), i));
    if (!fn(PyTuple_GetItem(pair.get(), 0), PyTuple_GetItem(pair.get(), 1))) return false;
  }
  return true;
}

bool operator_of(const std::string& text, FilterOp& op) {
  static const std::pair<const char*, FilterOp> kOps[] = {
      {"$eq", FilterOp::kEq},   {"$ne", FilterOp::kNe}, {"$gt", FilterOp::kGt},
      {"$gte", FilterOp::kGte}, {"$lt", FilterOp::kLt}, {"$lte", FilterOp::kLte},
      {"$in", FilterOp::kIn},
  };
  for (const auto& [name, value] : kOps) {
    if (text == name) {
      op = value;
      return true;
    }
  }
  return false;
}

// The conditions on one property: a plain value, or an operator dict.
bool convert_conditions(const std::string& key, PyObject* value, const char* name,
                        FilterClause& out) {
  if (!PyDict_Check(value)) {
    Condition c{key, FilterOp::kEq, {}};
    if (!convert_prop_value(value, c.values.emplace_back())) return false;
    out.push_back(std::move(c));
    return true;
  }
  return for_each_item(value, [&](PyObject* op_key, PyObject* operand) {
    std::string op_text;
    if (!convert_arg(op_key, name, op_text)) return false;
    Condition c{key, FilterOp::kEq, {}};
    if (!operator_of(op_text, c.op)) {
      raise_message(kBadWhereOperator, op_text);
      return false;
    }
    if (c.op != FilterOp::kIn) {
      if (!convert_prop_value(operand, c.values.emplace_back())) return false;
    } else {
      if (PyUnicode_Check(operand) || PyDict_Check(operand) || !PySequence_Check(operand)) {
        PyErr_Format(PyExc_TypeError, "argument '%s': \"$in\" takes a list of values", name);
        return false;
      }
      OwnedRef list = OwnedRef::steal(PySequence_List(operand));
      if (!list) return false;
      for (Py_ssize_t i = 0; i < PyList_Size(list.get()); ++i) {
        OwnedRef item = OwnedRef::borrow(PyList_GetItem(list.get(), i));
        if (!convert_prop_value(item.get(), c.values.emplace_back())) return false;
      }
    }
    out.push_back(std::move(c));
    return true;
  });
}

}  // namespace

bool convert_id(PyObject* obj, const char* name, std::string& text, StableId& out) {
  if (!convert_arg(obj, name, text)) return false;
  Result<StableId> id = StableId::parse(text);
  if (!id) {
    raise_message(kInvalidUuid, id.error().inner_message());
    return false;
  }
  out = *id;
  return true;
}

bool convert_cid(PyObject* obj, const char* name, std::string& text, Cid& out) {
  if (!convert_arg(obj, name, text)) return false;
  Result<Cid> cid = parse_cid(text);
  if (!cid) {
    raise_message(kInvalidCid, cid.error().inner_message());
    return false;
  }
  out = *cid;
  return true;
}

bool convert_embedding(PyObject* obj, const char* name, std::string& model,
                       std::vector<float>& values) {
  if (!PyTuple_Check(obj) || PyTuple_Size(obj) != 2) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected a (model, vector) tuple", name);
    return false;
  }
  OwnedRef held = OwnedRef::borrow(obj);
  return convert_arg(PyTuple_GetItem(obj, 0), name, model) &&
         convert_arg(PyTuple_GetItem(obj, 1), name, values);
}

bool convert_where(PyObject* obj, const char* name, Filter& out) {
  if (!expect_dict(obj, name)) return false;
  FilterClause common;
  std::optional<Filter> any_of;  // the "$or" alternatives, when given
  bool ok = for_each_item(obj, [&](PyObject* key, PyObject* value) {
    std::string text;
    if (!convert_arg(key, name, text)) return false;
    if (text == "$or") {
      if (PyUnicode_Check(value) || PyDict_Check(value) || !PySequence_Check(value)) {
        PyErr_Format(PyExc_TypeError, "argument '%s': \"$or\" takes a list of dicts", name);
        return false;
      }
      OwnedRef list = OwnedRef::steal(PySequence_List(value));
      if (!list) return false;
      Filter alternatives;
      for (Py_ssize_t i = 0; i < PyList_Size(list.get()); ++i) {
        OwnedRef item = OwnedRef::borrow(PyList_GetItem(list.get(), i));
        Filter one;
        if (!convert_where(item.get(), name, one)) return false;
        for (FilterClause& clause : one.any_of) alternatives.any_of.push_back(std::move(clause));
      }
      any_of = std::move(alternatives);
      return true;
    }
    if (text.starts_with("$")) {
      raise_message(kBadWhereOperator, text);
      return false;
    }
    return convert_conditions(text, value, name, common);
  });
  if (!ok) return false;
  out.any_of.clear();
  if (!any_of) {
    out.any_of.push_back(std::move(common));
    return true;
  }
  // Each alternative together with the keys beside "$or".
  for (FilterClause& clause : any_of->any_of) {
    clause.insert(clause.end(), common.begin(), common.end());
    out.any_of.push_back(std::move(clause));
  }
  return true;
}

bool convert_sparse(PyObject* obj, const char* name, SparseEmbedding& out) {
  if (!expect_dict(obj, name)) return false;
  std::vector<std::pair<SparseTerm, float>> terms;
  bool ok = for_each_item(obj, [&](PyObject* key, PyObject* value) {
    SparseTerm term;
    if (PyUnicode_Check(key)) {
      std::string text;
      if (!convert_arg(key, name, text)) return false;
      term = std::move(text);
    } else {
      uint32_t index = 0;
      if (!convert_arg(key, name, index)) return false;
      term = index;
    }
    float weight = 0;
    if (!convert_arg(value, name, weight)) return false;
    terms.emplace_back(std::move(term), weight);
    return true;
  });
  if (!ok) return false;
  size_t bad = 0;
  std::optional<SparseEmbedding> vector = sparse_vector(terms, &bad);
  if (!vector) {
    const SparseTerm& term = terms[bad].first;
    raise_message(kNonFiniteSparse, std::holds_alternative<uint32_t>(term)
                                        ? std::to_string(std::get<uint32_t>(term))
                                        : std::get<std::string>(term));
    return false;
  }
  out = std::move(*vector);
  return true;
}

}  // namespace tavo::py
