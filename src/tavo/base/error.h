// The engine's one error type. Every recoverable failure is an Error value with
// a category, a kind within it, and the fully rendered message of that kind;
// broken internal invariants throw InternalFault instead.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tavo {

class Cid;

// Categories in their fixed order; the value is the category's number.
enum class ErrorCategory : uint8_t { kId = 0, kCodec, kStore, kObject, kRepo, kSign };

enum class IdErrorKind : uint8_t {
  kStableIdLength = 0,
  kStableIdNotUuid,
  kMultihash,
  kCid,
  kLinkCodec,
};
enum class CodecErrorKind : uint8_t { kEncode = 0, kDecode, kNonCanonical };
enum class StoreErrorKind : uint8_t { kCidMismatch = 0, kNotFound, kIo, kCorruptBlock };
enum class ObjectErrorKind : uint8_t { kWrongKind = 0, kEmbeddingSizeMismatch };
enum class RepoErrorKind : uint8_t {
  kNotInitialized = 0,
  kStale,
  kNoCommonAncestor,
  kNoMatch,
  kAmbiguousMatch,
  kIndexCorruption,
  kVectorDimMismatch,
  kRetrievalNotConfigured,
};
enum class SignErrorKind : uint8_t {
  kMissing = 0,
  kUnsupportedAlgorithm,
  kMalformedPublicKey,
  kMalformedSignature,
  kVerificationFailed,
  kEncoding,
  kKeyRevoked,
};

class Error {
 public:
  // Identifier errors.
  static Error stable_id_length(uint64_t found);
  static Error stable_id_not_uuid(std::string_view parser_error);
  static Error multihash(std::string_view reader_error);
  static Error cid(std::string_view reader_error);
  static Error link_codec(uint64_t expected, uint64_t found);
  // Codec errors; `text` is the encoder's or decoder's diagnostic.
  static Error encode(std::string_view text);
  static Error decode(std::string_view text);
  static Error non_canonical(std::string_view text);
  // Store errors.
  static Error cid_mismatch(const Cid& claimed, const Cid& computed);
  static Error not_found(const Cid& cid);
  static Error io(std::string_view text);
  // A stored block whose bytes no longer hash to its CID.
  static Error corrupt_block(const Cid& cid);
  // Object errors.
  static Error wrong_kind(std::string_view expected, std::string_view found);
  static Error embedding_size_mismatch(uint64_t expected, uint64_t found);
  // Repository errors.
  static Error not_initialized();
  static Error stale();
  static Error no_common_ancestor();
  static Error no_match();
  static Error ambiguous_match();
  static Error index_corruption(std::string_view detail, const Cid& cid);
  static Error vector_dim_mismatch(uint64_t index_dim, uint64_t query_dim);
  static Error retrieval_not_configured();
  // Signature errors.
  static Error sign_missing();
  static Error sign_unsupported_algorithm(std::string_view name);
  static Error sign_malformed_public_key();
  static Error sign_malformed_signature();
  static Error sign_verification_failed();
  static Error sign_encoding(std::string_view text);
  static Error sign_key_revoked(uint64_t revoked_at, uint64_t object_time);

  ErrorCategory category() const { return category_; }
  uint8_t kind() const { return kind_; }

  bool is(IdErrorKind k) const { return matches(ErrorCategory::kId, k); }
  bool is(CodecErrorKind k) const { return matches(ErrorCategory::kCodec, k); }
  bool is(StoreErrorKind k) const { return matches(ErrorCategory::kStore, k); }
  bool is(ObjectErrorKind k) const { return matches(ErrorCategory::kObject, k); }
  bool is(RepoErrorKind k) const { return matches(ErrorCategory::kRepo, k); }
  bool is(SignErrorKind k) const { return matches(ErrorCategory::kSign, k); }

  // The full message: category prefix followed by the inner message.
  std::string message() const;
  // The inner error's own message, without the category prefix.
  const std::string& inner_message() const { return inner_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(ErrorCategory category, uint8_t kind, std::string inner)
      : category_(category), kind_(kind), inner_(std::move(inner)) {}
  template <class K>
  bool matches(ErrorCategory c, K k) const {
    return category_ == c && kind_ == static_cast<uint8_t>(k);
  }

  ErrorCategory category_;
  uint8_t kind_;
  std::string inner_;
};

template <class T>
using Result = std::expected<T, Error>;

// A broken internal invariant (or a failed OS random source). Not an engine
// error: valid input never causes one. The message is the assertion text.
class InternalFault : public std::exception {
 public:
  explicit InternalFault(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

[[noreturn]] void internal_fault(std::string message);

}  // namespace tavo

// Evaluates a Result-returning expression; on error returns the error from the
// enclosing function, otherwise yields the value. Uses a GNU statement
// expression (g++ and clang), which lets it yield a value mid-expression.
#define TAVO_TRY(...) TAVO_TRY_NAMED_(TAVO_TRY_CAT_(tavo_try_result_, __COUNTER__), __VA_ARGS__)
// A name of its own per use, so that nested uses do not shadow each other.
#define TAVO_TRY_CAT_(a, b) TAVO_TRY_CAT2_(a, b)
#define TAVO_TRY_CAT2_(a, b) a##b
#define TAVO_TRY_NAMED_(name, ...)                     \
  ({                                                   \
    auto name = (__VA_ARGS__);                         \
    if (!name.has_value()) [[unlikely]]                \
      return std::unexpected(std::move(name).error()); \
    std::move(name).value();                           \
  })

// Checks an internal invariant; a failure throws InternalFault with `message`.
#define TAVO_ASSERT(cond, message)     \
  do {                                 \
    if (!(cond)) [[unlikely]]          \
      ::tavo::internal_fault(message); \
  } while (0)
