// A child process commits in a loop and is killed with SIGKILL at random moments;
// every commit it reported durable must be there when the parent reopens the file.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "test_util.h"

namespace lode_test {
namespace {

using lode::as_bytes;
using lode::Database;

const lode::TableDefinition kMeta{"meta", lode::ValueType::kBytes};

std::string key_of(uint64_t n) {
  return "commit-" + std::to_string(n);
}

// The number of the last commit in the file, 0 when none.
uint64_t last_commit(Database& db) {
  auto t = must(db.begin_read()).open_table(kMeta);
  if (!t) return 0;
  auto v = must(t->get(as_bytes("n")));
  return v ? std::stoull(v->str()) : 0;
}

[[noreturn]] void child(const std::string& path, int report_fd) {
  auto opened = Database::open(path);
  if (!opened) _exit(2);
  auto db = std::move(*opened);
  uint64_t n = last_commit(*db);
  std::mt19937_64 rng(n);
  for (;;) {
    ++n;
    auto w = db->begin_write();
    if (!w) _exit(3);
    auto* objects = must(w->open_table(kObjects));
    must(objects->insert(as_bytes(key_of(n)), as_bytes(std::string(20 + rng() % 2000, 'v'))));
    must(must(w->open_table(kMeta))->insert(as_bytes("n"), as_bytes(std::to_string(n))));
    bool durable = n % 3 == 0;
    if (!w->commit(durable ? lode::Durability::kImmediate : lode::Durability::kNone)) _exit(4);
    if (durable && write(report_fd, &n, sizeof n) != sizeof n) _exit(5);
  }
}

TEST(KillTest, DurableCommitsSurviveSigkill) {
  TempDir dir;
  std::string path = dir.file("killed.lode");
  uint64_t seed = std::random_device{}();
  SCOPED_TRACE("kill timing seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  int rounds = 0;
  uint64_t max_reported = 0;
  while (rounds < 3 || (std::chrono::steady_clock::now() < deadline && rounds < 25)) {
    ++rounds;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      child(path, fds[1]);
    }
    close(fds[1]);
    usleep(static_cast<useconds_t>(5000 + rng() % 80000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
    uint64_t n;
    while (read(fds[0], &n, sizeof n) == sizeof n) max_reported = std::max(max_reported, n);
    close(fds[0]);

    auto db = must(Database::open(path));
    uint64_t last = last_commit(*db);
    ASSERT_GE(last, max_reported) << "round " << rounds;
    if (last == 0) continue;  // killed before its first commit
    // Exactly the commits up to the last one are there: none lost, none partial.
    auto objects = must(must(db->begin_read()).open_table(kObjects));
    EXPECT_EQ(must(objects.len()), last);
    for (uint64_t i = 1; i <= last; ++i) {
      ASSERT_TRUE(must(objects.get(as_bytes(key_of(i))))) << "commit " << i << " of " << last;
    }
    must(db->verify());
  }
  EXPECT_GT(max_reported, 0u);
}

}  // namespace
}  // namespace lode_test
