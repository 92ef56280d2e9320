// Crash and failure injection at every I/O step of scripted workloads: whatever the
// disk kept, the file reopens at the state after some commit no older than the last
// durable commit that returned, and every tree verifies. The same holds when the
// recovery of such a file crashes in turn. The checks look only at the stored state,
// never at page layout.
//
// By default each workload checks a spread subset of its crash points, so that the
// suite stays quick (and quicker still under the sanitizers); TAVO_CRASH_FULL=1
// (./run crash) checks every one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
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
// not return; index 0 is the state the run started from.
struct History {
  std::vector<State> states{State{}};
  size_t last_durable = 0;  // index of the last durable commit that returned
};

// One write transaction, mirrored in the state it should leave.
class Tx {
 public:
  Tx(lode::WriteTransaction& w, State& next) : w_(w), next_(next) {}
  void put(const std::string& table, const std::string& key, const std::string& value) {
    must(must(w_.open_table({table, lode::ValueType::kBytes}))
             ->insert(as_bytes(key), as_bytes(value)));
    next_[table][key] = value;
  }
  void del(const std::string& table, const std::string& key) {
    must(must(w_.open_table({table, lode::ValueType::kBytes}))->remove(as_bytes(key)));
    next_[table].erase(key);
  }
  void create(const std::string& table) {
    must(w_.open_table({table, lode::ValueType::kBytes}));
    next_[table];
  }
  const State& state() const { return next_; }

 private:
  lode::WriteTransaction& w_;
  State& next_;
};

// Runs transactions until the disk fails, recording each state before its commit.
class Runner {
 public:
  Runner(std::shared_ptr<Database> db, History& h) : db_(std::move(db)), h_(h) {}
  bool commit(bool durable, const std::function<void(Tx&)>& body) {
    if (stopped_) return false;
    auto w = db_->begin_write();
    if (!w) return stop();
    State next = h_.states.back();
    Tx tx(*w, next);
    body(tx);
    h_.states.push_back(std::move(next));
    if (!w->commit(durable ? Durability::kImmediate : Durability::kNone)) return stop();
    if (durable) h_.last_durable = h_.states.size() - 1;
    return true;
  }
  const State& state() const { return h_.states.back(); }

 private:
  bool stop() {
    stopped_ = true;
    return false;
  }
  std::shared_ptr<Database> db_;
  History& h_;
  bool stopped_ = false;
};

std::string value_of(std::mt19937_64& rng, size_t len, int t) {
  std::string v(len, static_cast<char>('a' + rng() % 26));
  return v + std::to_string(t);
}

// Small and large values, deletes, a table created midway, one large transaction.
void mixed(Runner& r) {
  std::mt19937_64 rng(42);
  for (int t = 0; t < 90; ++t) {
    r.commit(t % 4 == 3, [&](Tx& tx) {
      int ops = t == 20 || t == 70 ? 150 : 1 + static_cast<int>(rng() % 12);
      for (int i = 0; i < ops; ++i) {
        std::string key = "block-" + std::to_string(rng() % 120);
        if (rng() % 5 == 0) {
          tx.del(kObjects.name, key);
          continue;
        }
        size_t len = rng() % 10 == 0 ? 1500 + rng() % 3000 : 10 + rng() % 200;
        tx.put(kObjects.name, key, value_of(rng, len, t));
      }
      if (t == 10) tx.create("extra");
    });
  }
}

// Values of many pages, replaced and deleted, so that allocations of every order
// are made and freed.
void large_values(Runner& r) {
  std::mt19937_64 rng(7);
  for (int t = 0; t < 80; ++t) {
    r.commit(t % 3 == 2, [&](Tx& tx) {
      for (int i = 0; i < 1 + static_cast<int>(rng() % 3); ++i) {
        std::string key = "large-" + std::to_string(rng() % 12);
        if (rng() % 4 == 0) {
          tx.del(kObjects.name, key);
        } else {
          tx.put(kObjects.name, key, value_of(rng, 600 + rng() % 12000, t));
        }
      }
    });
  }
}

// Sixty tables filled a few at a time, so the table of tables grows and changes.
void many_tables(Runner& r) {
  std::mt19937_64 rng(11);
  for (int t = 0; t < 80; ++t) {
    r.commit(t % 3 == 1, [&](Tx& tx) {
      for (int i = 0; i < 5; ++i) {
        std::string table = "table-" + std::to_string(rng() % 60);
        tx.create(table);
        for (int k = 0; k < 1 + static_cast<int>(rng() % 6); ++k) {
          std::string key = "k" + std::to_string(rng() % 20);
          if (rng() % 6 == 0) {
            tx.del(table, key);
          } else {
            tx.put(table, key, value_of(rng, 20 + rng() % 300, t));
          }
        }
      }
    });
  }
}

// Fill, delete most, refill with other keys: deletes free whole pages and later
// commits take them again.
void free_and_reuse(Runner& r) {
  std::mt19937_64 rng(3);
  for (int round = 0; round < 10; ++round) {
    r.commit(true, [&](Tx& tx) {
      for (int i = 0; i < 150; ++i) {
        tx.put(kObjects.name, "r" + std::to_string(round) + "-" + std::to_string(i),
               value_of(rng, 100 + rng() % 150, round));
      }
    });
    for (int part = 0; part < 3; ++part) {
      r.commit(part == 2, [&](Tx& tx) {
        std::vector<std::string> keys;
        for (const auto& [k, v] : r.state().at(kObjects.name)) keys.push_back(k);
        for (const auto& k : keys) {
          if (rng() % 4 != 0) tx.del(kObjects.name, k);
        }
      });
    }
  }
}

// A file of many small regions, grown one commit at a time.
void region_growth(Runner& r) {
  std::mt19937_64 rng(5);
  for (int t = 0; t < 80; ++t) {
    r.commit(t % 2 == 1, [&](Tx& tx) {
      for (int i = 0; i < 12; ++i) {
        tx.put(kObjects.name, "g" + std::to_string(t) + "-" + std::to_string(i),
               value_of(rng, 200 + rng() % 800, t));
      }
      if (t % 5 == 4) tx.del(kObjects.name, "g" + std::to_string(t - 4) + "-0");
    });
  }
}

// Runs of small durable commits fill the journal again and again; the
// checkpoints that empty it go into the trees in pieces, each durable on its own.
void journal_checkpoints(Runner& r) {
  std::mt19937_64 rng(13);
  r.commit(true, [&](Tx& tx) {
    for (int i = 0; i < 120; ++i) {
      tx.put(kObjects.name, "j" + std::to_string(i), value_of(rng, 100 + rng() % 200, 0));
    }
  });
  for (int t = 1; t < 60; ++t) {
    r.commit(true, [&](Tx& tx) {
      for (int i = 0; i < 4; ++i) {
        std::string key = "j" + std::to_string(rng() % 160);
        if (rng() % 5 == 0) {
          tx.del(kObjects.name, key);
        } else {
          tx.put(kObjects.name, key, value_of(rng, 100 + rng() % 200, t));
        }
      }
    });
  }
}

struct Workload {
  const char* name;
  void (*run)(Runner&);
  uint64_t region_size;
};

const Workload kWorkloads[] = {
    {"Mixed", mixed, 32 << 10},
    {"LargeValues", large_values, 32 << 10},
    {"ManyTables", many_tables, 32 << 10},
    {"FreeAndReuse", free_and_reuse, 32 << 10},
    {"RegionGrowth", region_growth, 8 << 10},
    {"JournalCheckpoints", journal_checkpoints, 32 << 10},
};

struct Case {
  const Workload* workload;
  bool write_early;  // non-durable commits write their pages at once
};

lode::Options options_of(const Case& c) {
  lode::Options o;
  o.page_size = 512;
  o.region_size = c.workload->region_size;
  if (c.write_early) o.unwritten_limit = 1;
  return o;
}

// Opens, runs the workload until the disk fails, then drops the database, which
// closes it.
void run_case(FaultDisk& disk, const Case& c, History& h) {
  auto opened = Database::open(disk.open_file(), options_of(c));
  if (!opened) return;
  Runner runner(std::move(*opened), h);
  c.workload->run(runner);
}

// Which crash points this run checks: every one under TAVO_CRASH_FULL=1, else one
// in `stride`, starting at a different place for each case.
struct Sampling {
  uint64_t stride;
  uint64_t offset;
  bool take(uint64_t step) const { return step % stride == offset % stride; }
};

Sampling sampling(size_t case_index, uint64_t default_stride) {
  const char* full = std::getenv("TAVO_CRASH_FULL");
  if (full && std::string(full) == "1") return {1, 0};
  return {kSanitized ? default_stride * 4 : default_stride, case_index};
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

// What happens after a crash: open (which repairs), one durable commit, close.
// Until the open returns, the image may still recover to any state `h` allows;
// once it has, to the state it opened at, and once the commit has returned, to the
// state after it.
void recover_and_commit(FaultDisk& disk, const lode::Options& options, History& h) {
  auto opened = Database::open(disk.open_file(), options);
  if (!opened) return;
  auto state = read_state(**opened);
  if (!state) return;
  h.states.push_back(*state);
  h.last_durable = h.states.size() - 1;
  Runner runner(std::move(*opened), h);
  runner.commit(true, [](Tx& tx) {
    for (int i = 0; i < 40; ++i) tx.put("repaired", "r" + std::to_string(i), std::string(200, 'r'));
  });
}

struct Counts {
  uint64_t points = 0;         // crash points of the workload
  uint64_t repair_points = 0;  // crash points inside the recovery of a crash image
  uint64_t images = 0;         // crash images opened and checked
};

// Crashes the recovery of `image` at each of its I/O steps; returns the failure
// message of the first image that does not recover, empty when all do.
std::string crash_the_repair(const std::vector<uint8_t>& image, const lode::Options& options,
                             const History& h, Counts& n) {
  History allowed;
  allowed.states.assign(h.states.begin() + static_cast<ptrdiff_t>(h.last_durable), h.states.end());
  uint64_t total;
  {
    FaultDisk disk(image);
    History scratch = allowed;
    recover_and_commit(disk, options, scratch);
    total = disk.steps();
  }
  for (uint64_t step = 0; step < total; ++step) {
    FaultDisk disk(image);
    disk.crash_at(step);
    History nested = allowed;
    recover_and_commit(disk, options, nested);
    ++n.repair_points;
    for (auto mode : {CrashMode::kLoseUnsynced, CrashMode::kKeepSome, CrashMode::kKeepAll}) {
      std::string problem = check_image(disk.crash_image(mode, step), options, nested);
      ++n.images;
      if (!problem.empty()) {
        return "repair crashed at step " + std::to_string(step) + " of " + std::to_string(total) +
               ", mode " + std::to_string(static_cast<int>(mode)) + ": " + problem;
      }
    }
  }
  return "";
}

const std::vector<Case>& all_cases() {
  static const std::vector<Case> cases = [] {
    std::vector<Case> out;
    for (const Workload& w : kWorkloads) {
      for (bool early : {false, true}) out.push_back({&w, early});
    }
    return out;
  }();
  return cases;
}

class CrashTest : public ::testing::TestWithParam<size_t> {
 protected:
  const Case& the_case() const { return all_cases()[GetParam()]; }
  uint64_t total_steps() const {
    FaultDisk disk;
    History h;
    run_case(disk, the_case(), h);
    return disk.steps();
  }
};

TEST_P(CrashTest, CrashAtEveryIoStep) {
  const Case& c = the_case();
  lode::Options options = options_of(c);
  uint64_t total = total_steps();
  Sampling s = sampling(GetParam(), 20);
  Counts n;
  for (uint64_t step = 0; step < total; ++step) {
    if (!s.take(step)) continue;
    FaultDisk disk;
    disk.crash_at(step);
    History h;
    run_case(disk, c, h);
    ++n.points;
    for (auto mode : {CrashMode::kLoseUnsynced, CrashMode::kKeepSome, CrashMode::kKeepAll}) {
      for (uint64_t seed = 0; seed < (mode == CrashMode::kKeepSome && !kSanitized ? 3u : 1u);
           ++seed) {
        auto image = disk.crash_image(mode, step * 7 + seed);
        std::string problem = check_image(image, options, h);
        ASSERT_EQ(problem, "") << "crash at step " << step << " of " << total << ", mode "
                               << static_cast<int>(mode) << ", seed " << seed;
        ++n.images;
        // The recovery of some images crashes too, at each of its own steps.
        if (mode == CrashMode::kKeepSome && seed == 0 && (step / s.stride) % 4 == 0) {
          std::string repair = crash_the_repair(image, options, h, n);
          ASSERT_EQ(repair, "") << "crash at step " << step << " of " << total;
        }
      }
    }
  }
  std::cout << "[ crash points ] " << n.points << " of " << total << " I/O steps, "
            << n.repair_points << " in recovery, " << n.images << " crash images\n";
}

// A single failed write or sync: the commit reports it, and the file reopens fine.
TEST_P(CrashTest, FailedOperationAtEveryIoStep) {
  const Case& c = the_case();
  lode::Options options = options_of(c);
  uint64_t total = total_steps();
  Sampling s = sampling(GetParam(), 20);
  for (uint64_t step = 0; step < total; ++step) {
    if (!s.take(step)) continue;
    FaultDisk disk;
    disk.fail_at(step);
    History h;
    run_case(disk, c, h);
    for (auto mode : {CrashMode::kLoseUnsynced, CrashMode::kKeepAll}) {
      std::string problem = check_image(disk.crash_image(mode, step), options, h);
      ASSERT_EQ(problem, "") << "failure at step " << step << ", mode " << static_cast<int>(mode);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Workloads, CrashTest, ::testing::Range(size_t{0}, all_cases().size()),
                         [](const auto& p) {
                           const Case& c = all_cases()[p.param];
                           return std::string(c.workload->name) +
                                  (c.write_early ? "_Early" : "_AtDurableCommit");
                         });

}  // namespace
}  // namespace lode_test
