/*
 * Builds the engine's Error values. Each factory fixes a category and a kind and renders its
 * arguments into text at once, so an Error owns its wording and keeps no reference to the Cid or
 * string view it was made from. The category prefix is added only when message() is called, which
 * lets a caller reuse the inner text under another category. internal_fault stands apart: it
 * throws instead of returning a value.
 */
#include "tavo/base/error.h"

#include "tavo/base/cid.h"
#include "tavo/base/strings.h"

namespace tavo {
namespace {

// Indexed by the numeric value of ErrorCategory, so the entries must stay in enum order. A
// category added without an entry here would make message() read past the end.
constexpr std::string_view kCategoryPrefix[] = {
    "id: ", "codec: ", "store: ", "object: ", "repo: ", "sign: "};

}  // namespace

// Two prefixes can appear in a row, one from the category and one from the factory:
// Error::cid("invalid base32 padding") renders as "id: cid: invalid base32 padding".
std::string Error::message() const {
  std::string out(kCategoryPrefix[static_cast<size_t>(category_)]);
  out += inner_;
  return out;
}

// Kind numbers restart at zero in each category, so this kind shares its number with kEncode and
// kCidMismatch. A kind means something only together with its category, which is why is() compares
// both.
Error Error::stable_id_length(uint64_t found) {
  return {ErrorCategory::kId, static_cast<uint8_t>(IdErrorKind::kStableIdLength),
          cat("stable id: expected 16 bytes, got ", found)};
}
// StableId::parse passes its own diagnostic here, including the character position where it has
// one, so the text after the second colon varies while the kind stays the same.
Error Error::stable_id_not_uuid(std::string_view parser_error) {
  return {ErrorCategory::kId, static_cast<uint8_t>(IdErrorKind::kStableIdNotUuid),
          cat("stable id: not a valid uuid: ", parser_error)};
}
Error Error::multihash(std::string_view reader_error) {
  return {ErrorCategory::kId, static_cast<uint8_t>(IdErrorKind::kMultihash),
          cat("multihash: ", reader_error)};
}
Error Error::cid(std::string_view reader_error) {
  return {ErrorCategory::kId, static_cast<uint8_t>(IdErrorKind::kCid), cat("cid: ", reader_error)};
}
// The "0x" is written here, before each hex_u64 result. Both parameters have the same type, so
// swapped arguments would compile and simply report the codecs the wrong way round.
Error Error::link_codec(uint64_t expected, uint64_t found) {
  return {ErrorCategory::kId, static_cast<uint8_t>(IdErrorKind::kLinkCodec),
          cat("link: expected codec 0x", hex_u64(expected), ", got 0x", hex_u64(found))};
}

Error Error::encode(std::string_view text) {
  return {ErrorCategory::kCodec, static_cast<uint8_t>(CodecErrorKind::kEncode),
          cat("encode: ", text)};
}
// Also used to re-wrap a failure from another category: the link walk passes the inner_message()
// of a failed CID read, so the result carries one category prefix, "codec: ", and not "id: " as
// well.
Error Error::decode(std::string_view text) {
  return {ErrorCategory::kCodec, static_cast<uint8_t>(CodecErrorKind::kDecode),
          cat("decode: ", text)};
}
Error Error::non_canonical(std::string_view text) {
  return {ErrorCategory::kCodec, static_cast<uint8_t>(CodecErrorKind::kNonCanonical),
          cat("non-canonical form: ", text)};
}

// Rendering needs the full Cid type for to_string(), while the header only forward-declares it;
// that is why cid.h is included in this file.
Error Error::cid_mismatch(const Cid& claimed, const Cid& computed) {
  return {ErrorCategory::kStore, static_cast<uint8_t>(StoreErrorKind::kCidMismatch),
          cat("cid mismatch: claimed ", claimed.to_string(), ", computed ", computed.to_string())};
}
Error Error::not_found(const Cid& cid) {
  return {ErrorCategory::kStore, static_cast<uint8_t>(StoreErrorKind::kNotFound),
          cat("not found: ", cid.to_string())};
}
Error Error::io(std::string_view text) {
  return {ErrorCategory::kStore, static_cast<uint8_t>(StoreErrorKind::kIo), cat("io: ", text)};
}
Error Error::corrupt_block(const Cid& cid) {
  return {ErrorCategory::kStore, static_cast<uint8_t>(StoreErrorKind::kCorruptBlock),
          cat("corrupt block: ", cid.to_string())};
}

Error Error::wrong_kind(std::string_view expected, std::string_view found) {
  return {ErrorCategory::kObject, static_cast<uint8_t>(ObjectErrorKind::kWrongKind),
          cat("wrong kind: expected '", expected, "', got '", found, "'")};
}
// Both counts are in bytes, not vector elements; vector_dim_mismatch below reports dimensions
// instead.
Error Error::embedding_size_mismatch(uint64_t expected, uint64_t found) {
  return {ErrorCategory::kObject, static_cast<uint8_t>(ObjectErrorKind::kEmbeddingSizeMismatch),
          cat("embedding size mismatch: expected ", expected, " bytes, got ", found)};
}

// With no arguments, two errors from this factory compare equal. Where a factory takes arguments,
// equality also depends on the rendered text, so test for a kind with is() and not with ==.
Error Error::not_initialized() {
  return {ErrorCategory::kRepo, static_cast<uint8_t>(RepoErrorKind::kNotInitialized),
          "repository not initialized (op-heads store is empty)"};
}
Error Error::stale() {
  return {ErrorCategory::kRepo, static_cast<uint8_t>(RepoErrorKind::kStale),
          "stale: observed state is no longer current"};
}
Error Error::no_common_ancestor() {
  return {ErrorCategory::kRepo, static_cast<uint8_t>(RepoErrorKind::kNoCommonAncestor),
          "op-DAG has no common ancestor across the current heads"};
}
Error Error::no_match() {
  return {ErrorCategory::kRepo, static_cast<uint8_t>(RepoErrorKind::kNoMatch),
          "query found zero matches"};
}
Error Error::ambiguous_match() {
  return {ErrorCategory::kRepo, static_cast<uint8_t>(RepoErrorKind::kAmbiguousMatch),
          "query found multiple matches where exactly one was required"};
}
Error Error::index_corruption(std::string_view detail, const Cid& cid) {
  return {ErrorCategory::kRepo, static_cast<uint8_t>(RepoErrorKind::kIndexCorruption),
          cat("index corruption: ", detail, " (cid = ", cid.to_string(), ")")};
}
Error Error::vector_dim_mismatch(uint64_t index_dim, uint64_t query_dim) {
  return {ErrorCategory::kRepo, static_cast<uint8_t>(RepoErrorKind::kVectorDimMismatch),
          cat("vector dim mismatch: index dim is ", index_dim, ", query dim is ", query_dim)};
}
// The adjacent literals join into one string with no separator, so each piece must carry its own
// trailing space where a word ends.
Error Error::retrieval_not_configured() {
  return {ErrorCategory::kRepo, static_cast<uint8_t>(RepoErrorKind::kRetrievalNotConfigured),
          "retrieve: no filters or rankers configured. A text query requires an embedder: "
          "`tavo config set embed.provider ollama && tavo config set embed.model "
          "nomic-embed-text` (or pass `--where K=V` / `--label L` for a pure filter query)."};
}

Error Error::sign_missing() {
  return {ErrorCategory::kSign, static_cast<uint8_t>(SignErrorKind::kMissing),
          "no signature attached"};
}
Error Error::sign_unsupported_algorithm(std::string_view name) {
  return {ErrorCategory::kSign, static_cast<uint8_t>(SignErrorKind::kUnsupportedAlgorithm),
          cat("unsupported signature algorithm: ", name)};
}
Error Error::sign_malformed_public_key() {
  return {ErrorCategory::kSign, static_cast<uint8_t>(SignErrorKind::kMalformedPublicKey),
          "malformed public key"};
}
Error Error::sign_malformed_signature() {
  return {ErrorCategory::kSign, static_cast<uint8_t>(SignErrorKind::kMalformedSignature),
          "malformed signature"};
}
Error Error::sign_verification_failed() {
  return {ErrorCategory::kSign, static_cast<uint8_t>(SignErrorKind::kVerificationFailed),
          "signature verification failed"};
}
Error Error::sign_encoding(std::string_view text) {
  return {ErrorCategory::kSign, static_cast<uint8_t>(SignErrorKind::kEncoding),
          cat("encoding: ", text)};
}
// Both times are printed as plain microsecond counts, matching the unit of now_micros(): 5000000
// and 7000000 give "key revoked at 5000000 µs (object time: 7000000 µs)".
Error Error::sign_key_revoked(uint64_t revoked_at, uint64_t object_time) {
  // "\u00b5" is the micro sign, two bytes in UTF-8.
  return {ErrorCategory::kSign, static_cast<uint8_t>(SignErrorKind::kKeyRevoked),
          cat("key revoked at ", revoked_at, " \u00b5s (object time: ", object_time, " \u00b5s)")};
}

// Declared noreturn in the header, so it must leave by throwing on every path; os_random_bytes
// relies on that to avoid using a negative read count.
void internal_fault(std::string message) {
  throw InternalFault(std::move(message));
}

}  // namespace tavo
