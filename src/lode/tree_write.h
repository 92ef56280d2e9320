// A B-tree being changed by a write transaction: copy-on-write over stored pages.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "lode/format.h"
#include "lode/page.h"
#include "lode/pager.h"
#include "lode/tree_read.h"
#include "lode/value.h"

namespace lode {

// Receives the pages a commit writes.
class PageWriter {
 public:
  PageWriter() = default;
  PageWriter(const PageWriter&) = delete;
  PageWriter& operator=(const PageWriter&) = delete;
  virtual ~PageWriter() = default;

  // Stores `page` (an encoded page whose size is the page size times a power of
  // two) at a newly allocated page; returns the packed page number.
  virtual Result<uint64_t> write_page(Page page) = 0;
};

// Memory shared by the trees of one write transaction: copies of inserted bytes,
// the stored pages that changed nodes still point into, and the pages they replace.
struct WriteScratch {
  // Copies both into one new arena block.
  void copy(Bytes a, Bytes b, Bytes* a_out, Bytes* b_out);
  std::deque<std::unique_ptr<uint8_t[]>> arena;
  std::vector<std::shared_ptr<const void>> owners;  // of values kept instead of copied
  std::vector<Page> pins;
  std::vector<uint64_t> replaced;  // packed numbers of stored pages no longer referenced
};

// Builds a tree from entries given in ascending key order, every page filled before
// the next begins (what a load of the same entries into an empty table gives). Pages
// are handed to the writer as they fill, so memory stays at one page per level.
class TreeBuilder {
 public:
  TreeBuilder(uint32_t page_size, Widths widths, PageWriter& writer)
      : page_size_(page_size), widths_(widths), writer_(writer) {}
  // Keys must ascend strictly.
  Result<void> add(Bytes key, Bytes value);
  // Takes a stored leaf of one entry (`key`) as it is, unread.
  Result<void> add_leaf_page(Bytes key, const ChildPointer& page);
  // The root, absent when nothing was added; `length` goes into its header.
  Result<std::optional<TreeHeader>> finish(uint64_t length);

 private:
  struct Child {
    std::string last_key;
    ChildPointer pointer;
  };
  Result<void> flush_leaf();
  Result<void> add_child(size_t level, Child child);
  Result<Child> write_branch(std::span<const Child> children);
  Result<uint64_t> write(std::shared_ptr<uint8_t[]> buf, uint64_t size, Checksum* checksum);

  uint32_t page_size_;
  Widths widths_;
  PageWriter& writer_;
  std::vector<std::string> keys_, values_;  // the leaf being filled
  uint64_t leaf_bytes_ = 0;
  uint64_t large_room_ = 0;                 // bytes the page of a large first entry holds, else 0
  std::vector<std::vector<Child>> levels_;  // children waiting for a branch, per level
};

class MutableTree {
 public:
  MutableTree(Pager& pager, WriteScratch& scratch, Widths widths, std::optional<TreeHeader> root);
  ~MutableTree();
  MutableTree(MutableTree&&) noexcept;
  MutableTree& operator=(MutableTree&&) = delete;

  Result<std::optional<Value>> get(Bytes key);
  // Inserts or replaces; true when a value was replaced. The bytes are copied.
  Result<bool> insert(Bytes key, Bytes value);
  // The same keeping `value` alive instead of copying it.
  Result<bool> insert(Bytes key, const Value& value);
  // True when the key was present. An absent key changes nothing.
  Result<bool> remove(Bytes key);
  // Inserts the value, or removes the key when there is none.
  Result<void> apply(Bytes key, const std::optional<Value>& value);
  // Visits entries in key order; false when the visitor stopped early.
  Result<bool> for_each(const EntryVisitor& visit);

  // Takes every stored page in `pages` into the transaction, so that finish writes
  // it anew; the pages above one are taken too, and must be in `pages` as well.
  Result<void> rewrite(const std::unordered_set<uint64_t>& pages);

  uint64_t length() const { return length_; }
  uint64_t max_page_bytes() const { return pager_.max_page_bytes(); }
  bool modified() const { return modified_; }
  // Writes every changed node to new pages (children first, so each parent can
  // hold its children's checksums) and returns the new root, absent when empty.
  Result<std::optional<TreeHeader>> finish(PageWriter& writer);

  struct Node;
  struct ChildRef {
    uint64_t page = 0;  // stored subtree, used when `node` is null
    Checksum checksum;
    std::unique_ptr<Node> node;
  };

 private:
  // insert of bytes that live as long as the transaction.
  Result<bool> insert_copied(Bytes key, Bytes value);
  Result<Node*> materialize(ChildRef& ref);
  // True, with `out` filled, when `ref` is a stored lone leaf (a large value kept alone).
  Result<bool> lone_leaf(const ChildRef& ref, LoneLeaf* out);
  Result<bool> insert_into(Node& n, Bytes key, Bytes value, int depth);
  bool insert_beside(Node& n, size_t i, LoneLeaf lone, Bytes key, Bytes value);
  Result<bool> remove_from(Node& n, Bytes key);
  Result<void> rebalance(Node& parent, size_t i);
  void split_child(Node& parent, size_t i);
  void grow_root();
  Result<void> pack(Node& n);
  Result<void> absorb_neighbours(Node& parent, size_t& begin, size_t& end);
  // Where each leaf starts when leaves [begin, end) of `parent` are packed in
  // order; their entries go into `all`.
  std::vector<size_t> plan_run(const Node& parent, size_t begin, size_t end,
                               std::vector<Entry>& all) const;
  size_t run_pages(const Node& parent, size_t begin, size_t end) const;
  size_t repack_run(Node& parent, size_t begin, size_t end);
  Result<void> rewrite_in(ChildRef& ref, const std::unordered_set<uint64_t>& pages);
  Result<bool> visit(ChildRef& ref, const EntryVisitor& visit);
  Result<void> write(ChildRef& ref, PageWriter& writer);
  uint64_t node_size(const Node& n) const;
  // Bytes the leaf may take before it splits.
  uint64_t leaf_bytes(const Node& n) const;
  bool oversized(const Node& n) const;

  Pager& pager_;
  WriteScratch& scratch_;
  Widths widths_;
  std::optional<ChildRef> root_;
  uint64_t length_ = 0;
  bool modified_ = false;
};

}  // namespace lode
