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
// Every method of a Repo opened from a file, and of its transactions, in a
// process forked from the one that opened it.
inline constexpr ModuleMessage kInheritedAcrossFork{
    MessageClass::kTavoError,
    "repository handle was inherited across fork; open it again in this process"};

}  // namespace tavo::py
