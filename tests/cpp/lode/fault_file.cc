/*
 * Simulates a disk in memory behind the engine's file interface, holding the current bytes and the
 * bytes as of the last sync. A write or resize changes the current image and is logged in order; a
 * sync copies current over synced and empties the log. These three first take a step from one
 * counter that decides whether they fail, while reads bypass it and still work after a crash. A
 * crash image is the current bytes, the synced bytes, or the synced bytes with a seeded choice of
 * logged operations replayed.
 */
#include "fault_file.h"

#include <cerrno>
#include <cstring>
#include <random>

namespace lode_test {

namespace {

void apply_write(std::vector<uint8_t>& image, uint64_t offset, const uint8_t* data, size_t n) {
  // A write past the end fills the gap with zeros: 2 bytes at offset 6 of a 4-byte image give 8
  // bytes, with bytes 4 and 5 zero.
  if (image.size() < offset + n) image.resize(offset + n, 0);
  std::memcpy(image.data() + offset, data, n);
}

}  // namespace

class FaultFile final : public lode::File {
 public:
  explicit FaultFile(FaultDisk* disk) : disk_(disk) {}

  lode::Result<size_t> read(uint64_t offset, std::span<uint8_t> out) override {
    std::lock_guard lock(disk_->mu_);
    const auto& img = disk_->current_;
    if (offset >= img.size()) return 0;
    size_t n = std::min<uint64_t>(out.size(), img.size() - offset);
    std::memcpy(out.data(), img.data() + offset, n);
    return n;
  }

  lode::Result<void> write(uint64_t offset, lode::Bytes data) override {
    std::lock_guard lock(disk_->mu_);
    if (!disk_->step()) return lode::fail(lode::Error::io(EIO));
    // The step is already counted here, so a write refused for lack of space uses up an index but
    // leaves image and log untouched.
    if (offset + data.size() > disk_->capacity_) return lode::fail(lode::Error::io(ENOSPC));
    apply_write(disk_->current_, offset, data.data(), data.size());
    disk_->unsynced_.push_back(FaultDisk::Op{false, offset, {data.begin(), data.end()}});
    return {};
  }

  lode::Result<void> sync() override {
    std::lock_guard lock(disk_->mu_);
    if (!disk_->step()) return lode::fail(lode::Error::io(EIO));
    disk_->synced_ = disk_->current_;
    disk_->unsynced_.clear();
    return {};
  }

  lode::Result<uint64_t> size() override {
    std::lock_guard lock(disk_->mu_);
    return disk_->current_.size();
  }

  lode::Result<void> set_length(uint64_t length) override {
    std::lock_guard lock(disk_->mu_);
    if (!disk_->step()) return lode::fail(lode::Error::io(EIO));
    if (length > disk_->capacity_) return lode::fail(lode::Error::io(ENOSPC));
    disk_->current_.resize(length, 0);
    disk_->unsynced_.push_back(FaultDisk::Op{true, length, {}});
    return {};
  }

 private:
  FaultDisk* disk_;
};

// Callers hold mu_, which is not recursive, so this must not lock it again.
bool FaultDisk::step() {
  uint64_t s = steps_++;
  if (s >= crash_at_) crashed_ = true;
  return !crashed_ && s != fail_at_;
}

bool FaultDisk::crashed() const {
  std::lock_guard lock(mu_);
  return crashed_;
}

uint64_t FaultDisk::steps() const {
  std::lock_guard lock(mu_);
  return steps_;
}

std::vector<uint8_t> FaultDisk::contents() const {
  std::lock_guard lock(mu_);
  return current_;
}

std::vector<uint8_t> FaultDisk::crash_image(CrashMode mode, uint64_t seed) const {
  std::lock_guard lock(mu_);
  if (mode == CrashMode::kKeepAll) return current_;
  std::vector<uint8_t> img = synced_;
  if (mode == CrashMode::kLoseUnsynced) return img;
  std::mt19937_64 rng(seed);
  for (const Op& op : unsynced_) {
    int fate = static_cast<int>(rng() % 3);  // 0: lost, 1: whole, 2: torn
    if (fate == 0) continue;
    if (op.resize) {
      img.resize(op.offset, 0);
      continue;
    }
    if (fate == 1) {
      apply_write(img, op.offset, op.data.data(), op.data.size());
      continue;
    }
    // Sectors are counted from the start of the write, not of the file: 1200 bytes split into 512,
    // 512 and 176, each kept or dropped by its own draw.
    for (size_t s = 0; s < op.data.size(); s += 512) {
      if (rng() % 2) {
        size_t n = std::min<size_t>(512, op.data.size() - s);
        apply_write(img, op.offset + s, op.data.data() + s, n);
      }
    }
  }
  return img;
}

std::unique_ptr<lode::File> FaultDisk::open_file() {
  return std::make_unique<FaultFile>(this);
}

}  // namespace lode_test
