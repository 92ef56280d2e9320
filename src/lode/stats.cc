/*
 * Measures trees page by page and renders the totals as text. collect_tree_stats() walks one tree
 * from its root and adds every page and entry to a TreeStats; format_stats() later turns the
 * gathered FileStats into a report without reading the file. The walk adds to what `out` already
 * holds, so a fresh count needs a fresh TreeStats, and after an error it is left partly filled.
 */
#include "lode/stats.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "lode/tree_read.h"

namespace lode {

namespace {

void count_page(PageStats& s, const Page& page, size_t used, uint32_t page_size) {
  // A page is a power of two times page_size, so the trailing zero bits of the quotient are its
  // order: 16384 / 4096 = 4 gives order 2. The clamp below keeps the index inside by_order.
  uint32_t order = static_cast<uint32_t>(std::countr_zero(page.size / page_size));
  s.by_order[std::min(order, kMaxOrder)] += 1;
  s.pages += 1;
  s.page_bytes += page.size;
  s.used_bytes += used;
  // Counts only whole unused pages as lost to rounding. With pages of 4096, 5000 used bytes round
  // up to 8192, so a page of 16384 loses 8192; the slack within the last used page shows up only
  // in the fill. The min keeps the subtraction from going below zero.
  uint64_t whole = (used + page_size - 1) / page_size * page_size;
  s.rounding_bytes += page.size - std::min<uint64_t>(page.size, whole);
}

Result<void> walk(Pager& pager, uint64_t page, const Widths& w, TreeStats& out, uint32_t depth) {
  // Bounds the recursion, so a cycle among corrupt pages ends in an error.
  if (depth > kMaxTreeDepth) return fail(Error::corrupted("tree too deep"));
  // Counted in levels: a tree that is a single leaf has depth 1.
  out.depth = std::max(out.depth, depth + 1);
  Page p = LODE_TRY(pager.read(page));
  if (p.size > 0 && p.data[0] == kBranchPage) {
    BranchView b = LODE_TRY(BranchView::parse(p.bytes(), w.key));
    count_page(out.branches, p, b.covered_length(), pager.page_size());
    // A branch with n keys has n + 1 children.
    for (uint32_t i = 0; i <= b.key_count(); ++i) {
      LODE_TRY(walk(pager, b.child(i).page, w, out, depth + 1));
    }
    return {};
  }
  LeafView leaf = LODE_TRY(LeafView::parse(p.bytes(), w));
  count_page(out.leaves, p, leaf.covered_length(), pager.page_size());
  out.entries += leaf.count();
  for (uint32_t i = 0; i < leaf.count(); ++i) {
    out.key_bytes += leaf.key(i).size();
    out.value_bytes += leaf.value(i).size();
  }
  return {};
}

std::string mib(uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return buf;
}

std::string percent(uint64_t part, uint64_t whole) {
  char buf[32];
  // An empty whole prints as 0.0% instead of dividing by zero. The factor 100.0 makes the
  // arithmetic floating point, so 1 of 8 prints as 12.5%.
  std::snprintf(buf, sizeof buf, "%.1f%%", whole ? 100.0 * part / whole : 0.0);
  return buf;
}

void print_pages(std::string& out, const char* what, const PageStats& s) {
  // A tree of a single leaf thus gets no line for branches.
  if (s.pages == 0) return;
  out += "  " + std::string(what) + ": " + std::to_string(s.pages) + " pages, " +
         mib(s.page_bytes) + ", fill " + percent(s.used_bytes, s.page_bytes) +
         ", lost to rounding " + mib(s.rounding_bytes) + "\n    by order:";
  for (uint32_t o = 0; o <= kMaxOrder; ++o) {
    if (s.by_order[o]) out += " " + std::to_string(o) + ":" + std::to_string(s.by_order[o]);
  }
  out += "\n";
}

void print_tree(std::string& out, const std::string& name, const TreeStats& t) {
  out += name + "\n  entries " + std::to_string(t.entries) + ", keys " + mib(t.key_bytes) +
         ", values " + mib(t.value_bytes) + ", depth " + std::to_string(t.depth) + "\n";
  print_pages(out, "leaves", t.leaves);
  print_pages(out, "branches", t.branches);
}

}  // namespace

Result<void> collect_tree_stats(Pager& pager, uint64_t root, const Widths& widths, TreeStats& out) {
  return walk(pager, root, widths, out, 0);
}

std::string format_stats(const FileStats& s) {
  std::string out;
  uint64_t in_pages = 0, data = 0;
  print_tree(out, "(table directory)", s.directory);
  // The directory's pages count as table pages, but its keys and values are not added to `data`,
  // which covers the listed tables only.
  in_pages += s.directory.leaves.page_bytes + s.directory.branches.page_bytes;
  for (const TableStats& t : s.tables) {
    print_tree(out, t.name, t.tree);
    in_pages += t.tree.leaves.page_bytes + t.tree.branches.page_bytes;
    data += t.tree.key_bytes + t.tree.value_bytes;
  }
  out += "file\n  " + mib(s.file_bytes) + " (" + std::to_string(s.file_bytes) +
         " bytes), page size " + std::to_string(s.page_size) + ", layout " + mib(s.layout_bytes) +
         "\n";
  out += "  table pages " + mib(in_pages) + ", key and value bytes " + mib(data) + " (" +
         percent(data, s.file_bytes) + " of the file)\n";
  out +=
      "  free " + mib(s.free_bytes) + " (" + percent(s.free_bytes, s.file_bytes) + "), by order:";
  for (uint32_t o = 0; o <= kMaxOrder; ++o) {
    if (s.free_by_order[o]) {
      out += " " + std::to_string(o) + ":" + std::to_string(s.free_by_order[o]);
    }
  }
  out += "\n  freed, waiting for readers or a durable commit " + mib(s.waiting_bytes) + "\n";
  out += "  journal " + mib(s.journal_bytes) + ", holding changes of " + mib(s.pending_bytes) +
         " not yet in the tables\n";
  // Pending bytes are left out of the sum, as the journal size already covers the space those
  // changes take in the file.
  uint64_t known = s.page_size + in_pages + s.free_bytes + s.waiting_bytes + s.journal_bytes;
  // The comparison keeps the unsigned difference from wrapping; when the known parts reach the
  // layout size, the line is dropped.
  if (s.layout_bytes > known) {
    out += "  other (engine state, unaccounted) " + mib(s.layout_bytes - known) + "\n";
  }
  return out;
}

}  // namespace lode
