// An in-memory file that remembers which writes were synced, so tests can crash it
// at any I/O step, fail single operations, and rebuild what a disk could hold after.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "lode/file.h"

namespace lode_test {

enum class CrashMode {
  kLoseUnsynced,  // nothing that was not synced survives
  kKeepSome,      // each unsynced operation survives or not; some writes are torn
  kKeepAll,       // everything written survives (the process died, the machine did not)
};

// The state of the simulated disk, shared by the test and the file handed to the engine.
class FaultDisk {
 public:
  // Writes and resizes past `capacity` bytes fail as a full disk would.
  explicit FaultDisk(std::vector<uint8_t> image = {}, uint64_t capacity = UINT64_MAX)
      : synced_(image), current_(std::move(image)), capacity_(capacity) {}

  // The write, sync or resize with this index (counting from 0) and every later one
  // fail, as if the process had died there.
  void crash_at(uint64_t step) { crash_at_ = step; }
  // Only the operation with this index fails; later ones work.
  void fail_at(uint64_t step) { fail_at_ = step; }
  bool crashed() const;
  uint64_t steps() const;

  // What the disk holds after a crash now. Torn writes keep a random subset of their
  // 512-byte sectors, each sector whole.
  std::vector<uint8_t> crash_image(CrashMode mode, uint64_t seed) const;
  std::vector<uint8_t> contents() const;

  // A file over this disk; the disk must outlive it.
  std::unique_ptr<lode::File> open_file();

 private:
  friend class FaultFile;
  struct Op {
    bool resize = false;
    uint64_t offset = 0;  // or the new length
    std::vector<uint8_t> data;
  };
  // Counts an I/O step; false when it must fail.
  bool step();

  mutable std::mutex mu_;
  std::vector<uint8_t> synced_;
  std::vector<uint8_t> current_;
  std::vector<Op> unsynced_;
  uint64_t steps_ = 0;
  uint64_t crash_at_ = UINT64_MAX;
  uint64_t fail_at_ = UINT64_MAX;
  bool crashed_ = false;
  uint64_t capacity_;
};

}  // namespace lode_test
