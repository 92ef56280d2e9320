// The file the engine stores into. Tests substitute their own to inject faults.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "lode/bytes.h"
#include "lode/error.h"

namespace lode {

// Reads may run concurrently from many threads, alongside the single thread that
// writes, syncs and resizes. Every failure is an "I/O error: ..." value.
class File {
 public:
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  virtual ~File() = default;

  // Reads up to out.size() bytes at `offset`; returns how many were read, fewer only
  // when the file ends.
  virtual Result<size_t> read(uint64_t offset, std::span<uint8_t> out) = 0;
  // Writes all of `data` at `offset`, extending the file when needed. Not durable
  // until a later sync() returns.
  virtual Result<void> write(uint64_t offset, Bytes data) = 0;
  // Makes every earlier write and length change durable.
  virtual Result<void> sync() = 0;
  virtual Result<uint64_t> size() = 0;
  // Grows or shrinks the file; new bytes read as zero. Durable after sync().
  virtual Result<void> set_length(uint64_t length) = 0;
  // The `length` bytes at `offset` (a multiple of the system page size) mapped
  // read-only, or null when this file does not map them (the caller reads them
  // instead). The mapping shows the file as it is at each moment: the caller
  // must keep those bytes from being rewritten, and the file from being cut
  // below them, for as long as it uses them.
  virtual Result<std::shared_ptr<const uint8_t[]>> map(uint64_t offset, uint64_t length) {
    (void)offset;
    (void)length;
    return nullptr;
  }
};

// Opens (creating when missing) and exclusively locks the file at `path`. The lock
// belongs to this open file description, so a second open in the same process fails
// too, with the "Database already open" error. Closing the file releases it.
// With `mappable`, the file maps what map() is asked for: the engine then maps
// the pages of large values instead of reading them, and such a value is
// valid only while a read transaction that sees it (or a table from it) lives.
Result<std::unique_ptr<File>> open_locked_file(const std::string& path, bool mappable = false);

}  // namespace lode
