// Where the bytes of a database file go: per table, per page order, and free space.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "lode/error.h"
#include "lode/format.h"
#include "lode/page.h"
#include "lode/pager.h"

namespace lode {

// The pages of one kind (leaf or branch) in a tree.
struct PageStats {
  std::array<uint64_t, kMaxOrder + 1> by_order{};  // page counts
  uint64_t pages = 0;
  uint64_t page_bytes = 0;  // page size << order, summed
  uint64_t used_bytes = 0;  // the bytes the checksums cover
  // Whole pages beyond the used bytes rounded up to the page size: what rounding a
  // page up to a power of two costs.
  uint64_t rounding_bytes = 0;
};

struct TreeStats {
  uint64_t entries = 0;
  uint64_t key_bytes = 0;
  uint64_t value_bytes = 0;
  uint32_t depth = 0;
  PageStats leaves;
  PageStats branches;
};

struct TableStats {
  std::string name;
  TreeStats tree;
};

struct FileStats {
  uint32_t page_size = 0;
  uint64_t file_bytes = 0;    // the file's length
  uint64_t layout_bytes = 0;  // header page plus every region the layout holds
  TreeStats directory;        // the user table directory itself
  std::vector<TableStats> tables;
  // Free blocks by order, and pages freed by recent commits that still wait for
  // readers or for the next durable commit.
  std::array<uint64_t, kMaxOrder + 1> free_by_order{};
  uint64_t free_bytes = 0;
  uint64_t waiting_bytes = 0;
  // The journal's page, and the keys and values of journalled commits that the
  // tables above do not hold yet.
  uint64_t journal_bytes = 0;
  uint64_t pending_bytes = 0;
};

// Adds the statistics of the stored tree at `root` to `out`.
Result<void> collect_tree_stats(Pager& pager, uint64_t root, const Widths& widths, TreeStats& out);

// A plain-text report: one block per table, then the file's totals.
std::string format_stats(const FileStats& stats);

}  // namespace lode
