#include "tavo/session/derived_store.h"

#include <sys/mman.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <functional>
#include <memory>

#include "tavo/session/block_digest.h"
#include "tavo/session/derived_bytes.h"

namespace tavo {
namespace {

// Header of a stored payload. The platform tag keeps files written where
// numbers are laid out differently from being read here.
constexpr std::string_view kMagic = "tavo-derived-1";
constexpr uint32_t kPlatform = (sizeof(long double) << 16) | LDBL_MANT_DIG;
// Pieces below a power of two of pages, so that each fits one page run.
constexpr size_t kPieceBytes = (size_t{1} << 20) - 1024;
// Payloads read whole (not straight into their place) are at most this big.
constexpr uint64_t kMaxWholePayload = uint64_t{1} << 32;
// Header of a payload kept in blocks, each with a digest of its own.
constexpr std::string_view kBlocksMagic = "tavo-derived-blocks-1";
// Pieces of whole blocks, below a power of two of pages like the others.
constexpr size_t kBlockPieceBytes = (size_t{4} << 20) - 4096;
// A kept vector index, by model: its append_bytes form, its ids, and its
// vectors and codes in blocks. The version of the codes names how they were
// computed: codes of another computation are not read.
constexpr std::string_view kIndex = "vector-2/";
constexpr std::string_view kIds = "vector-ids-1/";
constexpr std::string_view kVectorBlocks = "vector-blocks-1/";
constexpr std::string_view kCodeBlocks = "vector-code-blocks-1/";
constexpr std::string_view kVersionBlocks = "vector-version-blocks-1/";
// What earlier versions kept of an index, in whole payloads; removed when
// the ones above take their place.
constexpr std::string_view kOldPayloads[] = {"vector/", "vectors/", "vector-codes-1/",
                                             "vector-code-scales-1/", "vector-code-errors-1/"};
// Names the commit whose saved vector indexes are also those of the commit
// it is saved for: its two CIDs, that one's and this one's.
constexpr std::string_view kVectorAlias = "vector-alias-1";
// The node catalog; the version names its layout, so that a catalog written
// in another is built afresh instead.
constexpr std::string_view kCatalog = "catalog-2";
// The commits from the saved catalog's to the head's (a CatalogLog).
constexpr std::string_view kCatalogLog = "catalog-log-1";
// That a commit's index set is a full build, with the bound of its node ids.
constexpr std::string_view kFullIndex = "full-index-1";

std::string name_of(std::string_view kind, const std::string& model) {
  return std::string(kind) + model;
}

Bytes key_of(const std::string& name) {
  return Bytes(name.begin(), name.end());
}

Bytes piece_key(const std::string& name, uint64_t i) {
  Bytes key = key_of(name);
  key.push_back('#');
  for (int shift = 56; shift >= 0; shift -= 8) key.push_back(static_cast<uint8_t>(i >> shift));
  return key;
}

// A payload's header starts with its magic and the platform tag.
void write_magic(DerivedWriter& w, std::string_view magic) {
  w.bytes(magic.data(), magic.size());
  w.raw(kPlatform);
}

// Whether `r` starts as write_magic wrote, read past it.
bool read_magic(DerivedReader& r, std::string_view magic) {
  const uint8_t* at = r.take(magic.size());
  return at != nullptr && std::memcmp(at, magic.data(), magic.size()) == 0 &&
         r.raw<uint32_t>() == kPlatform;
}

struct BlocksHeader {
  Cid commit;
  uint64_t block_bytes = 0;
  uint64_t count = 0;
  uint64_t per_piece = 0;
  std::vector<uint64_t> digests;
  uint64_t pieces() const { return per_piece == 0 ? 0 : (count + per_piece - 1) / per_piece; }
};

std::optional<BlocksHeader> read_blocks_header(const DerivedData& store, const std::string& name) {
  Result<std::optional<Bytes>> raw = store.read_derived(key_of(name));
  if (!raw || !*raw) return std::nullopt;
  ByteView all = **raw;
  // The header ends with a digest of the rest of it.
  if (all.size() < 8) return std::nullopt;
  ByteView body = all.first(all.size() - 8);
  uint64_t check = 0;
  std::memcpy(&check, all.data() + body.size(), 8);
  if (XXH3_64bits(body.data(), body.size()) != check) return std::nullopt;
  DerivedReader r(body);
  if (!read_magic(r, kBlocksMagic)) return std::nullopt;
  BlocksHeader h;
  h.commit = r.cid();
  h.block_bytes = r.raw<uint64_t>();
  h.per_piece = r.raw<uint64_t>();
  h.count = r.count(8);
  h.digests.resize(h.count);
  for (uint64_t& d : h.digests) d = r.raw<uint64_t>();
  if (!r.at_end() || h.block_bytes == 0 || h.per_piece == 0) return std::nullopt;
  return h;
}

struct Header {
  Cid commit;
  uint64_t length = 0;
  uint64_t pieces = 0;
  XXH128_hash_t digest{};
};

std::optional<Header> read_header(const DerivedData& store, const std::string& name) {
  Result<std::optional<Bytes>> raw = store.read_derived(key_of(name));
  if (!raw || !*raw) return std::nullopt;
  DerivedReader r(**raw);
  if (!read_magic(r, kMagic)) return std::nullopt;
  Header h;
  h.commit = r.cid();
  h.length = r.raw<uint64_t>();
  h.pieces = r.raw<uint64_t>();
  h.digest.low64 = r.raw<uint64_t>();
  h.digest.high64 = r.raw<uint64_t>();
  if (!r.at_end()) return std::nullopt;
  return h;
}

// Appends the encoded header to `out`.
void write_header(const Header& h, Bytes& out) {
  DerivedWriter w(out);
  write_magic(w, kMagic);
  w.cid(h.commit);
  w.raw(h.length);
  w.raw(h.pieces);
  w.raw(h.digest.low64);
  w.raw(h.digest.high64);
}

// Appends the encoded header, ending with a digest of what comes before, to
// an empty `out`.
void write_blocks_header(const BlocksHeader& h, Bytes& out) {
  DerivedWriter w(out);
  write_magic(w, kBlocksMagic);
  w.cid(h.commit);
  w.raw(h.block_bytes);
  w.raw(h.per_piece);
  w.raw(h.count);
  for (uint64_t d : h.digests) w.raw(d);
  w.raw(XXH3_64bits(out.data(), out.size()));
}

// The changes that store header `h` under `name` with its pieces from
// `first_piece` on (piece i's bytes from `piece(i)`), and remove the pieces
// past its last that `old` had.
std::vector<DerivedData::Change> block_changes(const DerivedData& store, const std::string& name,
                                               const BlocksHeader& h,
                                               const std::optional<BlocksHeader>& old,
                                               uint64_t first_piece,
                                               const std::function<ByteView(uint64_t)>& piece) {
  std::vector<DerivedData::Change> changes;
  Bytes header;
  write_blocks_header(h, header);
  changes.emplace_back(key_of(name), std::move(header));
  for (uint64_t i = first_piece; i < h.pieces(); ++i) {
    ByteView bytes = piece(i);
    changes.emplace_back(block_piece_key(store, name, i), Bytes(bytes.begin(), bytes.end()));
  }
  for (uint64_t i = h.pieces(); old && i < old->pieces(); ++i) {
    changes.emplace_back(block_piece_key(store, name, i), std::nullopt);
  }
  return changes;
}

// Asks the system to map all of `bytes` at once, where they are mapped from a
// file: one call instead of a fault every few pages. Only advice.
void populate(ByteView bytes) {
#ifdef MADV_POPULATE_READ
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  uintptr_t from = reinterpret_cast<uintptr_t>(bytes.data()) / page * page;
  uintptr_t to = reinterpret_cast<uintptr_t>(bytes.data()) + bytes.size();
  (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_READ);
#else
  (void)bytes;
#endif
}

// Removes a payload saved whole by save_derived: its header and pieces.
void drop_derived(DerivedData& store, const std::string& name) {
  std::optional<Header> h = read_header(store, name);
  if (!h) return;
  std::vector<DerivedData::Change> changes;
  changes.emplace_back(key_of(name), std::nullopt);
  for (uint64_t i = 0; i < h->pieces; ++i) changes.emplace_back(piece_key(name, i), std::nullopt);
  (void)store.write_derived(changes);
}

bool load_derived_into(const DerivedData& store, const std::string& name, const Cid& commit,
                       std::span<uint8_t> out) {
  std::optional<Header> h = read_header(store, name);
  if (!h || h->commit != commit || h->length != out.size() ||
      h->pieces != (h->length + kPieceBytes - 1) / kPieceBytes) {
    return false;
  }
  // Each piece is hashed right after it is read, while it is still in the cache.
  std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> digest(XXH3_createState(),
                                                                  &XXH3_freeState);
  if (digest == nullptr || XXH3_128bits_reset(digest.get()) != XXH_OK) return false;
  for (uint64_t i = 0; i < h->pieces; ++i) {
    size_t from = i * kPieceBytes;
    std::span<uint8_t> piece = out.subspan(from, std::min<size_t>(kPieceBytes, out.size() - from));
    Result<bool> read = store.read_derived_into(piece_key(name, i), piece);
    if (!read || !*read ||
        XXH3_128bits_update(digest.get(), piece.data(), piece.size()) != XXH_OK) {
      return false;
    }
  }
  return XXH128_isEqual(XXH3_128bits_digest(digest.get()), h->digest);
}

std::optional<uint64_t> derived_length(const DerivedData& store, const std::string& name,
                                       const Cid& commit) {
  std::optional<Header> h = read_header(store, name);
  if (!h || h->commit != commit) return std::nullopt;
  return h->length;
}

}  // namespace

DerivedData* derived_data_of(const ReadonlyRepo& repo) {
  return dynamic_cast<DerivedData*>(repo.blockstore().get());
}

Result<void> save_derived(DerivedData& store, const std::string& name, const Cid& commit,
                          ByteView payload) {
  std::optional<Header> old = read_header(store, name);
  Header h;
  h.commit = commit;
  h.length = payload.size();
  h.pieces = (payload.size() + kPieceBytes - 1) / kPieceBytes;
  h.digest = XXH3_128bits(payload.data(), payload.size());
  std::vector<DerivedData::Change> changes;
  Bytes header;
  write_header(h, header);
  changes.emplace_back(key_of(name), std::move(header));
  for (uint64_t i = 0; i < h.pieces; ++i) {
    size_t from = i * kPieceBytes;
    size_t to = std::min(payload.size(), from + kPieceBytes);
    changes.emplace_back(piece_key(name, i), Bytes(payload.begin() + static_cast<ptrdiff_t>(from),
                                                   payload.begin() + static_cast<ptrdiff_t>(to)));
  }
  for (uint64_t i = h.pieces; old && i < old->pieces; ++i) {
    changes.emplace_back(piece_key(name, i), std::nullopt);
  }
  return store.write_derived(changes);
}

std::optional<Bytes> load_derived(const DerivedData& store, const std::string& name,
                                  const Cid& commit) {
  std::optional<uint64_t> length = derived_length(store, name, commit);
  // The length is checked against the pieces as they are read; a damaged
  // header must not make the reader take all memory first.
  if (!length || *length > kMaxWholePayload) return std::nullopt;
  Bytes payload(*length);
  if (!load_derived_into(store, name, commit, payload)) return std::nullopt;
  return payload;
}

// Long enough that the piece's bytes start at an address aligned to 16
// where the store hands them out whole.
Bytes block_piece_key(const DerivedData& store, const std::string& name, uint64_t i) {
  Bytes key = piece_key(name, i);
  while (store.large_value_offset(key.size()) % 16 != 0) key.push_back('_');
  return key;
}

Result<void> save_blocks(DerivedData& store, const std::string& name, const Cid& commit,
                         ByteView payload, size_t block_bytes) {
  TAVO_ASSERT(block_bytes > 0 && payload.size() % block_bytes == 0,
              "save_blocks: the payload is whole blocks");
  std::optional<BlocksHeader> old = read_blocks_header(store, name);
  BlocksHeader h;
  h.commit = commit;
  h.block_bytes = block_bytes;
  h.count = payload.size() / block_bytes;
  h.per_piece = std::max<size_t>(1, kBlockPieceBytes / block_bytes);
  h.digests.reserve(h.count);
  for (uint64_t b = 0; b < h.count; ++b) {
    h.digests.push_back(block_digest(payload.data() + b * block_bytes, block_bytes));
  }
  const size_t piece_bytes = h.per_piece * block_bytes;
  return store.write_derived(block_changes(store, name, h, old, 0, [&](uint64_t i) {
    return payload.subspan(i * piece_bytes,
                           std::min(piece_bytes, payload.size() - i * piece_bytes));
  }));
}

std::shared_ptr<const KeptBlocks> load_blocks(const DerivedData& store, const std::string& name,
                                              const Cid& commit, bool all_used) {
  std::optional<BlocksHeader> h = read_blocks_header(store, name);
  if (!h || h->commit != commit) return nullptr;
  std::vector<Bytes> keys;
  for (uint64_t i = 0; i < h->pieces(); ++i) keys.push_back(block_piece_key(store, name, i));
  Result<DerivedData::View> view = store.view_derived(keys);
  if (!view) return nullptr;
  // What the blocks need beside the view: copies of pieces that the store
  // could not hand out aligned for floats.
  struct Held {
    std::shared_ptr<const void> view;
    std::vector<std::unique_ptr<float[]>> copies;
  };
  auto held = std::make_shared<Held>();
  std::vector<const uint8_t*> pieces;
  for (uint64_t i = 0; i < h->pieces(); ++i) {
    const std::optional<ByteView>& piece = view->values[i];
    uint64_t blocks = std::min(h->per_piece, h->count - i * h->per_piece);
    if (!piece || piece->size() / h->block_bytes != blocks || piece->size() % h->block_bytes != 0) {
      return nullptr;
    }
    if (reinterpret_cast<uintptr_t>(piece->data()) % alignof(float) != 0) {
      held->copies.emplace_back(new float[(piece->size() + sizeof(float) - 1) / sizeof(float)]);
      std::memcpy(held->copies.back().get(), piece->data(), piece->size());
      pieces.push_back(reinterpret_cast<const uint8_t*>(held->copies.back().get()));
    } else {
      pieces.push_back(piece->data());
      if (all_used) populate(*piece);
    }
  }
  held->view = std::move(view->owner);
  return std::make_shared<const KeptBlocks>(std::move(held), std::move(pieces), h->per_piece,
                                            h->block_bytes, std::move(h->digests), &block_digest);
}

std::shared_ptr<VectorIndex> load_vector_index(const ReadonlyRepo& repo, const std::string& model) {
  std::optional<Cid> head = repo.head_commit_cid();
  if (!head) return nullptr;
  return load_vector_index(repo, model, *head);
}

namespace {

// The commit whose vector indexes are `commit`'s too, as saved by save_kept.
std::optional<Cid> vectors_saved_for(const DerivedData& store, const Cid& commit) {
  std::optional<Bytes> bytes = load_derived(store, std::string(kVectorAlias), commit);
  if (!bytes) return std::nullopt;
  DerivedReader r(*bytes);
  Cid from = r.cid();
  Cid to = r.cid();
  if (!r.at_end() || to != commit) return std::nullopt;
  return from;
}

}  // namespace

std::shared_ptr<VectorIndex> load_vector_index(const ReadonlyRepo& repo, const std::string& model,
                                               const Cid& commit_asked) {
  const DerivedData* store = derived_data_of(repo);
  if (store == nullptr) return nullptr;
  Cid commit = commit_asked;
  if (!derived_length(*store, name_of(kIds, model), commit)) {
    std::optional<Cid> same = vectors_saved_for(*store, commit);
    if (!same) return nullptr;
    commit = *same;
  }
  std::optional<Bytes> bytes = load_derived(*store, name_of(kIndex, model), commit);
  std::optional<uint64_t> id_size = derived_length(*store, name_of(kIds, model), commit);
  if (!bytes || !id_size) return nullptr;
  std::optional<VectorIndex> index = VectorIndexBuilder::from_kept(
      *bytes, *id_size,
      [&](std::span<uint8_t> ids) {
        return load_derived_into(*store, name_of(kIds, model), commit, ids);
      },
      {load_blocks(*store, name_of(kVectorBlocks, model), commit, false),
       load_blocks(*store, name_of(kCodeBlocks, model), commit, true),
       load_blocks(*store, name_of(kVersionBlocks, model), commit, false)});
  if (!index || index->model() != model) return nullptr;
  return std::make_shared<VectorIndex>(std::move(*index));
}

std::unique_ptr<NodeCatalog> load_catalog(const ReadonlyRepo& repo) {
  std::optional<Cid> head = repo.head_commit_cid();
  if (!head) return nullptr;
  return load_catalog(repo, *head);
}

std::unique_ptr<NodeCatalog> load_catalog(const ReadonlyRepo& repo, const Cid& commit) {
  const DerivedData* store = derived_data_of(repo);
  if (store == nullptr) return nullptr;
  std::optional<Bytes> bytes = load_derived(*store, std::string(kCatalog), commit);
  if (!bytes) return nullptr;
  std::unique_ptr<NodeCatalog> catalog = NodeCatalog::from_bytes(*bytes);
  if (catalog == nullptr || catalog->commit() != commit) return nullptr;
  return catalog;
}

std::optional<CatalogLog> saved_catalog_log(const ReadonlyRepo& repo) {
  const DerivedData* store = derived_data_of(repo);
  std::optional<Cid> head = repo.head_commit_cid();
  if (store == nullptr || !head) return std::nullopt;
  if (derived_length(*store, std::string(kCatalog), *head)) return CatalogLog{*head, *head, {}, 0};
  std::optional<Bytes> bytes = load_derived(*store, std::string(kCatalogLog), *head);
  if (!bytes) return std::nullopt;
  std::optional<CatalogLog> log = CatalogLog::from_bytes(*bytes);
  if (!log || log->head != *head || !derived_length(*store, std::string(kCatalog), log->saved)) {
    return std::nullopt;
  }
  return log;
}

std::optional<FullIndexMark> load_full_index(const ReadonlyRepo& repo) {
  const DerivedData* store = derived_data_of(repo);
  std::optional<Cid> head = repo.head_commit_cid();
  if (store == nullptr || !head) return std::nullopt;
  std::optional<Bytes> bytes = load_derived(*store, std::string(kFullIndex), *head);
  if (!bytes) return std::nullopt;
  DerivedReader r(*bytes);
  FullIndexMark mark{*head, std::nullopt};
  if (r.raw<uint8_t>() == 1) mark.bound = StableId(r.id());
  if (!r.at_end()) return std::nullopt;
  return mark;
}

namespace {

// Saves `blocks`, read back from what the file keeps under `name` and with
// blocks added since (KeptBlocks::with_tail), under `name` for `commit`: only
// the pieces from the first block in memory of its own on are written, the
// ones before being what the file holds (their digests tell). False when the
// file no longer holds them.
bool save_tail(DerivedData& store, const std::string& name, const Cid& commit,
               const KeptBlocks& blocks) {
  std::optional<BlocksHeader> old = read_blocks_header(store, name);
  const size_t first = blocks.first_owned();
  if (!old || old->block_bytes != blocks.block_bytes() || old->per_piece != blocks.per_piece() ||
      old->count < first || first % blocks.per_piece() != 0) {
    return false;
  }
  BlocksHeader h;
  h.commit = commit;
  h.block_bytes = blocks.block_bytes();
  h.per_piece = blocks.per_piece();
  h.count = blocks.size();
  h.digests.reserve(h.count);
  for (uint64_t b = 0; b < h.count; ++b) h.digests.push_back(blocks.digest_of(b));
  if (!std::equal(h.digests.begin(), h.digests.begin() + static_cast<ptrdiff_t>(first),
                  old->digests.begin())) {
    return false;
  }
  return store
      .write_derived(block_changes(store, name, h, old, first / h.per_piece,
                                   [&](uint64_t i) {
                                     const size_t from = i * h.per_piece;
                                     const size_t n = std::min<size_t>(h.per_piece, h.count - from);
                                     return ByteView(blocks.block(from), n * h.block_bytes);
                                   }))
      .has_value();
}

// Names what the file keeps of `model`'s index, saved for an earlier commit,
// as saved for `to`: for an index read back from those very bytes and
// carried to `to` unchanged (its ids, vectors, codes and versions).
void rekey_index(DerivedData& store, const std::string& model, const Cid& to) {
  std::optional<Header> index = read_header(store, name_of(kIndex, model));
  std::optional<Header> ids = read_header(store, name_of(kIds, model));
  if (!index || !ids || index->commit != ids->commit || index->commit == to) return;
  const Cid from = index->commit;
  index->commit = ids->commit = to;
  std::vector<DerivedData::Change> changes;
  for (const auto& [kind, h] : {std::pair{kIndex, &*index}, std::pair{kIds, &*ids}}) {
    Bytes header;
    write_header(*h, header);
    changes.emplace_back(key_of(name_of(kind, model)), std::move(header));
  }
  for (std::string_view kind : {kVectorBlocks, kCodeBlocks, kVersionBlocks}) {
    std::string name = name_of(kind, model);
    std::optional<BlocksHeader> h = read_blocks_header(store, name);
    if (!h || h->commit != from) continue;
    h->commit = to;
    Bytes header;
    write_blocks_header(*h, header);
    changes.emplace_back(key_of(name), std::move(header));
  }
  (void)store.write_derived(changes);
}

}  // namespace

void save_kept(
    const ReadonlyRepo& repo,
    const std::vector<std::pair<std::string, std::shared_ptr<const VectorIndex>>>& indexes,
    const NodeCatalog* catalog, const CatalogLog* log, const std::optional<Cid>& vectors_of,
    const std::optional<FullIndexMark>& full_index) {
  DerivedData* store = derived_data_of(repo);
  std::optional<Cid> head = repo.head_commit_cid();
  if (store == nullptr || !head) return;
  if (full_index && full_index->commit == *head &&
      !derived_length(*store, std::string(kFullIndex), *head)) {
    Bytes bytes;
    DerivedWriter w(bytes);
    w.raw(static_cast<uint8_t>(full_index->bound ? 1 : 0));
    if (full_index->bound) w.id(full_index->bound->bytes());
    (void)save_derived(*store, std::string(kFullIndex), *head, bytes);
  }
  if (vectors_of && *vectors_of != *head) {
    // Named through the commit `vectors_of` names in turn, if any.
    std::optional<Cid> first = vectors_saved_for(*store, *vectors_of);
    Bytes bytes;
    DerivedWriter w(bytes);
    w.cid(first ? *first : *vectors_of);
    w.cid(*head);
    (void)save_derived(*store, std::string(kVectorAlias), *head, bytes);
  }
  for (const auto& [model, index] : indexes) {
    // A kept index read back from the file is what the file holds for its
    // model (nothing else writes there before the close), for this head or,
    // carried here unchanged, for an earlier one, perhaps with entries added
    // after it; any other was built or carried here, and replaces what the
    // file has. A sourced one belongs
    // to a store that holds its blocks in memory, not to a file.
    if (index->sourced()) continue;
    if (index->read_back() && index->kept_as_read()) {
      if (!derived_length(*store, name_of(kIds, model), *head)) rekey_index(*store, model, *head);
      continue;
    }
    if (index->read_back()) {
      // Entries added after what was read back: their pieces are written,
      // the rest stays where the file holds it.
      Bytes bytes;
      index->append_bytes(bytes);
      (void)(index->kept_versions() != nullptr &&
             save_tail(*store, name_of(kVectorBlocks, model), *head, *index->kept_vectors()) &&
             save_tail(*store, name_of(kCodeBlocks, model), *head, *index->kept_codes()) &&
             save_tail(*store, name_of(kVersionBlocks, model), *head, *index->kept_versions()) &&
             save_derived(*store, name_of(kIds, model), *head, index->id_bytes()) &&
             save_derived(*store, name_of(kIndex, model), *head, bytes));
      continue;
    }
    Bytes bytes;
    index->append_bytes(bytes);
    // Without a dim there are no blocks to keep.
    bool blocks = index->dim() == 0;
    if (!blocks) {
      Bytes codes;
      index->append_code_blocks(codes);
      blocks =
          save_blocks(*store, name_of(kVectorBlocks, model), *head, index->vector_bytes(),
                      index->vector_block_bytes()) &&
          save_blocks(*store, name_of(kCodeBlocks, model), *head, codes, index->code_block_bytes());
      // An index without versions is read back without them.
      if (blocks && index->has_versions()) {
        Bytes versions;
        index->append_version_blocks(versions);
        blocks = save_blocks(*store, name_of(kVersionBlocks, model), *head, versions,
                             index->version_block_bytes())
                     .has_value();
      }
    }
    (void)(blocks && save_derived(*store, name_of(kIds, model), *head, index->id_bytes()) &&
           save_derived(*store, name_of(kIndex, model), *head, bytes));
    for (std::string_view old : kOldPayloads) drop_derived(*store, name_of(old, model));
  }
  // A log that ends here costs what its commits changed to save, the
  // catalog what it holds; what is there already for this head stays.
  if (log != nullptr && log->head == *head && !log->steps.empty() &&
      derived_length(*store, std::string(kCatalog), log->saved)) {
    Bytes bytes;
    log->append_bytes(bytes);
    (void)save_derived(*store, std::string(kCatalogLog), *head, bytes);
  } else if (catalog != nullptr && catalog->commit() == *head) {
    if (!derived_length(*store, std::string(kCatalog), *head)) {
      Bytes bytes;
      catalog->append_bytes(bytes);
      (void)save_derived(*store, std::string(kCatalog), *head, bytes);
    }
    drop_derived(*store, std::string(kCatalogLog));
  }
}

}  // namespace tavo
