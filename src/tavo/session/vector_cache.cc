/*
 * Decides how a retrieval gets its vector index and keeps the result for the next one.
 * VectorCache::plan picks a starting index and copies out the logged steps that lead to the head;
 * obtain_index then does the heavy work on that plan alone, touching no cache state;
 * VectorCache::keep files the result. In between, commits append to the log, which is a chain:
 * each step starts at the commit where the previous one ended, and the last ends at head_. A kept
 * index is usable only while its commit is the head or the start of a logged step.
 */
#include "tavo/session/vector_cache.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "tavo/retrieve/vector_build.h"
#include "tavo/session/derived_store.h"

namespace tavo {
namespace {

// The base index after plan.steps: every node the steps touched leaves, and
// its last version comes back with the embedding it has in the head commit.
Result<std::optional<VectorIndex>> carry_forward(IndexPlan& plan, const ReadonlyRepo& snapshot,
                                                 ChunkCache* cache) {
  // Steps run oldest first, so a later version overwrites an earlier one. A node staged in step 1
  // and removed in step 2 ends as nullopt: it is touched, so its old vector leaves, but nothing is
  // added back.
  std::map<StableId, std::optional<Cid>> last_version;
  for (const auto& step : plan.steps) {
    for (const auto& [id, cid] : step->nodes) last_version.insert_or_assign(id, cid);
  }
  std::vector<StableId> touched;
  std::vector<NodeEmbedding> added;
  touched.reserve(last_version.size());
  const Commit& head = *snapshot.head_commit();
  const bool held = snapshot.blockstore()->holds_blocks();
  for (const auto& [id, cid] : last_version) {
    touched.push_back(id);
    if (!cid) continue;
    SharedBytes bucket;
    std::optional<Embedding> embedding = TAVO_TRY(lookup_embedding(
        *snapshot.blockstore(), head, *cid, plan.model, cache, held ? &bucket : nullptr));
    // A node without an embedding for this model stays in touched only, so a vector of its earlier
    // version does not survive.
    if (embedding) added.push_back(NodeEmbedding{id, std::move(*embedding), *cid, bucket});
  }
  // This empties plan.base even if the carry then yields no index; obtain_index goes on to load or
  // build without it.
  std::shared_ptr<VectorIndex> base = std::move(plan.base);
  if (plan.base_owned) return VectorIndexBuilder::carry_forward(std::move(*base), touched, added);
  // A shared base goes in as const, because the cache entry or other retrievals may still be
  // reading it.
  return VectorIndexBuilder::carry_forward(std::as_const(*base), touched, added);
}

// Whether every embedding the commit wrote is on a node version it staged.
// Sorted vectors, not a set: a bulk commit names thousands of versions.
bool embeddings_follow_nodes(const CommitChanges& changes) {
  // Removed nodes have no new version and add nothing here. A commit that wrote no embeddings
  // passes trivially.
  std::vector<Cid> staged;
  staged.reserve(changes.nodes.size());
  for (const VersionChange& c : changes.nodes) {
    if (c.after) staged.push_back(*c.after);
  }
  std::sort(staged.begin(), staged.end());
  return std::all_of(changes.embeddings.begin(), changes.embeddings.end(), [&](const auto& e) {
    return std::binary_search(staged.begin(), staged.end(), e.first);
  });
}

}  // namespace

Result<ObtainedIndex> obtain_index(IndexPlan& plan, const ReadonlyRepo& snapshot,
                                   ChunkCache* cache) {
  using How = ObtainedIndex::How;
  if (plan.base && plan.steps.empty()) return ObtainedIndex{std::move(plan.base), How::kReused};
  if (!plan.base && plan.saved) {
    // Read back whole, it is ours to carry in place.
    plan.base = load_vector_index(snapshot, plan.model, *plan.saved);
    // If the read-back gives nothing, base stays null and the steps go unused; the index of the
    // head itself is tried next.
    plan.base_owned = plan.base != nullptr;
  }
  if (plan.base) {
    std::optional<VectorIndex> carried = TAVO_TRY(carry_forward(plan, snapshot, cache));
    if (carried)
      return ObtainedIndex{std::make_shared<VectorIndex>(std::move(*carried)), How::kCarried};
  }
  if (std::shared_ptr<VectorIndex> loaded = load_vector_index(snapshot, plan.model)) {
    return ObtainedIndex{std::move(loaded), How::kLoaded};
  }
  VectorIndex built = TAVO_TRY(build_vector_index(snapshot, plan.model, cache));
  return ObtainedIndex{std::make_shared<VectorIndex>(std::move(built)), How::kBuilt};
}

void VectorCache::follow_from_saved(const Cid& head) {
  if (!head_) head_ = head;
  saved_ = head;
}

IndexPlan VectorCache::plan(const Cid& head, const std::string& model) {
  if (!head_) head_ = head;
  IndexPlan plan;
  plan.model = model;
  plan.head = head;
  // The log says nothing about how to reach another head, so the empty plan leads to a load or a
  // build.
  if (head != *head_) return plan;
  auto it = entries_.find(model);
  if (it == entries_.end()) {
    // At the saved head itself the plain read-back finds it.
    if (size_t pos = saved_ ? position(*saved_) : kUnreachable; pos < log_.size()) {
      // With the log A to B, B to C and A saved, pos is 0 and both steps are taken. The bound also
      // rules out kUnreachable, which is SIZE_MAX.
      plan.saved = saved_;
      plan.steps.assign(log_.begin() + static_cast<ptrdiff_t>(pos), log_.end());
    }
    return plan;
  }
  Entry& entry = it->second;
  size_t pos = position(entry.commit);
  if (pos == kUnreachable) {
    entries_.erase(it);
    return plan;
  }
  entry.last_used = ++clock_;
  if (pos == log_.size()) {
    ++stats_.reused;
    plan.base = entry.index;
    return plan;
  }
  plan.steps.assign(log_.begin() + static_cast<ptrdiff_t>(pos), log_.end());
  // Every holder got its reference from here, under the same mutex, so a
  // count of one cannot grow behind our back. The fence orders our coming
  // writes after the last reads of holders that have let go.
  if (entry.index.use_count() == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
    // The entry leaves the cache while its index is changed in place. Until keep files the result,
    // another plan for this model finds no entry, and if the carry fails the old index is gone.
    plan.base = std::move(entry.index);
    plan.base_owned = true;
    entries_.erase(it);
  } else {
    plan.base = entry.index;
  }
  return plan;
}

void VectorCache::keep(const IndexPlan& plan, ObtainedIndex obtained) {
  switch (obtained.how) {
    case ObtainedIndex::How::kReused:
      return;  // counted when planned
    case ObtainedIndex::How::kCarried:
      ++stats_.carried;
      break;
    case ObtainedIndex::How::kBuilt:
      ++stats_.built;
      break;
    case ObtainedIndex::How::kLoaded:
      ++stats_.loaded;
      break;
  }
  // The head may have moved since the plan was made, so the position is looked up afresh; an index
  // whose commit has left the log could never be carried and is not kept.
  size_t pos = position(plan.head);
  if (pos == kUnreachable) return;
  auto it = entries_.find(plan.model);
  // A damaged index gives way to any other.
  if (it != entries_.end() && !it->second.index->damaged()) {
    size_t have = position(it->second.commit);
    // A higher position is nearer the head. With the log A to B, B to C, an index kept at B (1)
    // beats one arriving for A (0), and on a tie the kept one stays.
    if (have != kUnreachable && have >= pos) return;
  }
  entries_.insert_or_assign(plan.model, Entry{plan.head, std::move(obtained.index), ++clock_});
  // An insert adds at most one entry, so one eviction restores the bound. The new entry has the
  // highest clock value and is not the one evicted.
  if (entries_.size() > kMaxKeptModels) {
    auto oldest = std::min_element(
        entries_.begin(), entries_.end(),
        [](const auto& a, const auto& b) { return a.second.last_used < b.second.last_used; });
    entries_.erase(oldest);
  }
}

void VectorCache::follow_commit(const CommitChanges& changes) {
  if (!head_) return;
  // The log can only name the nodes whose versions the commit staged; an
  // embedding added to any other version leaves indexes it cannot follow.
  bool complete = changes.base_commit == head_;
  if (!embeddings_follow_nodes(changes)) complete = false;
  if (!complete) {
    // The log restarts empty at the new commit, so indexes obtained from there on can be followed
    // again.
    forget(changes.commit);
    return;
  }
  std::vector<std::pair<StableId, std::optional<Cid>>> nodes;
  nodes.reserve(changes.nodes.size());
  bool keeps = changes.embeddings.empty();
  for (const VersionChange& c : changes.nodes) {
    nodes.emplace_back(c.id, c.after);
    // A replaced or removed node may have a vector in the old indexes, so only commits made purely
    // of new nodes keep them valid.
    if (c.before) keeps = false;
  }
  follow_changes(*head_, changes.commit, std::move(nodes), keeps);
}

void VectorCache::follow_changes(const Cid& from, const Cid& to,
                                 std::vector<std::pair<StableId, std::optional<Cid>>> nodes,
                                 bool keeps_indexes) {
  if (!head_) return;
  if (from != *head_) {
    forget(to);
    return;
  }
  auto step = std::make_shared<NodeChanges>();
  step->from = from;
  step->to = to;
  step->nodes = std::move(nodes);
  step->keeps_indexes = keeps_indexes;
  logged_nodes_ += step->nodes.size();
  log_.push_back(std::move(step));
  // The head moves together with the log's end; position relies on the two agreeing.
  head_ = to;
  trim();
}

std::optional<Cid> VectorCache::unchanged_since_saved() const {
  if (!saved_ || !head_ || *saved_ == *head_) return std::nullopt;
  size_t pos = position(*saved_);
  // Covers a saved commit that is no longer in the log, since kUnreachable exceeds any log size.
  if (pos >= log_.size()) return std::nullopt;
  for (size_t i = pos; i < log_.size(); ++i) {
    if (!log_[i]->keeps_indexes) return std::nullopt;
  }
  return saved_;
}

std::vector<VectorCache::KeptInfo> VectorCache::kept() const {
  std::vector<KeptInfo> out;
  for (const auto& [model, entry] : entries_) {
    out.push_back(KeptInfo{model, entry.commit, entry.index->size(), entry.index->memory_bytes()});
  }
  return out;
}

std::vector<std::pair<std::string, std::shared_ptr<const VectorIndex>>> VectorCache::kept_at(
    const Cid& head) const {
  std::vector<std::pair<std::string, std::shared_ptr<const VectorIndex>>> out;
  for (const auto& [model, entry] : entries_) {
    // The returned pointers share the index, so while a caller holds one, plan sees a count above
    // one and has the index carried on a copy.
    if (entry.commit == head) out.emplace_back(model, entry.index);
  }
  return out;
}

size_t VectorCache::position(const Cid& commit) const {
  // The head is tested before the steps because it may also start an old one: after A to B, B to
  // A, the position of A is 2, with nothing to carry, not 0.
  if (commit == head_) return log_.size();
  for (size_t i = 0; i < log_.size(); ++i) {
    if (log_[i]->from == commit) return i;
  }
  return kUnreachable;
}

// saved_ survives, but plan offers it again only if the log holds a step starting from it.
void VectorCache::forget(std::optional<Cid> head) {
  head_ = std::move(head);
  log_.clear();
  logged_nodes_ = 0;
  entries_.clear();
}

void VectorCache::trim() {
  // One commit of 70000 nodes exceeds the node bound by itself and empties the log. Plans already
  // handed out share ownership of their steps, so dropping them here does not disturb a running
  // carry.
  while (!log_.empty() && (log_.size() > kMaxLoggedCommits || logged_nodes_ > kMaxLoggedNodes)) {
    logged_nodes_ -= log_.front()->nodes.size();
    log_.pop_front();
  }
  // Entries whose starting step was just dropped can no longer reach the head.
  std::erase_if(entries_, [&](const auto& e) { return position(e.second.commit) == kUnreachable; });
}

}  // namespace tavo
