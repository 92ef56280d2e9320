/*
 * Lists the CIDs a block links to: the block is decoded, then walked depth first through lists and
 * map values, keeping duplicates. The first error discards the links gathered so far.
 */
#include "tavo/base/links.h"

#include "tavo/base/cbor.h"
#include "tavo/base/strings.h"

namespace tavo {
namespace {

Result<void> walk(const Value& v, int depth, std::vector<Cid>& out) {
  // The root has depth 0, so a value at depth cap - 1 is still accepted.
  if (depth >= kLinkWalkDepthCap) {
    return std::unexpected(
        Error::decode(cat("walk_ipld: nesting exceeds depth cap of ", kLinkWalkDepthCap)));
  }
  if (const auto* list = v.get_if<ValueList>()) {
    for (const Value& e : *list) TAVO_TRY(walk(e, depth + 1, out));
  } else if (const auto* map = v.get_if<ValueMap>()) {
    // std::map holds keys bytewise, which is the order the walk visits.
    for (const auto& [k, e] : *map) TAVO_TRY(walk(e, depth + 1, out));
  } else if (const auto* cid = v.get_if<Cid>()) {
    // Reading the CID back from its own bytes applies from_bytes' checks before it is listed.
    auto back = Cid::from_bytes(cid->to_bytes());
    if (!back) return std::unexpected(Error::decode(cat("link: ", back.error().inner_message())));
    out.push_back(*back);
  }
  return {};
}

}  // namespace

Result<std::vector<Cid>> block_links(ByteView block) {
  Value v = TAVO_TRY(decode_value(block));
  std::vector<Cid> out;
  TAVO_TRY(walk(v, 0, out));
  return out;
}

}  // namespace tavo
