/*
 * Merges several views into the base view they share, working only on the values passed in. Refs
 * are resolved one name at a time over the union of names in the base and the sides; a missing ref
 * travels as a null pointer, so a deletion takes part in the merge like any other change. The
 * remaining fields follow simpler rules, and for some of them the order of the sides decides who
 * wins.
 */
#include "tavo/repo/view_merge.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string_view>
#include <vector>

namespace tavo {
namespace {

bool same_target(const RefTarget* a, const RefTarget* b) {
  return a == nullptr ? b == nullptr : b != nullptr && *a == *b;
}

// Weights are signed so that the sides can be added and the base subtracted with the same code.
// With a negative weight, the base's removes count upwards and cancel removes that the sides still
// carry.
void add_terms(std::map<Cid, int64_t>& totals, const RefTarget* t, int64_t weight) {
  if (t == nullptr || weight == 0) return;
  if (t->kind == RefTarget::Kind::kNormal) {
    totals[t->target] += weight;
    return;
  }
  for (const Cid& c : t->adds) totals[c] += weight;
  for (const Cid& c : t->removes) totals[c] -= weight;
}

const RefTarget* find_ref(const RefMap& refs, const std::string& name) {
  auto it = refs.find(name);
  return it == refs.end() ? nullptr : &it->second;
}

}  // namespace

std::optional<RefTarget> merge_ref(const RefTarget* base, std::span<const RefTarget* const> sides) {
  auto to_optional = [](const RefTarget* t) {
    return t == nullptr ? std::nullopt : std::optional<RefTarget>(*t);
  };
  // An empty `sides` passes this test and returns the base, which also keeps `sides.front()` below
  // from running on an empty span.
  if (std::ranges::all_of(sides, [&](const RefTarget* s) { return same_target(s, base); })) {
    return to_optional(base);
  }
  if (std::ranges::all_of(sides, [](const RefTarget* s) { return s == nullptr; })) {
    return std::nullopt;
  }
  if (std::ranges::all_of(sides, [&](const RefTarget* s) {
        return s != nullptr && same_target(s, sides.front());
      })) {
    return *sides.front();
  }

  std::map<Cid, int64_t> totals;
  for (const RefTarget* s : sides) add_terms(totals, s, 1);
  // With base A and sides B and C, the totals are B +1, C +1 and A -1: a conflict. If the second
  // side had kept A, A would total 0 and only B remain, a normal target.
  add_terms(totals, base, 1 - static_cast<int64_t>(sides.size()));
  std::vector<Cid> adds, removes;
  for (const auto& [cid, total] : totals) {
    // Only the sign of a total counts. Base A with sides B, B and C gives B +2, C +1 and A -2, yet
    // each commit is listed once.
    if (total > 0) adds.push_back(cid);
    if (total < 0) removes.push_back(cid);
  }
  if (adds.size() == 1 && removes.empty()) return RefTarget::normal(adds.front());
  if (adds.empty() && removes.empty()) return std::nullopt;
  return RefTarget::conflicted(std::move(adds), std::move(removes));
}

View merge_views(const View& base, std::span<const View> sides) {
  View out;

  std::set<std::string> names;
  for (const auto& [name, _] : base.refs) names.insert(name);
  for (const View& s : sides) {
    for (const auto& [name, _] : s.refs) names.insert(name);
  }
  std::vector<const RefTarget*> side_targets(sides.size());
  for (const std::string& name : names) {
    for (size_t i = 0; i < sides.size(); ++i) side_targets[i] = find_ref(sides[i].refs, name);
    if (auto merged = merge_ref(find_ref(base.refs, name), side_targets)) {
      out.refs.emplace(name, std::move(*merged));
    }
  }

  std::set<Cid> heads(base.heads.begin(), base.heads.end());
  for (const View& s : sides) heads.insert(s.heads.begin(), s.heads.end());
  out.heads.assign(heads.begin(), heads.end());

  auto remote = std::ranges::find_if(sides, [](const View& s) { return !s.remote_refs.empty(); });
  // A side with no remote refs counts as having none to offer, so emptying them on one side does
  // not empty them in the result.
  out.remote_refs = remote != sides.end() ? remote->remote_refs : base.remote_refs;
  auto wc = std::ranges::find_if(sides, [](const View& s) { return s.wc_commit.has_value(); });
  out.wc_commit = wc != sides.end() ? wc->wc_commit : base.wc_commit;

  out.tombstones = base.tombstones;
  for (const View& s : sides) {
    // When two sides hold a tombstone for the same node, the later side's replaces the earlier
    // one.
    for (const auto& [id, t] : s.tombstones) out.tombstones.insert_or_assign(id, t);
  }
  out.extra = base.extra;
  return out;
}

}  // namespace tavo
