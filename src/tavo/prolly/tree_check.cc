#include "tavo/prolly/tree_check.h"

#include "tavo/base/strings.h"
#include "tavo/prolly/chunk.h"
#include "tavo/prolly/chunker.h"

namespace tavo {
namespace {

// Deeper trees cannot come from the boundary rule at any practical size.
constexpr int kMaxDepth = 32;

}  // namespace

void TreeChecker::check(const Cid& root) {
  check_chunk(root, true, nullptr, nullptr, 0);
}

std::optional<ProllyKey> TreeChecker::check_chunk(const Cid& cid, bool last, const ProllyKey* lo,
                                                  const ProllyKey* hi, int depth) {
  if (auto it = seen_.find({cid, last}); it != seen_.end()) return it->second;
  std::optional<ProllyKey> first = check_unseen(cid, last, lo, hi, depth);
  seen_.emplace(std::pair{cid, last}, first);
  return first;
}

std::optional<ProllyKey> TreeChecker::check_unseen(const Cid& cid, bool last, const ProllyKey* lo,
                                                   const ProllyKey* hi, int depth) {
  auto fail = [&](std::string_view what) { report_(cat(cid.to_string(), ": ", what)); };
  if (depth > kMaxDepth) {
    fail("tree deeper than any the boundary rule builds");
    return std::nullopt;
  }
  Result<SharedBytes> bytes = store_.get(cid);
  if (!bytes || !*bytes) {
    fail(bytes ? "missing tree chunk" : bytes.error().message());
    return std::nullopt;
  }
  Result<Chunk> chunk = decode_chunk(**bytes);
  if (!chunk) {
    fail(cat("tree chunk does not decode: ", chunk.error().message()));
    return std::nullopt;
  }
  ++chunks_;
  const auto& items = chunk->items;
  if (items.empty()) return std::nullopt;  // the empty tree's one chunk

  // Keys in order and in range. An internal chunk's item 0 has no key.
  const size_t from = chunk->leaf ? 0 : 1;
  for (size_t i = from; i < items.size(); ++i) {
    const ProllyKey& key = items[i].first;
    if (i > from && !(items[i - 1].first < key)) fail(cat("keys out of order at item ", i));
    if ((lo && key < *lo) || (hi && !(key < *hi)))
      fail(cat("key outside its parent's range at item ", i));
  }
  // Cut by the boundary rule: the chunk ends at its last item, and nowhere
  // before; the last chunk of a level may end anywhere.
  Chunker chunker;
  for (size_t i = 0; i < items.size(); ++i) {
    bool ends = chunker.push(items[i].first);
    if (ends && i + 1 < items.size()) {
      fail(cat("the boundary rule cuts after item ", i, " of ", items.size()));
      break;
    }
    if (!ends && i + 1 == items.size() && !last) {
      fail("chunk ends where the boundary rule does not cut");
    }
  }
  if (chunk->leaf) return items[0].first;

  std::optional<ProllyKey> first;
  for (size_t i = 0; i < items.size(); ++i) {
    const ProllyKey* child_lo = i == 0 ? lo : &items[i].first;
    const ProllyKey* child_hi = i + 1 < items.size() ? &items[i + 1].first : hi;
    const bool child_last = last && i + 1 == items.size();
    std::optional<ProllyKey> child_first =
        check_chunk(items[i].second, child_last, child_lo, child_hi, depth + 1);
    if (i == 0) first = child_first;
    if (i > 0 && child_first && *child_first != items[i].first) {
      fail(cat("boundary ", i, " differs from the first key under its child"));
    }
  }
  return first;
}

}  // namespace tavo
