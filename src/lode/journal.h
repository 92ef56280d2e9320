// The journal: an area of the file where small durable commits append their
// changes, so that one of them costs one short write and one sync instead of
// rewriting the pages of every tree it touches.
//
// A durable commit through a commit slot (a checkpoint) names the journal that
// follows it in its system tree: one page (of any order) and a fresh nonce.
// Commits after it append one record each, every record starting on a page of
// its own so that appending never rewrites what an earlier sync made durable.
// After a crash, opening applies the records of the durable slot's journal, in
// order, up to the first that is missing, damaged, out of sequence or of another
// nonce (an older journal's leftovers), then checkpoints. A record's commit is
// durable once its write is synced. The changes stay in memory (Pending) until
// a later commit puts them into the trees, at the latest the next checkpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "lode/error.h"
#include "lode/file.h"
#include "lode/format.h"
#include "lode/pager.h"
#include "lode/pending.h"
#include "lode/tree_write.h"

namespace lode {

struct JournalState {
  PageNumber extent;   // the journal's page
  uint64_t nonce = 0;  // carried by every record of this journal; 0: it has none
  bool operator==(const JournalState&) const = default;
};

// Bytes of the record header and of its trailing checksum.
inline constexpr uint64_t kJournalHeaderSize = 32;
inline constexpr uint64_t kJournalChecksumSize = 16;

// One commit's changes as a record of journal `nonce` at position `seq`, padded
// with zeros to a multiple of `align` bytes, replacing the contents of `out`
// (whose memory is reused: commits encode one record after another).
void encode_journal_record(uint64_t nonce, uint64_t seq, uint64_t transaction,
                           const PendingChanges& changes, uint32_t align,
                           std::vector<uint8_t>& out);

// The records of `journal` in order, as far as they are intact. Records whose
// checksum holds but whose contents do not decode are corruption.
Result<std::vector<PendingChanges>> read_journal(File& file, const Geometry& g,
                                                 const JournalState& journal, uint32_t align);

// Adds the table naming `journal` to the system table directory `directory`.
Result<void> add_journal_table(Pager& pager, WriteScratch& scratch, PageWriter& writer,
                               MutableTree& directory, const JournalState& journal);

// Writes a system table directory naming `journal`; the pages it takes from
// `writer` are appended to `pages`.
Result<TreeHeader> save_journal_state(Pager& pager, PageWriter& writer, const JournalState& journal,
                                      std::vector<uint64_t>* pages);

// The journal a system tree names, nullopt when it names none. Verifies every
// page of the system tree and appends each to `pages`.
Result<std::optional<JournalState>> load_journal_state(Pager& pager, const TreeHeader& system_root,
                                                       std::vector<PageNumber>* pages);
// The same for a system tree whose directory is verified already: verifies
// the pages of the journal's own table only, and appends those.
Result<std::optional<JournalState>> find_journal_state(Pager& pager, const TreeHeader& system_root,
                                                       std::vector<PageNumber>* pages);

}  // namespace lode
