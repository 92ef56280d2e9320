#include "tavo/session/derived_store.h"

#include <xxhash.h>

#include <cfloat>
#include <cstring>
#include <memory>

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
// The kept codes of a vector index, by model. The version names how they
// were computed: codes of another computation are not read.
constexpr std::string_view kCodes = "vector-codes-1/";
constexpr std::string_view kCodeScales = "vector-code-scales-1/";
constexpr std::string_view kCodeErrors = "vector-code-errors-1/";
// The node catalog; the version names its layout, so that a catalog written
// in another is built afresh instead.
constexpr std::string_view kCatalog = "catalog-2";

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
  const uint8_t* magic = r.take(kMagic.size());
  if (magic == nullptr || std::memcmp(magic, kMagic.data(), kMagic.size()) != 0 ||
      r.raw<uint32_t>() != kPlatform) {
    return std::nullopt;
  }
  Header h;
  h.commit = r.cid();
  h.length = r.raw<uint64_t>();
  h.pieces = r.raw<uint64_t>();
  h.digest.low64 = r.raw<uint64_t>();
  h.digest.high64 = r.raw<uint64_t>();
  if (!r.at_end()) return std::nullopt;
  return h;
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
  DerivedWriter w(header);
  w.bytes(kMagic.data(), kMagic.size());
  w.raw(kPlatform);
  w.cid(h.commit);
  w.raw(h.length);
  w.raw(h.pieces);
  w.raw(h.digest.low64);
  w.raw(h.digest.high64);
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

std::shared_ptr<VectorIndex> load_vector_index(const ReadonlyRepo& repo, const std::string& model) {
  const DerivedData* store = derived_data_of(repo);
  std::optional<Cid> head = repo.head_commit_cid();
  if (store == nullptr || !head) return nullptr;
  std::optional<Bytes> bytes = load_derived(*store, "vector/" + model, *head);
  std::optional<uint64_t> vector_size = derived_length(*store, "vectors/" + model, *head);
  if (!bytes || !vector_size) return nullptr;
  auto kept_codes = [&](std::span<uint8_t> codes, std::span<uint8_t> scales,
                        std::span<uint8_t> errors) {
    return load_derived_into(*store, name_of(kCodes, model), *head, codes) &&
           load_derived_into(*store, name_of(kCodeScales, model), *head, scales) &&
           load_derived_into(*store, name_of(kCodeErrors, model), *head, errors);
  };
  std::optional<VectorIndex> index = VectorIndexBuilder::from_bytes(
      *bytes, *vector_size,
      [&](std::span<uint8_t> vectors) {
        return load_derived_into(*store, "vectors/" + model, *head, vectors);
      },
      kept_codes);
  if (!index || index->model() != model) return nullptr;
  return std::make_shared<VectorIndex>(std::move(*index));
}

std::unique_ptr<NodeCatalog> load_catalog(const ReadonlyRepo& repo) {
  const DerivedData* store = derived_data_of(repo);
  std::optional<Cid> head = repo.head_commit_cid();
  if (store == nullptr || !head) return nullptr;
  std::optional<Bytes> bytes = load_derived(*store, std::string(kCatalog), *head);
  if (!bytes) return nullptr;
  std::unique_ptr<NodeCatalog> catalog = NodeCatalog::from_bytes(*bytes);
  if (catalog == nullptr || catalog->commit() != *head) return nullptr;
  return catalog;
}

void save_kept(
    const ReadonlyRepo& repo,
    const std::vector<std::pair<std::string, std::shared_ptr<const VectorIndex>>>& indexes,
    const NodeCatalog* catalog) {
  DerivedData* store = derived_data_of(repo);
  std::optional<Cid> head = repo.head_commit_cid();
  if (store == nullptr || !head) return;
  // What is there already for this head (read back at open) stays.
  auto saved = [&](const std::string& name) { return derived_length(*store, name, *head); };
  for (const auto& [model, index] : indexes) {
    if (!saved("vector/" + model) || !saved("vectors/" + model)) {
      Bytes bytes;
      index->append_bytes(bytes);
      if (!save_derived(*store, "vectors/" + model, *head, index->vector_bytes()) ||
          !save_derived(*store, "vector/" + model, *head, bytes)) {
        continue;
      }
    }
    // Written by earlier versions without the codes, the index above is
    // still read back; the codes are then computed, and kept from here on.
    if (!saved(name_of(kCodes, model)) || !saved(name_of(kCodeScales, model)) ||
        !saved(name_of(kCodeErrors, model))) {
      (void)(save_derived(*store, name_of(kCodes, model), *head, index->code_bytes()) &&
             save_derived(*store, name_of(kCodeScales, model), *head, index->code_scale_bytes()) &&
             save_derived(*store, name_of(kCodeErrors, model), *head, index->code_error_bytes()));
    }
  }
  if (catalog != nullptr && catalog->commit() == *head && !saved(std::string(kCatalog))) {
    Bytes bytes;
    catalog->append_bytes(bytes);
    (void)save_derived(*store, std::string(kCatalog), *head, bytes);
  }
}

}  // namespace tavo
