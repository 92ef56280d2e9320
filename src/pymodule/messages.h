// The texts the module raises on its own (not engine errors), each with the
// class it is raised as. Callers raise them through raise_message().
#pragma once

namespace tavo::py {

enum class MessageClass { kValueError, kKeyError, kTavoError };

struct ModuleMessage {
  MessageClass cls;
  const char* text;
};

// Property values from Python.
inline constexpr ModuleMessage kUnsupportedPropValue{
    MessageClass::kValueError, "unsupported prop value type (use str, int, float, bool, or None)"};
// Transactions and the one-call write methods.
inline constexpr ModuleMessage kEmbeddingBeforeNode{MessageClass::kValueError,
                                                    "add_embedding_f32(): call add_node() first"};
inline constexpr ModuleMessage kVectorTooLong{MessageClass::kValueError, "vector too long"};
// Followed by the identifier error's own message.
inline constexpr ModuleMessage kInvalidUuid{MessageClass::kValueError, "invalid UUID: "};
// Followed by the id text exactly as the caller passed it.
inline constexpr ModuleMessage kNoNodeWithId{MessageClass::kKeyError, "no node with id="};
inline constexpr ModuleMessage kAlreadyCommitted{MessageClass::kTavoError,
                                                 "transaction already committed"};
inline constexpr ModuleMessage kEnterCommitted{
    MessageClass::kTavoError,
    "transaction has already been committed; open a new one via repo.transaction(...)"};
// Read methods.
inline constexpr ModuleMessage kVectorWithoutModel{
    MessageClass::kValueError, "retrieve(): pass `model` whenever `vector` is set"};
inline constexpr ModuleMessage kWhereEqTooManyKeys{
    MessageClass::kValueError,
    "query(where_eq=...) accepts at most one key; pass multiple filters by chaining queries or "
    "use the richer Retriever API"};
// Every method that locks a repo cell.
inline constexpr ModuleMessage kMutexPoisoned{
    MessageClass::kTavoError, "internal repo mutex was poisoned by a previous panic"};
// Every method of a closed Repo, its transactions and its views.
inline constexpr ModuleMessage kRepoClosed{MessageClass::kTavoError, "repository is closed"};
// Every method of a Repo opened from a file, its views and its transactions,
// in a process forked from the one that opened it.
inline constexpr ModuleMessage kInheritedAcrossFork{
    MessageClass::kTavoError,
    "repository handle was inherited across fork; open it again in this process"};
// Every write method of a view at a past state.
inline constexpr ModuleMessage kRepoReadOnly{MessageClass::kTavoError,
                                             "repository is read-only (opened at a past state)"};
// Followed by the identifier error's own message.
inline constexpr ModuleMessage kInvalidCid{MessageClass::kValueError, "invalid CID: "};
// Followed by the CID text as the caller passed it.
inline constexpr ModuleMessage kUnknownRef{MessageClass::kKeyError,
                                           "no operation or commit with cid="};
// Followed by the position of the first bad element.
inline constexpr ModuleMessage kNonFiniteEmbedding{
    MessageClass::kValueError, "embedding holds a NaN or infinite value at index "};
// Followed by the property key.
inline constexpr ModuleMessage kNonFiniteProp{MessageClass::kValueError,
                                              "prop value is NaN or infinite: "};
// Followed by the term.
inline constexpr ModuleMessage kNonFiniteSparse{MessageClass::kValueError,
                                                "sparse weight is NaN or infinite for term "};
// Followed by the operator as given.
inline constexpr ModuleMessage kBadWhereOperator{MessageClass::kValueError,
                                                 "where: unsupported operator "};
// Followed by the key as given.
inline constexpr ModuleMessage kBadExpandKey{MessageClass::kValueError,
                                             "retrieve(expand=...): unsupported key "};
inline constexpr ModuleMessage kBadFusion{MessageClass::kValueError,
                                          "retrieve(): fusion must be \"score\" or \"rrf\""};
inline constexpr ModuleMessage kBadDirection{MessageClass::kValueError,
                                             "direction must be \"out\", \"in\" or \"both\""};
inline constexpr ModuleMessage kEmbeddingsWithoutModel{
    MessageClass::kValueError, "add_nodes(): pass `model` whenever `embeddings` is set"};
// Followed by what does not match.
inline constexpr ModuleMessage kAddNodesLength{MessageClass::kValueError,
                                               "add_nodes(): one entry per summary is needed in "};

}  // namespace tavo::py
