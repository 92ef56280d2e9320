// The free space of a cleanly closed file, kept in the system table directory so
// that opening it needs no scan of the user tables.
#pragma once

#include <vector>

#include "lode/format.h"
#include "lode/journal.h"
#include "lode/page_allocator.h"
#include "lode/pager.h"
#include "lode/tree_write.h"

namespace lode {

// Writes a system table directory whose allocator table lists `free` (blocks of the
// layout `recorded`), and that names `journal` when given (its page is not free).
// The pages of the directory itself come from `writer`, i.e. out of that free
// space: loading takes them back out.
Result<TreeHeader> save_allocator_state(Pager& pager, PageWriter& writer, const Geometry& recorded,
                                        const std::vector<PageNumber>& free,
                                        const std::optional<JournalState>& journal);

// Reads what save_allocator_state wrote, verifying every system page, and returns an
// allocator for the layout `current` (which may have grown since). The system
// pages are reported in `system_pages` and left allocated.
Result<PageAllocator> load_allocator_state(Pager& pager, const TreeHeader& system_root,
                                           const Geometry& current,
                                           std::vector<PageNumber>* system_pages);

}  // namespace lode
