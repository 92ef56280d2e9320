/*
 * Converts a View to its addressed block and back. Refs, remote refs and tombstones are nested
 * containers, each written into the field of the enclosing map and read back by a helper that
 * consumes exactly that value from the shared reader. Repeated ref or remote names are errors,
 * while repeated tombstones for one node collapse to the last. The optional parts are left out of
 * the block when absent or empty.
 */
#include "tavo/model/view.h"

#include "tavo/model/schema_keys.h"

namespace tavo {
namespace {

constexpr FieldSpec kViewFields[] = {
    {"heads", true},      {"refs", true},        {"remote_refs", false},
    {"wc_commit", false}, {"tombstones", false},
};
// Only `kind` is required here, since the other fields depend on its value; read_ref_target checks
// them itself once the map has been read.
constexpr FieldSpec kRefTargetFields[] = {
    {"kind", true}, {"target", false}, {"adds", false}, {"removes", false}};

// Only the fields of the active kind are written. A stray `target` on a conflicted value, or stray
// `adds` on a normal one, does not reach the block.
void write_ref_target(CborWriter& w, const RefTarget& t) {
  MapBuilder m;
  if (t.kind == RefTarget::Kind::kNormal) {
    m.field("kind").text("normal");
    m.field("target").link(t.target);
  } else {
    m.field("kind").text("conflicted");
    write_links(m.field("adds"), t.adds);
    write_links(m.field("removes"), t.removes);
  }
  // Only texts and links: encoding cannot fail.
  (void)m.finish(w);
}

Result<RefTarget> read_ref_target(CborReader& in) {
  // The results are gathered first and judged after the whole map is read, because `adds` or
  // `target` may come before `kind`. The optionals tell an absent list from an empty one: a
  // conflicted target with an empty `removes` array is accepted, one without the key is not.
  std::string_view kind;
  std::optional<Cid> target;
  std::optional<std::vector<Cid>> adds, removes;
  TAVO_TRY(decode_fields(in, kRefTargetFields, {}, nullptr,
                         [&](size_t f, CborReader& r) -> Result<void> {
                           switch (f) {
                             case 0:
                               kind = TAVO_TRY(r.text());
                               break;
                             case 1:
                               target = TAVO_TRY(r.link());
                               break;
                             case 2:
                               adds = TAVO_TRY(read_links(r));
                               break;
                             default:
                               removes = TAVO_TRY(read_links(r));
                           }
                           return {};
                         }));
  if (kind == "normal") {
    if (!target) return std::unexpected(decode_msg("missing field `target`"));
    return RefTarget::normal(*target);
  }
  if (kind == "conflicted") {
    if (!adds) return std::unexpected(decode_msg("missing field `adds`"));
    if (!removes) return std::unexpected(decode_msg("missing field `removes`"));
    return RefTarget::conflicted(std::move(*adds), std::move(*removes));
  }
  return std::unexpected(
      decode_msg(cat("unknown variant `", kind, "`, expected `normal` or `conflicted`")));
}

void write_ref_map(CborWriter& w, const RefMap& refs) {
  MapBuilder m;
  for (const auto& [name, target] : refs) write_ref_target(m.field(name), target);
  (void)m.finish(w);
}

Result<RefMap> read_ref_map(CborReader& r) {
  RefMap out;
  uint64_t n = TAVO_TRY(r.map_header());
  TAVO_TRY(r.enter());
  for (uint64_t i = 0; i < n; ++i) {
    std::string name(TAVO_TRY(r.text()));
    RefTarget t = TAVO_TRY(read_ref_target(r));
    if (!out.emplace(std::move(name), std::move(t)).second) {
      return std::unexpected(decode_msg("Duplicate map key"));
    }
  }
  r.leave();
  return out;
}

}  // namespace

Result<Block> encode_view(const View& v) {
  MapBuilder m = object_builder(kind::kView);
  write_links(m.field("heads"), v.heads);
  write_ref_map(m.field("refs"), v.refs);
  // An empty map of remotes writes no key, and decoding then leaves the member empty, so the round
  // trip agrees. A remote that has no refs is still written, as a name with an empty map.
  if (!v.remote_refs.empty()) {
    MapBuilder remotes;
    for (const auto& [remote, refs] : v.remote_refs) write_ref_map(remotes.field(remote), refs);
    TAVO_TRY(remotes.finish(m.field("remote_refs")));
  }
  if (v.wc_commit) m.field("wc_commit").link(*v.wc_commit);
  if (!v.tombstones.empty()) {
    CborWriter& w = m.field("tombstones");
    w.array_header(v.tombstones.size());
    // The map key is not written, because each tombstone carries its own node_id and decode_view
    // rebuilds the key from it. The two must agree for a view to come back equal.
    for (const auto& [id, t] : v.tombstones) TAVO_TRY(write_tombstone(w, t));
  }
  TAVO_TRY(m.fields(v.extra));
  return address(TAVO_TRY(m.finish()));
}

Result<View> decode_view(ByteView bytes) {
  View v;
  TAVO_TRY(decode_object(
      bytes, kViewFields, kind::kView, &v.extra, [&](size_t f, CborReader& r) -> Result<void> {
        switch (f) {
          case 0:
            v.heads = TAVO_TRY(read_links(r));
            break;
          case 1:
            v.refs = TAVO_TRY(read_ref_map(r));
            break;
          case 2: {
            uint64_t n = TAVO_TRY(r.map_header());
            TAVO_TRY(r.enter());
            for (uint64_t i = 0; i < n; ++i) {
              std::string remote(TAVO_TRY(r.text()));
              RefMap refs = TAVO_TRY(read_ref_map(r));
              // Names must be unique among the remotes; the same ref name under two different
              // remotes is fine, as each remote has its own RefMap.
              if (!v.remote_refs.emplace(std::move(remote), std::move(refs)).second) {
                return std::unexpected(decode_msg("Duplicate map key"));
              }
            }
            r.leave();
            break;
          }
          case 3:
            v.wc_commit = TAVO_TRY(r.link());
            break;
          default: {
            uint64_t n = TAVO_TRY(r.array_header());
            TAVO_TRY(r.enter());
            for (uint64_t i = 0; i < n; ++i) {
              Tombstone t = TAVO_TRY(read_tombstone(r));
              // Copied out before the move, so the key passed to insert_or_assign does not refer
              // into the object being moved from.
              StableId id = t.node_id;
              // A later tombstone of the same node replaces the earlier.
              v.tombstones.insert_or_assign(id, std::move(t));
            }
            r.leave();
          }
        }
        return {};
      }));
  return v;
}

}  // namespace tavo
