/*
 * Builds the engine's errors, pairing each kind with its complete user-facing text so that call
 * sites supply only the variable part.
 */
#include "lode/error.h"

#include <system_error>

namespace lode {

Error Error::already_open() {
  return Error(ErrorKind::kAlreadyOpen, "Database already open. Cannot acquire lock.");
}

Error Error::corrupted(const std::string& detail) {
  return Error(ErrorKind::kCorrupted, "DB corrupted: " + detail);
}

// The expected version is spelled out in the text, not taken from a constant, so a format change
// must edit it here too.
Error Error::upgrade_required(uint32_t found) {
  return Error(ErrorKind::kUpgradeRequired,
               "Manual upgrade required. Expected file format version 3, but file is version " +
                   std::to_string(found));
}

Error Error::value_too_large(uint64_t length) {
  return Error(ErrorKind::kValueTooLarge, "The value (length=" + std::to_string(length) +
                                              ") being inserted exceeds the maximum of 3GiB");
}

Error Error::table_does_not_exist(const std::string& name) {
  return Error(ErrorKind::kTableDoesNotExist, "Table '" + name + "' does not exist");
}

// Takes the code as an argument instead of reading errno, which later calls may overwrite; on
// Linux, ENOENT ends the text with "No such file or directory".
Error Error::io(int err) {
  return Error(ErrorKind::kIo, "I/O error: " + std::system_category().message(err));
}

Error Error::previous_io() {
  return Error(ErrorKind::kPreviousIo,
               "Previous I/O error occurred. Please close and re-open the database.");
}

Error Error::foreign_process() {
  return Error(ErrorKind::kForeignProcess,
               "Database was opened by another process (inherited across fork).");
}

}  // namespace lode
