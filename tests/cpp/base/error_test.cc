/*
 * Pins the factory-built errors in its table to a category, a kind number and exact text, then
 * checks the kind predicates, error propagation and the assertion macro. One loop walks the table
 * and compares the numbers and the full message, then locates the inner message inside it. Text
 * that contains a CID is put together from constants, while the errors themselves carry CIDs
 * minted from bytes, so the CID text form is checked along the way. The later tests cover how
 * errors move: a failed result leaves its caller early, and a failed assertion arrives as an
 * exception.
 */
#include "tavo/base/error.h"

#include <gtest/gtest.h>

#include <string>

#include "tavo/base/cid.h"

namespace tavo {
namespace {

// The CID of the empty byte string, as the reference multiformats package prints it.
constexpr char kEmptyCid[] = "bafyreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku";
// The CID of the three bytes "abc". It differs from the empty one, so a mismatch message that
// swapped claimed and computed would fail.
constexpr char kAbcCid[] = "bafyreif2pall7dybz7vecqka3zo24irdwabwdi4wc55jznaq75q7eaavvu";

// One table row. Kind numbers start again at 0 in each category, so a number identifies an error
// only together with its category: kind 1 is a decode error under kCodec and a missing block under
// kStore.
struct Case {
  Error error;
  ErrorCategory category;
  uint8_t kind;
  std::string message;
};

TEST(Error, EveryKindRendersItsExactMessage) {
  Cid empty = Cid::mint({});
  Cid abc = Cid::mint(as_bytes("abc"));
  const std::string c = kEmptyCid;
  // The kind numbers are written as literals instead of enum names, so renumbering a kind fails
  // here. The two link_codec rows fix the hexadecimal form: 0x0129 prints as 0x129 without
  // padding, 0 prints as 0x0, and the largest 64-bit value prints all sixteen digits.
  const Case cases[] = {
      {Error::stable_id_length(15), ErrorCategory::kId, 0,
       "id: stable id: expected 16 bytes, got 15"},
      {Error::stable_id_not_uuid("bad"), ErrorCategory::kId, 1,
       "id: stable id: not a valid uuid: bad"},
      {Error::multihash("short"), ErrorCategory::kId, 2, "id: multihash: short"},
      {Error::cid("odd"), ErrorCategory::kId, 3, "id: cid: odd"},
      {Error::link_codec(0x71, 0x0129), ErrorCategory::kId, 4,
       "id: link: expected codec 0x71, got 0x129"},
      {Error::link_codec(0, UINT64_MAX), ErrorCategory::kId, 4,
       "id: link: expected codec 0x0, got 0xffffffffffffffff"},
      {Error::encode("Msg(\"x\")"), ErrorCategory::kCodec, 0, "codec: encode: Msg(\"x\")"},
      {Error::decode("TrailingData"), ErrorCategory::kCodec, 1, "codec: decode: TrailingData"},
      {Error::non_canonical("keys"), ErrorCategory::kCodec, 2, "codec: non-canonical form: keys"},
      {Error::cid_mismatch(empty, abc), ErrorCategory::kStore, 0,
       "store: cid mismatch: claimed " + c + ", computed " + kAbcCid},
      {Error::not_found(empty), ErrorCategory::kStore, 1, "store: not found: " + c},
      {Error::io("disk"), ErrorCategory::kStore, 2, "store: io: disk"},
      {Error::wrong_kind("node", "edge"), ErrorCategory::kObject, 0,
       "object: wrong kind: expected 'node', got 'edge'"},
      {Error::embedding_size_mismatch(3072, 3068), ErrorCategory::kObject, 1,
       "object: embedding size mismatch: expected 3072 bytes, got 3068"},
      {Error::not_initialized(), ErrorCategory::kRepo, 0,
       "repo: repository not initialized (op-heads store is empty)"},
      {Error::stale(), ErrorCategory::kRepo, 1, "repo: stale: observed state is no longer current"},
      {Error::no_common_ancestor(), ErrorCategory::kRepo, 2,
       "repo: op-DAG has no common ancestor across the current heads"},
      {Error::no_match(), ErrorCategory::kRepo, 3, "repo: query found zero matches"},
      {Error::ambiguous_match(), ErrorCategory::kRepo, 4,
       "repo: query found multiple matches where exactly one was required"},
      {Error::index_corruption("bad bucket", empty), ErrorCategory::kRepo, 5,
       "repo: index corruption: bad bucket (cid = " + c + ")"},
      {Error::vector_dim_mismatch(768, 384), ErrorCategory::kRepo, 6,
       "repo: vector dim mismatch: index dim is 768, query dim is 384"},
      {Error::retrieval_not_configured(), ErrorCategory::kRepo, 7,
       "repo: retrieve: no filters or rankers configured. A text query requires an embedder: "
       "`tavo config set embed.provider ollama && tavo config set embed.model "
       "nomic-embed-text` (or pass `--where K=V` / `--label L` for a pure filter query)."},
      {Error::sign_missing(), ErrorCategory::kSign, 0, "sign: no signature attached"},
      {Error::sign_unsupported_algorithm("rsa"), ErrorCategory::kSign, 1,
       "sign: unsupported signature algorithm: rsa"},
      {Error::sign_malformed_public_key(), ErrorCategory::kSign, 2, "sign: malformed public key"},
      {Error::sign_malformed_signature(), ErrorCategory::kSign, 3, "sign: malformed signature"},
      {Error::sign_verification_failed(), ErrorCategory::kSign, 4,
       "sign: signature verification failed"},
      {Error::sign_encoding("cbor"), ErrorCategory::kSign, 5, "sign: encoding: cbor"},
      {Error::sign_key_revoked(1700000000000000, 1700000000000001), ErrorCategory::kSign, 6,
       "sign: key revoked at 1700000000000000 \xc2\xb5s (object time: 1700000000000001 "
       "\xc2\xb5s)"},
      {Error::sign_key_revoked(0, UINT64_MAX), ErrorCategory::kSign, 6,
       "sign: key revoked at 0 \xc2\xb5s (object time: 18446744073709551615 \xc2\xb5s)"},
  };
  // The message streamed into the later checks names the failing row, since the rows share the
  // same assertions.
  for (const Case& k : cases) {
    EXPECT_EQ(k.error.message(), k.message);
    EXPECT_EQ(k.error.category(), k.category) << k.message;
    EXPECT_EQ(k.error.kind(), k.kind) << k.message;
    // The inner message is the full one without the category prefix.
    EXPECT_TRUE(k.message.ends_with(k.error.inner_message())) << k.message;
    // The first ": " ends the category. In "store: io: disk" it is at index 5, so the inner
    // message "io: disk" has to start at index 7.
    EXPECT_EQ(k.message.find(k.error.inner_message()), k.message.find(": ") + 2) << k.message;
  }
}

// The predicate compares category and number together. A missing block has number 1, the same
// number as a decode error and as a malformed uuid, and neither of those may match.
TEST(Error, KindPredicatesMatchOnlyTheirCategory) {
  Error e = Error::not_found(Cid::mint({}));
  EXPECT_TRUE(e.is(StoreErrorKind::kNotFound));
  EXPECT_FALSE(e.is(StoreErrorKind::kIo));
  // Kind 1 of another category is a different error.
  EXPECT_FALSE(e.is(CodecErrorKind::kDecode));
  EXPECT_FALSE(e.is(IdErrorKind::kStableIdNotUuid));
}

TEST(Error, TryPropagatesTheErrorUnchanged) {
  auto inner = [](bool fail) -> Result<int> {
    if (fail) return std::unexpected(Error::decode("Eof"));
    return 7;
  };
  // The macro is used as an expression: on success it yields 7 and the sum is 8. On failure it
  // returns from this lambda before the addition, which is why the lambda's return type must be a
  // Result too.
  auto outer = [&](bool fail) -> Result<int> { return TAVO_TRY(inner(fail)) + 1; };
  EXPECT_EQ(outer(false).value(), 8);
  ASSERT_FALSE(outer(true).has_value());
  EXPECT_EQ(outer(true).error(), Error::decode("Eof"));
}

TEST(Error, AssertThrowsInternalFaultWithItsMessage) {
  try {
    TAVO_ASSERT(1 + 1 == 3, "arithmetic holds");
    // Reached only if the macro did not throw. An exception of another type would pass the handler
    // below and fail the test as well.
    FAIL() << "no throw";
  } catch (const InternalFault& f) {
    // The exception text is exactly the supplied message, without the failed expression or a
    // source position.
    EXPECT_STREQ(f.what(), "arithmetic holds");
  }
}

}  // namespace
}  // namespace tavo
