/*
 * Finds a CID's position through a probed slot table and reads or changes the node array behind
 * it. Lookup, insert and erase share slot_of, which compares CIDs in nodes_, so both vectors must
 * agree whenever it runs. Erase leaves no tombstones; it repairs the probe run instead.
 */
#include "tavo/index/known_nodes.h"

#include <algorithm>
#include <bit>

namespace tavo {

const KnownNode* KnownNodes::find(const Cid& cid) const {
  if (slots_.empty()) return nullptr;
  uint32_t at = slots_[slot_of(cid)];
  return at == kFree ? nullptr : &nodes_[at].second;
}

void KnownNodes::insert_or_assign(const Cid& cid, KnownNode node) {
  // Counts the new node before probing, so the ninth insert into 16 slots (18 > 16) grows the
  // table to 32.
  if (2 * (nodes_.size() + 1) > slots_.size()) {
    rehash(std::max<size_t>(16, 2 * slots_.size()));
    nodes_.reserve(slots_.size() / 2);
  }
  size_t slot = slot_of(cid);
  if (slots_[slot] != kFree) {
    nodes_[slots_[slot]].second = std::move(node);
    return;
  }
  slots_[slot] = static_cast<uint32_t>(nodes_.size());
  nodes_.emplace_back(cid, std::move(node));
}

void KnownNodes::erase(const Cid& cid) {
  if (slots_.empty()) return;
  size_t hole = slot_of(cid);
  uint32_t at = slots_[hole];
  if (at == kFree) return;
  // Shifts back each entry of the run after the hole that may sit there (its
  // home is not cyclically within the hole's side of it), so no probe breaks.
  const size_t mask = slots_.size() - 1;
  for (size_t next = (hole + 1) & mask; slots_[next] != kFree; next = (next + 1) & mask) {
    size_t home = home_of(nodes_[slots_[next]].first);
    // With 16 slots, hole 14 and next 1, homes 15 and 0 stay, while home 14 moves back into the
    // hole.
    bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (stays) continue;
    slots_[hole] = slots_[next];
    hole = next;
  }
  slots_[hole] = kFree;
  // The last node fills the gap.
  size_t last = nodes_.size() - 1;
  if (at != last) {
    // Must precede the move: slot_of finds the last node by the CID still stored at its old
    // position.
    slots_[slot_of(nodes_[last].first)] = at;
    nodes_[at] = std::move(nodes_[last]);
  }
  nodes_.pop_back();
}

size_t KnownNodes::home_of(const Cid& cid) const {
  return CidHash{}(cid) & (slots_.size() - 1);
}

size_t KnownNodes::slot_of(const Cid& cid) const {
  const size_t mask = slots_.size() - 1;
  // The probe ends because at least half the slots are free.
  size_t slot = home_of(cid);
  while (slots_[slot] != kFree && nodes_[slots_[slot]].first != cid) slot = (slot + 1) & mask;
  return slot;
}

void KnownNodes::rehash(size_t slots) {
  slots_.assign(slots, kFree);
  for (size_t at = 0; at < nodes_.size(); ++at) {
    slots_[slot_of(nodes_[at].first)] = static_cast<uint32_t>(at);
  }
}

void KnownNodes::reserve(size_t n) {
  if (2 * n > slots_.size()) rehash(std::max<size_t>(16, std::bit_ceil(2 * n)));
  nodes_.reserve(n);
}

void KnownNodes::extract_prop_nodes(std::vector<MapNode>& out) {
  for (auto& [cid, known] : nodes_) extract_nodes(known.node.props, out);
}

}  // namespace tavo
