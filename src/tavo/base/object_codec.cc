/*
 * Reads and writes a list of links as one CBOR array, keeping their order and any duplicates.
 */
#include "tavo/base/object_codec.h"

namespace tavo {

Result<std::vector<Cid>> read_links(CborReader& r) {
  uint64_t n = TAVO_TRY(r.array_header());
  TAVO_TRY(r.enter());
  std::vector<Cid> out;
  // The header may claim more links than follow, so at most 1024 slots are reserved up front.
  out.reserve(std::min<uint64_t>(n, 1024));
  for (uint64_t i = 0; i < n; ++i) out.push_back(TAVO_TRY(r.link()));
  r.leave();
  return out;
}

void write_links(CborWriter& w, std::span<const Cid> links) {
  w.array_header(links.size());
  for (const Cid& c : links) w.link(c);
}

}  // namespace tavo
