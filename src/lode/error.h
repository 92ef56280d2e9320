// Errors of the storage engine: a kind plus the engine's own text.
#pragma once

#include <cstdint>
#include <expected>
#include <stdexcept>
#include <string>
#include <utility>

namespace lode {

enum class ErrorKind {
  kAlreadyOpen,         // another open database holds the file lock
  kCorrupted,           // the file breaks a rule of the stored format
  kUpgradeRequired,     // a commit slot of an older format version
  kValueTooLarge,       // a key or value over the 3 GiB limit
  kTableTypeMismatch,   // a table opened with other key/value types or kind
  kDefinitionMismatch,  // same type name, different width or alignment
  kTableDoesNotExist,   // read transaction opened a missing table
  kIo,                  // the operating system reported a failure
  kPreviousIo,          // the database is unusable after an earlier I/O failure
  kForeignProcess,      // used in a process forked from the one that opened it
};

class Error {
 public:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  ErrorKind kind() const { return kind_; }
  // The full text, exactly as the caller should see it.
  const std::string& message() const { return message_; }

  static Error already_open();
  static Error corrupted(const std::string& detail);
  static Error upgrade_required(uint32_t found);
  static Error value_too_large(uint64_t length);
  static Error table_does_not_exist(const std::string& name);
  // `err` is an errno value.
  static Error io(int err);
  static Error previous_io();
  static Error foreign_process();

 private:
  ErrorKind kind_;
  std::string message_;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}

// A broken internal invariant; never caused by file contents or caller input.
class InternalFault : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

}  // namespace lode

// Propagates the error of a Result-returning expression, else yields its value.
#define LODE_TRY(expr)                                                               \
  ({                                                                                 \
    auto&& lode_try_result_ = (expr);                                                \
    if (!lode_try_result_) return ::lode::fail(std::move(lode_try_result_).error()); \
    std::move(lode_try_result_).value();                                             \
  })

#define LODE_CHECK(cond)                                      \
  do {                                                        \
    if (!(cond)) throw ::lode::InternalFault("lode: " #cond); \
  } while (0)
