/*
 * Converts an Operation to its block and back, and builds fresh operations. The encoder puts known
 * and unknown fields into one map and addresses the result, so the operation id depends on each
 * field written. The decoder receives positions in the field table from decode_object and fills
 * the matching member. The predecessors map has its own reader and writer because its keys are
 * data, not a fixed schema.
 */
#include "tavo/model/operation.h"

#include "tavo/model/schema_keys.h"

namespace tavo {
namespace {

// Row order is the contract with the switch in decode_operation: 2 is `predecessors`, 7 is `time`,
// and 9, `signature`, is taken by the default. Adding a row after `signature` would send the new
// field to read_signature unless a case is added.
constexpr FieldSpec kOperationFields[] = {
    {"parents", true},     {"view", true},       {"predecessors", false}, {"author", true},
    {"agent_id", false},   {"task_id", false},   {"host", false},         {"time", true},
    {"description", true}, {"signature", false},
};

Result<std::map<std::string, std::vector<Id16>>> read_predecessors(CborReader& r) {
  std::map<std::string, std::vector<Id16>> out;
  uint64_t n = TAVO_TRY(r.map_header());
  TAVO_TRY(r.enter());
  for (uint64_t i = 0; i < n; ++i) {
    std::string key(TAVO_TRY(r.text()));
    uint64_t len = TAVO_TRY(r.array_header());
    TAVO_TRY(r.enter());
    std::vector<Id16> ids;
    for (uint64_t j = 0; j < len; ++j) ids.push_back(TAVO_TRY(r.id16("ChangeId")));
    r.leave();
    // emplace leaves the first list in place and reports false when the key is already there. That
    // result becomes an error, so a map naming the same key twice is refused rather than silently
    // reduced to one of its lists.
    if (!out.emplace(std::move(key), std::move(ids)).second) {
      return std::unexpected(decode_msg("Duplicate map key"));
    }
  }
  r.leave();
  return out;
}

Result<void> write_predecessors(CborWriter& w,
                                const std::map<std::string, std::vector<Id16>>& preds) {
  MapBuilder m;
  for (const auto& [key, ids] : preds) {
    CborWriter& v = m.field(key);
    // A key with no ids is still written, with a zero-length array, and read_predecessors restores
    // it as an empty vector.
    v.array_header(ids.size());
    for (const Id16& id : ids) v.bytes(id);
  }
  return m.finish(w);
}

}  // namespace

// Fill in parents and optional fields on the result before encoding it: the id is taken from the
// encoded bytes, so a later change gives a different operation.
Operation new_operation(Cid view, std::string author, uint64_t time, std::string description) {
  Operation op;
  op.view = view;
  op.author = std::move(author);
  op.time = time;
  op.description = std::move(description);
  return op;
}

Result<Block> encode_operation(const Operation& op) {
  MapBuilder m = object_builder(kind::kOperation);
  write_links(m.field("parents"), op.parents);
  m.field("view").link(op.view);
  // The test is for presence, not for content. An engaged but empty map is written as an empty map
  // and reads back engaged, whereas nullopt writes no key; dropping the empty one would change the
  // bytes and the id.
  if (op.predecessors) TAVO_TRY(write_predecessors(m.field("predecessors"), *op.predecessors));
  m.field("author").text(op.author);
  if (op.agent_id) m.field("agent_id").text(*op.agent_id);
  if (op.task_id) m.field("task_id").text(*op.task_id);
  if (op.host) m.field("host").text(*op.host);
  m.field("time").uint(op.time);
  m.field("description").text(op.description);
  // The signature sits in the same map as the other fields, so the block's CID covers it: adding
  // one to an operation gives that operation a new id.
  if (op.signature) TAVO_TRY(write_signature(m.field("signature"), *op.signature));
  TAVO_TRY(m.fields(op.extra));
  return address(TAVO_TRY(m.finish()));
}

Result<Operation> decode_operation(ByteView bytes) {
  Operation op;
  TAVO_TRY(decode_object(bytes, kOperationFields, kind::kOperation, &op.extra,
                         [&](size_t f, CborReader& r) -> Result<void> {
                           switch (f) {
                             case 0:
                               op.parents = TAVO_TRY(read_links(r));
                               break;
                             case 1:
                               op.view = TAVO_TRY(r.link());
                               break;
                             case 2:
                               op.predecessors = TAVO_TRY(read_predecessors(r));
                               break;
                             case 3:
                               op.author = TAVO_TRY(r.text());
                               break;
                             case 4:
                               op.agent_id = std::string(TAVO_TRY(r.text()));
                               break;
                             case 5:
                               op.task_id = std::string(TAVO_TRY(r.text()));
                               break;
                             case 6:
                               op.host = std::string(TAVO_TRY(r.text()));
                               break;
                             case 7:
                               op.time = TAVO_TRY(r.u64());
                               break;
                             case 8:
                               op.description = TAVO_TRY(r.text());
                               break;
                             default:
                               op.signature = TAVO_TRY(read_signature(r));
                           }
                           return {};
                         }));
  return op;
}

}  // namespace tavo
