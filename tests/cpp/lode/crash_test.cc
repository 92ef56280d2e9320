// Crash and failure injection at every I/O step of a scripted workload: whatever
// the disk kept, the file reopens at the state after some commit no older than the
// last durable commit that returned, and every tree verifies.
#include <gtest/gtest.h>

#include <random>

#include "fault_file.h"
#include "lode/database.h"
#include "test_util.h"

namespace lode_test {
namespace {

using lode::as_bytes;
using lode::Database;
using lode::Durability;

// The states of the workload's commits, in order, including one whose commit did
// not return; index 0 is the new empty file.
struct History {
  std::vector<State> states{State{}};
  size_t last_durable = 0;  // index of the last durable commit that returned
};

lode::Options workload_options(bool write_early) {
  lode::Options o;
  o.page_size = 512;
  o.region_size = 32 << 10;                // 64 pages per region: the workload spans several
  if (write_early) o.unwritten_limit = 1;  // non-durable commits write their pages at once
  return o;
}

// Commits until the disk fails; the last step drops the database, which closes it.
void run_workload(FaultDisk& disk, const lode::Options& options, History& h) {
  auto opened = Database::open(disk.open_file(), options);
  if (!opened) return;
  std::shared_ptr<Database> db = std::move(*opened);
  std::mt19937_64 rng(42);
  for (int t = 0; t < 38; ++t) {
    State next = h.states.back();
    auto w = db->begin_write();
    if (!w) return;
    auto* objects = must(w->open_table(kObjects));
    auto* heads = must(w->open_table(kHeads));
    auto& objs = next[kObjects.name];
    next[kHeads.name];
    int ops = t == 20 ? 150 : 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < ops; ++i) {
      std::string key = "block-" + std::to_string(rng() % 120);
      if (rng() % 5 == 0) {
        objs.erase(key);
        must(objects->remove(as_bytes(key)));
        continue;
      }
      size_t len = rng() % 10 == 0 ? 1500 + rng() % 3000 : 10 + rng() % 200;
      std::string value(len, static_cast<char>('a' + rng() % 26));
      value += std::to_string(t);
      objs[key] = value;
      must(objects->insert(as_bytes(key), as_bytes(value)));
    }
    std::string head = "head-" + std::to_string(t);
    must(heads->insert(as_bytes(head)));
    next[kHeads.name].emplace(head, "");
    if (t > 0) {
      std::string old = "head-" + std::to_string(t - 1);
      must(heads->remove(as_bytes(old)));
      next[kHeads.name].erase(old);
    }
    if (t == 10) {
      must(w->open_table({"extra", lode::ValueType::kBytes}));
      next["extra"];
    }
    bool durable = t % 4 == 3;
    h.states.push_back(next);
    if (!w->commit(durable ? Durability::kImmediate : Durability::kNone)) return;
    if (durable) h.last_durable = h.states.size() - 1;
  }
  db.reset();
}

// Opens a crash image and checks it; returns a failure message, empty when fine.
std::string check_image(std::vector<uint8_t> image, const lode::Options& options,
                        const History& h) {
  FaultDisk disk(std::move(image));
  auto db = Database::open(disk.open_file(), options);
  if (!db) return "open failed: " + db.error().message();
  auto state = read_state(**db);
  if (!state) return "read failed: " + state.error().message();
  bool matched = false;
  for (size_t i = h.last_durable; i < h.states.size() && !matched; ++i)
    matched = h.states[i] == *state;
  if (!matched) {
    return "state matches no commit in [" + std::to_string(h.last_durable) + ", " +
           std::to_string(h.states.size() - 1) + "]";
  }
  if (auto v = (*db)->verify(); !v) return "verify failed: " + v.error().message();
  // The recovered file keeps working: write, close, reopen.
  {
    auto w = (*db)->begin_write();
    if (!w) return "begin_write failed";
    auto* t = must(w->open_table({"after", lode::ValueType::kBytes}));
    for (int i = 0; i < 30; ++i)
      must(t->insert(as_bytes("k" + std::to_string(i)), as_bytes(std::string(300, 'z'))));
    if (!w->commit()) return "commit after recovery failed";
  }
  db->reset();
  auto again = Database::open(disk.open_file(), options);
  if (!again) return "reopen failed: " + again.error().message();
  State want = *state;
  for (int i = 0; i < 30; ++i) want["after"]["k" + std::to_string(i)] = std::string(300, 'z');
  if (must(read_state(**again)) != want) return "state changed after recovery and a new commit";
  if (auto v = (*again)->verify(); !v) return "verify after reopen failed: " + v.error().message();
  return "";
}

class CrashTest : public ::testing::TestWithParam<bool> {};

TEST_P(CrashTest, CrashAtEveryIoStep) {
  lode::Options options = workload_options(GetParam());
  uint64_t total;
  {
    FaultDisk disk;
    History h;
    run_workload(disk, options, h);
    total = disk.steps();
    ASSERT_EQ(h.states.size(), 39u);
  }
  int tried = 0;
  for (uint64_t step = 0; step < total; ++step) {
    FaultDisk disk;
    disk.crash_at(step);
    History h;
    run_workload(disk, options, h);
    for (auto mode : {CrashMode::kLoseUnsynced, CrashMode::kKeepSome, CrashMode::kKeepAll}) {
      for (uint64_t seed = 0; seed < (mode == CrashMode::kKeepSome && !kSanitized ? 3u : 1u);
           ++seed) {
        std::string problem = check_image(disk.crash_image(mode, step * 7 + seed), options, h);
        ASSERT_EQ(problem, "") << "crash at step " << step << " of " << total << ", mode "
                               << static_cast<int>(mode) << ", seed " << seed;
        ++tried;
      }
    }
  }
  std::cout << "[ crash points ] " << total << " I/O steps, " << tried << " crash images checked\n";
}

// A single failed write or sync: the commit reports it, and the file reopens fine.
TEST_P(CrashTest, FailedOperationAtEveryIoStep) {
  lode::Options options = workload_options(GetParam());
  uint64_t total;
  {
    FaultDisk disk;
    History h;
    run_workload(disk, options, h);
    total = disk.steps();
  }
  for (uint64_t step = 0; step < total; ++step) {
    FaultDisk disk;
    disk.fail_at(step);
    History h;
    run_workload(disk, options, h);
    for (auto mode : {CrashMode::kLoseUnsynced, CrashMode::kKeepAll}) {
      std::string problem = check_image(disk.crash_image(mode, step), options, h);
      ASSERT_EQ(problem, "") << "failure at step " << step << ", mode " << static_cast<int>(mode);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(WritePagesAtCommit, CrashTest, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Early" : "AtDurableCommit"; });

}  // namespace
}  // namespace lode_test
