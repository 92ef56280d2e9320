/*
 * Writes a Commit as a block and reads it back. The encoder always writes the required fields and
 * writes an optional one only when it is set, so an absent field comes back as nullopt. The
 * decoder fills a fresh Commit field by field, choosing the member by the field's position in the
 * table, and collects unknown fields in `extra` so that encoding again keeps them.
 */
#include "tavo/model/commit.h"

#include "tavo/model/schema_keys.h"

namespace tavo {
namespace {

// True marks the fields encode_commit always writes, false those it may leave out; the two must
// agree. Positions count across the rows, so change_id is 0, indexes is 6 and message is 12, and
// decode_commit's cases use these numbers. Moving an entry without renumbering the cases would put
// values in the wrong members.
constexpr FieldSpec kCommitFields[] = {
    {"change_id", true}, {"parents", true},    {"nodes", true},    {"edges", true},
    {"schema", true},    {"delta", false},     {"indexes", false}, {"embeddings", false},
    {"author", true},    {"agent_id", false},  {"task_id", false}, {"time", true},
    {"message", true},   {"signature", false},
};

}  // namespace

// The members not set here keep their defaults; a caller that wants parents or an index set
// assigns them before encoding, since the block's CID depends on its content.
Commit new_commit(ChangeId change_id, Cid nodes, Cid edges, Cid schema, std::string author,
                  uint64_t time, std::string message) {
  Commit c;
  c.change_id = change_id;
  c.nodes = nodes;
  c.edges = edges;
  c.schema = schema;
  c.author = std::move(author);
  c.time = time;
  c.message = std::move(message);
  return c;
}

Result<Block> encode_commit(const Commit& c) {
  MapBuilder m = object_builder(kind::kCommit);
  m.field("change_id").bytes(c.change_id.bytes());
  // Written even when there are no parents, because the table marks the field as required; a first
  // commit carries an empty list.
  write_links(m.field("parents"), c.parents);
  m.field("nodes").link(c.nodes);
  m.field("edges").link(c.edges);
  m.field("schema").link(c.schema);
  if (c.delta) m.field("delta").link(*c.delta);
  if (c.indexes) m.field("indexes").link(*c.indexes);
  if (c.embeddings) m.field("embeddings").link(*c.embeddings);
  m.field("author").text(c.author);
  if (c.agent_id) m.field("agent_id").text(*c.agent_id);
  if (c.task_id) m.field("task_id").text(*c.task_id);
  m.field("time").uint(c.time);
  m.field("message").text(c.message);
  if (c.signature) TAVO_TRY(write_signature(m.field("signature"), *c.signature));
  // Unknown fields from a decoded commit go back in here. Dropping them would change the block's
  // bytes and so its CID.
  TAVO_TRY(m.fields(c.extra));
  return address(TAVO_TRY(m.finish()));
}

Result<Commit> decode_commit(ByteView bytes) {
  Commit c;
  TAVO_TRY(decode_object(bytes, kCommitFields, kind::kCommit, &c.extra,
                         [&](size_t f, CborReader& r) -> Result<void> {
                           switch (f) {
                             case 0:
                               c.change_id = ChangeId(TAVO_TRY(r.id16("ChangeId")));
                               break;
                             case 1:
                               c.parents = TAVO_TRY(read_links(r));
                               break;
                             case 2:
                               c.nodes = TAVO_TRY(r.link());
                               break;
                             case 3:
                               c.edges = TAVO_TRY(r.link());
                               break;
                             case 4:
                               c.schema = TAVO_TRY(r.link());
                               break;
                             case 5:
                               c.delta = TAVO_TRY(r.link());
                               break;
                             case 6:
                               c.indexes = TAVO_TRY(r.link());
                               break;
                             case 7:
                               c.embeddings = TAVO_TRY(r.link());
                               break;
                             case 8:
                               // The reader returns a view of the text, and the assignment copies
                               // it, so the commit does not depend on `bytes` after the return.
                               c.author = TAVO_TRY(r.text());
                               break;
                             case 9:
                               c.agent_id = std::string(TAVO_TRY(r.text()));
                               break;
                             case 10:
                               c.task_id = std::string(TAVO_TRY(r.text()));
                               break;
                             case 11:
                               c.time = TAVO_TRY(r.u64());
                               break;
                             case 12:
                               c.message = TAVO_TRY(r.text());
                               break;
                             // Stands for position 13, the signature. A field added to the table
                             // needs its own case, or its value would be read here as a signature.
                             default:
                               c.signature = TAVO_TRY(read_signature(r));
                           }
                           return {};
                         }));
  return c;
}

}  // namespace tavo
