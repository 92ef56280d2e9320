// The nodes of one commit by id and by property value, kept by the session
// beside the head: it answers property filters without reading every node,
// and tells a commit which node holds a value next, so that the index set is
// patched instead of built again. Derived from the node tree alone; built
// once, then carried from commit to commit.
#pragma once

#include <cstddef>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tavo/base/cid.h"
#include "tavo/base/ids.h"
#include "tavo/base/value.h"
#include "tavo/index/index_update.h"
#include "tavo/model/node.h"
#include "tavo/query/filter.h"

namespace tavo {

// Ids of nodes meeting a filter, ascending. Not `exact`: a superset, whose
// nodes still have to be checked against the filter.
struct FilterIds {
  std::vector<StableId> ids;
  bool exact = true;
};

// Not thread-safe for changes; any number of threads may read one that no
// one changes.
class NodeCatalog final : public PropertyHolders {
 public:
  explicit NodeCatalog(Cid commit) : commit_(std::move(commit)) {}
  NodeCatalog(const NodeCatalog& other);

  // The commit whose node tree this describes.
  const Cid& commit() const { return commit_; }
  void set_commit(Cid commit) { commit_ = std::move(commit); }
  // Whether that commit's index set is exactly the full build over its
  // trees, so that a commit on top may patch it.
  bool index_is_full_build() const { return index_is_full_build_; }
  void set_index_is_full_build(bool full) { index_is_full_build_ = full; }

  // Takes in the node version `cid` of `node`, replacing nothing: a version
  // of the same id already in must be removed first. True when no other
  // node holding one of its property values has a greater id. Fails with the
  // codec error of a value that cannot be encoded (never one read from a
  // block).
  Result<bool> add(const StableId& id, const Cid& cid, const Node& node);
  // Takes out the version of `node` that add took in.
  Result<void> remove(const StableId& id, const Node& node);
  // The same two with the keys of the node's values at hand.
  bool add(const StableId& id, const Cid& cid, const KnownNode& node);
  void remove(const StableId& id, const KnownNode& node);
  // Moves node `id`, which is in, to version `cid` of the same label and
  // values.
  void set_version(const StableId& id, const Cid& cid);

  size_t size() const { return nodes_.size(); }
  // The version of node `id`, or nullopt.
  std::optional<Cid> version_of(const StableId& id) const;

  std::optional<std::pair<StableId, Cid>> greatest_holder(
      std::string_view label, std::string_view name, const ProllyKey& key,
      const std::function<bool(const StableId&)>& skip) const override;

  // The nodes that may meet `filter`; nullopt when some clause has no
  // condition this catalog answers (a scan must decide then). A condition
  // that holds for more than `max_ids` nodes counts as one it cannot answer.
  std::optional<FilterIds> filter_ids(const Filter& filter,
                                      size_t max_ids = std::numeric_limits<size_t>::max()) const;
  // The same for one property holding a value equal to `value` (an integer
  // never equals a float): always a superset, never exact.
  std::optional<FilterIds> equal_ids(const std::string& name, const Value& value) const;

  // A filter resolved against the catalog once, to tell of many nodes
  // whether they meet it, as filter_ids would tell, without reading them.
  // Refers to the catalog's maps: valid while the catalog is unchanged.
  class FilterCheck {
   public:
    bool meets(const StableId& id) const;

   private:
    friend class NodeCatalog;
    struct Test;
    const NodeCatalog* catalog_ = nullptr;
    std::vector<std::vector<Test>> clauses_;
  };
  // nullopt when some condition is one the catalog cannot answer exactly
  // (then the nodes have to be read).
  std::optional<FilterCheck> check_of(const Filter& filter) const;

  // The catalog in a flat form, for keeping it beside a repository;
  // from_bytes reads it back (nullptr when the bytes are not one).
  void append_bytes(Bytes& out) const;
  static std::unique_ptr<NodeCatalog> from_bytes(ByteView bytes);

  friend bool operator==(const NodeCatalog& a, const NodeCatalog& b);

 private:
  // Numbers in value order, integers and floats together (1 and 1.0 are one
  // key), as filters compare them. A long double holds every integer of the
  // value model (up to 2^64 in magnitude) and every double exactly.
  using Number = long double;
  // One property value of a node: the property's slot, the value's key and,
  // for a number, the number.
  struct Held {
    uint32_t slot = 0;
    bool is_number = false;
    ProllyKey key;
    Number number = 0;
  };
  struct Entry {
    Cid cid;
    uint32_t label = 0;
    std::vector<Held> values;
  };
  static Number number_of(const Value& v);
  struct PropIndex {
    // Value key -> ids holding a value of that key, ascending.
    std::unordered_map<ProllyKey, std::vector<StableId>, Id16Hash> by_key;
    // Each number and text held, with the value keys it stands for.
    std::map<Number, std::vector<ProllyKey>> numbers;
    std::map<std::string, ProllyKey> texts;
    // The text a key stands for, to tell one node's value without reading it.
    std::unordered_map<ProllyKey, std::string, Id16Hash> text_at;
    // Names the property in the nodes' entries.
    uint32_t slot = 0;
  };

  // add and remove with the key of the i-th value given by `key_at(i)`.
  template <class KeyAt>
  bool add_keyed(const StableId& id, const Cid& cid, const Node& node, KeyAt key_at);
  template <class KeyAt>
  void remove_keyed(const StableId& id, const Node& node, KeyAt key_at);
  uint32_t label_id(const std::string& label);
  PropIndex& prop_named(const std::string& name);
  static bool passes(const FilterCheck::Test& t, const Entry& node);
  std::optional<FilterCheck::Test> test_of(const Condition& c) const;
  std::optional<std::vector<StableId>> condition_ids(const Condition& c, size_t max_ids) const;
  void collect(const PropIndex& prop, const ProllyKey& key, std::vector<StableId>& out) const;

  Cid commit_;
  bool index_is_full_build_ = false;
  std::unordered_map<StableId, Entry, Id16Hash> nodes_;
  std::vector<std::string> labels_;
  std::unordered_map<std::string, uint32_t> label_ids_;
  std::unordered_map<std::string, PropIndex> props_;
  uint32_t next_slot_ = 0;
};

// One condition of a FilterCheck: the property's maps (none when no node
// holds it) and the wanted values, by kind.
struct NodeCatalog::FilterCheck::Test {
  const PropIndex* prop = nullptr;
  uint32_t slot = 0;
  FilterOp op = FilterOp::kEq;
  std::vector<Number> numbers;
  std::vector<std::string> texts;
  std::vector<ProllyKey> keys;
};

}  // namespace tavo
