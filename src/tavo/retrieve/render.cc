/*
 * Builds a node's text by appending labelled lines to one string in a fixed order, with properties
 * last in the order the node holds them. The cap is applied to context and summary before they are
 * appended.
 */
#include "tavo/retrieve/render.h"

#include "tavo/retrieve/float_text.h"
#include "tavo/retrieve/summary_cap.h"

namespace tavo {
namespace {

void line(std::string& out, std::string_view label, std::string_view text) {
  out.append(label);
  out.append(text);
  out.push_back('\n');
}

// Only scalar values are shown; null, bytes, lists, maps and links are not.
void append_prop(std::string& out, const std::string& key, const Value& value) {
  std::string text;
  if (const bool* b = value.get_if<bool>()) {
    text = *b ? "true" : "false";
  } else if (const Integer* i = value.get_if<Integer>()) {
    text = i->to_string();
  } else if (const double* d = value.get_if<double>()) {
    text = float_text(*d);
  } else if (const std::string* s = value.get_if<std::string>()) {
    text = *s;
  } else {
    // Returns before `out` is touched, so a skipped value leaves no stray key behind.
    return;
  }
  out.append(key);
  // The key is already in place, so the separator serves as the label: key "age" with value 7
  // gives "age: 7".
  line(out, ": ", text);
}

}  // namespace

std::string render(const Node& node) {
  return render_with_cap(node, summary_cap());
}

std::string render_with_cap(const Node& node, size_t cap) {
  std::string out;
  line(out, "ntype: ", node.ntype);
  line(out, "id: ", node.id.to_string());
  // An absent context or summary gets no line at all, rather than an empty one.
  if (node.context_sentence) line(out, "context: ", cap_text(*node.context_sentence, cap));
  if (node.summary) line(out, "summary: ", cap_text(*node.summary, cap));
  for (const auto& [key, value] : node.props) append_prop(out, key, value);
  return out;
}

}  // namespace tavo
