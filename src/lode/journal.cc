/*
 * Turns a commit's changes into checksummed, page-aligned records, reads them back in order, and
 * stores in a system tree which page holds the journal. Encoding measures the payload first, then
 * fills the buffer through Writer; reading checks each record's header and checksum before
 * decode_changes takes it apart with Reader. The nonce ties the two halves together: it is saved
 * next to the packed extent in a one-entry table, and a record counts only if it carries the same
 * one.
 */
#include "lode/journal.h"

#include <cstring>

#include "lode/table_definition.h"
#include "lode/tree_read.h"

namespace lode {

namespace {

// Part of the stored format of the journal.
constexpr uint32_t kRecordMagic = 0x4A444F4C;  // "LODJ"
constexpr uint8_t kChangePut = 1;
constexpr uint8_t kChangeRemove = 0;
const char kJournalTable[] = "lode_journal";

// Writes little-endian integers and byte strings into a buffer sized beforehand.
class Writer {
 public:
  explicit Writer(uint8_t* out) : at_(out) {}
  void u8(uint8_t v) { *at_++ = v; }
  void u32(uint32_t v) {
    store_u32(at_, v);
    at_ += 4;
  }
  // Stores a 4-byte length, then the bytes. The empty case skips memcpy, whose source pointer must
  // not be null even for zero bytes.
  void bytes(Bytes b) {
    u32(static_cast<uint32_t>(b.size()));
    if (!b.empty()) std::memcpy(at_, b.data(), b.size());
    at_ += b.size();
  }

 private:
  uint8_t* at_;
};

// Reads what Writer wrote; every read checks the bounds.
class Reader {
 public:
  explicit Reader(Bytes in) : in_(in) {}
  bool u8(uint8_t* v) {
    // at_ never passes in_.size(), so the subtraction cannot wrap, whereas a sum such as at_ + n
    // might.
    if (in_.size() - at_ < 1) return false;
    *v = in_[at_++];
    return true;
  }
  bool u32(uint32_t* v) {
    if (in_.size() - at_ < 4) return false;
    *v = load_u32(in_.data() + at_);
    at_ += 4;
    return true;
  }
  // The result is a view into the input, not a copy. On failure the length may already be
  // consumed, so the caller must give up on the reader, as decode_changes does.
  bool bytes(Bytes* out) {
    uint32_t n;
    if (!u32(&n) || in_.size() - at_ < n) return false;
    *out = in_.subspan(at_, n);
    at_ += n;
    return true;
  }
  bool done() const { return at_ == in_.size(); }

 private:
  Bytes in_;
  size_t at_ = 0;
};

// Needs a nonzero `align`; with 4096, 74 becomes 4096 and 4096 stays as it is.
uint64_t round_up(uint64_t n, uint64_t align) {
  return (n + align - 1) / align * align;
}

Result<PendingChanges> decode_changes(Bytes payload) {
  auto bad = [] { return fail(Error::corrupted("invalid journal record")); };
  Reader r(payload);
  PendingChanges out;
  uint32_t tables;
  if (!r.u32(&tables)) return bad();
  for (uint32_t t = 0; t < tables; ++t) {
    Bytes name;
    uint32_t count;
    if (!r.bytes(&name) || !r.u32(&count)) return bad();
    auto& list = out[to_string(name)];
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t kind;
      Bytes key, value;
      if (!r.u8(&kind) || !r.bytes(&key)) return bad();
      if (kind == kChangePut) {
        if (!r.bytes(&value)) return bad();
        list.push_back({to_string(key), copy_of(value)});
      } else if (kind == kChangeRemove) {
        list.push_back({to_string(key), std::nullopt});
      } else {
        return bad();
      }
    }
  }
  // Leftover bytes mean the counts and the payload length disagree, so the record is rejected.
  if (!r.done()) return bad();
  return out;
}

// Forwards pages to the commit's writer and notes where they went.
class NotingWriter final : public PageWriter {
 public:
  NotingWriter(PageWriter& inner, std::vector<uint64_t>* pages) : inner_(inner), pages_(pages) {}
  Result<uint64_t> write_page(Page page) override {
    // The page is noted only after the inner write succeeds, so a failed write adds nothing to the
    // list.
    uint64_t p = LODE_TRY(inner_.write_page(std::move(page)));
    pages_->push_back(p);
    return p;
  }

 private:
  PageWriter& inner_;
  std::vector<uint64_t>* pages_;
};

}  // namespace

void encode_journal_record(uint64_t nonce, uint64_t seq, uint64_t transaction,
                           const PendingChanges& changes, uint32_t align,
                           std::vector<uint8_t>& out) {
  // This pass must count exactly what Writer stores below, since Writer checks no bounds. Putting
  // "k" = "abc" in table "t" takes 4 for the table count, 8 + 1 for the name and change count, and
  // 5 + 1 + 4 + 3 for the change: 26 bytes. The checksum then starts at 32 + 26 = 58 and the
  // record ends at 74, before padding.
  uint64_t payload = 4;
  for (const auto& [name, list] : changes) {
    payload += 8 + name.size();
    for (const PendingChange& c : list) {
      payload += 5 + c.key.size() + (c.value ? 4 + c.value->size() : 0);
    }
  }
  const uint64_t covered = kJournalHeaderSize + payload;
  const uint64_t end = covered + kJournalChecksumSize;
  out.resize(round_up(end, align));
  // Everything before the padding is written below; the padding may hold an
  // earlier record's bytes.
  std::memset(out.data() + end, 0, out.size() - end);
  store_u32(out.data(), kRecordMagic);
  store_u32(out.data() + 4, static_cast<uint32_t>(payload));
  store_u64(out.data() + 8, nonce);
  store_u64(out.data() + 16, seq);
  store_u64(out.data() + 24, transaction);
  Writer w(out.data() + kJournalHeaderSize);
  w.u32(static_cast<uint32_t>(changes.size()));
  for (const auto& [name, list] : changes) {
    w.bytes(as_bytes(name));
    w.u32(static_cast<uint32_t>(list.size()));
    for (const PendingChange& c : list) {
      w.u8(c.value ? kChangePut : kChangeRemove);
      w.bytes(as_bytes(c.key));
      if (c.value) w.bytes(c.value->bytes());
    }
  }
  // Comes last because it covers the header as well as the payload; the padding is left out.
  store_checksum(out.data() + covered, checksum_of(Bytes(out.data(), covered)));
}

Result<std::vector<PendingChanges>> read_journal(File& file, const Geometry& g,
                                                 const JournalState& journal, uint32_t align) {
  std::vector<PendingChanges> out;
  // Without a journal the extent means nothing, so it is not even looked at.
  if (journal.nonce == 0) return out;
  const uint64_t base = g.offset_of(journal.extent);
  const uint64_t capacity = g.length_of(journal.extent);
  uint64_t at = 0;
  std::vector<uint8_t> buf;
  // `align` must be the one used for encoding and must divide the capacity: then `at` lands on
  // record starts and cannot pass the capacity, which would wrap the subtraction.
  for (uint64_t seq = 0; capacity - at >= kJournalHeaderSize + kJournalChecksumSize; ++seq) {
    uint8_t head[kJournalHeaderSize];
    size_t got = LODE_TRY(file.read(base + at, std::span<uint8_t>(head, sizeof head)));
    if (got < sizeof head || load_u32(head) != kRecordMagic ||
        load_u64(head + 8) != journal.nonce || load_u64(head + 16) != seq) {
      break;
    }
    uint64_t payload = load_u32(head + 4);
    uint64_t size = kJournalHeaderSize + payload + kJournalChecksumSize;
    // The length is not yet covered by a verified checksum, so it is bounded by the extent before
    // it sizes the buffer.
    if (size > capacity - at) break;
    buf.resize(size);
    got = LODE_TRY(file.read(base + at, buf));
    if (got < size) break;
    Bytes covered(buf.data(), size - kJournalChecksumSize);
    // An append cut short looks like this, so it ends the journal quietly instead of failing the
    // open.
    if (checksum_of(covered) != load_checksum(buf.data() + covered.size())) break;
    out.push_back(LODE_TRY(decode_changes(covered.subspan(kJournalHeaderSize))));
    at += round_up(size, align);
  }
  return out;
}

Result<void> add_journal_table(Pager& pager, WriteScratch& scratch, PageWriter& writer,
                               MutableTree& directory, const JournalState& journal) {
  MutableTree table(pager, scratch, Widths{}, std::nullopt);
  uint8_t value[16];
  store_u64(value, journal.extent.pack());
  store_u64(value + 8, journal.nonce);
  // The table's single entry sits under the empty key, where find_journal_state looks it up.
  LODE_TRY(table.insert(Bytes(), Bytes(value, sizeof value)));
  StoredTable def = new_stored_table(ValueType::kBytes);
  // The table is finished before the directory entry is made, because that entry records its root.
  def.root = LODE_TRY(table.finish(writer));
  def.length = table.length();
  LODE_TRY(directory.insert(as_bytes(kJournalTable), encode_stored_table(def)));
  return {};
}

Result<TreeHeader> save_journal_state(Pager& pager, PageWriter& writer, const JournalState& journal,
                                      std::vector<uint64_t>* pages) {
  NotingWriter noting(writer, pages);
  WriteScratch scratch;
  MutableTree directory(pager, scratch, Widths{}, std::nullopt);
  LODE_TRY(add_journal_table(pager, scratch, noting, directory, journal));
  // The directory holds at least the entry just inserted, so a root is expected here.
  auto root = LODE_TRY(directory.finish(noting));
  return *root;
}

Result<std::optional<JournalState>> load_journal_state(Pager& pager, const TreeHeader& system_root,
                                                       std::vector<PageNumber>* pages) {
  // Verification precedes the lookup, which relies on the directory's pages being intact.
  LODE_TRY(tree_verify(pager, system_root, Widths{}, pages));
  return find_journal_state(pager, system_root, pages);
}

Result<std::optional<JournalState>> find_journal_state(Pager& pager, const TreeHeader& system_root,
                                                       std::vector<PageNumber>* pages) {
  auto entry = LODE_TRY(tree_get(pager, system_root.root, as_bytes(kJournalTable), Widths{}));
  if (!entry) return std::nullopt;
  StoredTable def = LODE_TRY(decode_stored_table(entry->bytes()));
  // add_journal_table writes a non-empty table of variable widths, so anything else is corruption,
  // unlike a missing entry.
  if (!def.root || def.widths != Widths{}) {
    return fail(Error::corrupted("invalid journal state table"));
  }
  LODE_TRY(tree_verify(pager, *def.root, def.widths, pages));
  auto value = LODE_TRY(tree_get(pager, def.root->root, Bytes(), def.widths));
  if (!value || value->size() != 16) return fail(Error::corrupted("invalid journal state"));
  auto extent = PageNumber::unpack(load_u64(value->bytes().data()));
  if (!extent) return fail(Error::corrupted("invalid journal state"));
  return JournalState{*extent, load_u64(value->bytes().data() + 8)};
}

}  // namespace lode
