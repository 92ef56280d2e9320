// What the PostgreSQL-backed stores add to the store contract: the URL and its
// secrets, several repositories in one database, batches past the staging
// limit, the read cache's bound, and connections the server dropped.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <thread>

#include "tavo/base/cbor.h"
#include "tavo/base/strings.h"
#include "tavo/store/pg_open.h"
#include "testing/pg_server.h"

namespace tavo {
namespace {

std::pair<Cid, Bytes> block(int n, size_t padding = 0) {
  Bytes b = encode_value(Value(ValueMap{{"n", Value::integer(n)},
                                        {"pad", Value(std::string(padding, 'x'))}}))
                .value();
  return {Cid::mint(b), b};
}

TEST(PgUrlTest, SplitsTheRepositoryOffAndKeepsTheRest) {
  struct Case {
    const char* url;
    const char* conninfo;
    const char* repo;
    std::vector<std::string> secrets;
  };
  const Case cases[] = {
      {"postgresql://u@h/db?repo=mem", "postgresql://u@h/db", "mem", {}},
      {"postgres://h/db?sslmode=require&repo=a%20b&connect_timeout=3",
       "postgres://h/db?sslmode=require&connect_timeout=3",
       "a b",
       {}},
      {"postgresql://u:s%40cret@h:5433/db?repo=x",
       "postgresql://u:s%40cret@h:5433/db",
       "x",
       {"s%40cret", "s@cret"}},
      {"postgresql:///db?host=/run/pg&password=pw&repo=it's",
       "postgresql:///db?host=/run/pg&password=pw",
       "it's",
       {"pw"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<PgTarget> t = parse_pg_url(c.url);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(t->conninfo, c.conninfo);
    EXPECT_EQ(t->repo, c.repo);
    EXPECT_EQ(t->secrets, c.secrets);
  }
  EXPECT_TRUE(is_pg_url("postgresql://h/db"));
  EXPECT_TRUE(is_pg_url("postgres://h/db"));
  EXPECT_FALSE(is_pg_url("repo/postgresql://x"));
  EXPECT_FALSE(is_pg_url("memories.lode"));
}

TEST(PgUrlTest, RejectsAUrlWithoutARepositoryWithoutRepeatingIt) {
  for (const char* url : {"postgresql://u:hunter2@h/db", "postgresql://u:hunter2@h/db?repo=",
                          "postgresql://u:hunter2@h/db?repo=%zz"}) {
    SCOPED_TRACE(url);
    Result<PgTarget> t = parse_pg_url(url);
    ASSERT_FALSE(t.has_value());
    EXPECT_TRUE(t.error().message().starts_with("store: io: postgres: ")) << t.error().message();
    EXPECT_EQ(t.error().message().find("hunter2"), std::string::npos);
  }
}

TEST(PgUrlTest, RedactsEverySecretLongestFirst) {
  EXPECT_EQ(redact("pw s%40cret s@cret", {"s@cret", "s%40cret", "pw"}), "*** *** ***");
  EXPECT_EQ(redact("no secret here", {}), "no secret here");
  EXPECT_EQ(redact("aaaa", {"aa"}), "******");
}

// A server that is not there fails the open with libpq's message, and never
// with the password.
TEST(PgConnectTest, ConnectionFailureCarriesTheMessageWithoutThePassword) {
  char dir[] = "/tmp/tavo_pg_none.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string url = cat("postgresql://tavo:hunter2@/postgres?host=", dir, "&repo=x");
  Result<PgStores> s = open_pg_stores(url);
  ::rmdir(dir);
  ASSERT_FALSE(s.has_value());
  const std::string message = s.error().message();
  EXPECT_TRUE(message.starts_with("store: io: postgres: connection to server on socket"))
      << message;
  EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
}

class PgStoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::optional<std::string> skip = testing::pg_skip_reason()) GTEST_SKIP() << *skip;
  }

  static PgStores open(const std::string& repo) {
    Result<PgStores> s = open_pg_stores(testing::pg_url(repo));
    if (!s) throw std::runtime_error(s.error().message());
    return std::move(*s);
  }
  // Runs SQL on a connection of its own; its first value, if any.
  static std::string sql(const std::string& text) {
    std::string url = testing::pg_server_url();
    PGconn* conn = PQconnectdb(url.c_str());
    EXPECT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
    PGresult* r = PQexec(conn, text.c_str());
    EXPECT_TRUE(PQresultStatus(r) == PGRES_TUPLES_OK || PQresultStatus(r) == PGRES_COMMAND_OK)
        << PQresultErrorMessage(r);
    std::string out = PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    PQfinish(conn);
    return out;
  }
};

// Repositories share the tables, each row under its repository's name; a name
// is only ever data, whatever it looks like.
TEST_F(PgStoresTest, RepositoriesInOneDatabaseAreApart) {
  const std::string prefix = testing::pg_repo_name();
  const std::string names[] = {prefix + ".a", prefix + "'); DROP TABLE tavo_objects; --",
                               prefix + " ü\"\\"};
  auto [cid, bytes] = block(1);
  for (size_t i = 0; i < std::size(names); ++i) {
    PgStores s = open(names[i]);
    EXPECT_FALSE(s.blocks->has(cid).value()) << names[i];
    EXPECT_TRUE(s.op_heads->heads().value().empty()) << names[i];
    Cid head = block(100 + static_cast<int>(i)).first;
    ASSERT_TRUE(s.blocks->put(cid, bytes).has_value());
    ASSERT_TRUE(s.op_heads->update(head, {}).has_value());
  }
  ASSERT_TRUE(open(names[0]).blocks->delete_block(cid).has_value());
  for (size_t i = 0; i < std::size(names); ++i) {
    PgStores s = open(names[i]);
    EXPECT_EQ(s.op_heads->heads().value(),
              std::vector<Cid>{block(100 + static_cast<int>(i)).first});
    EXPECT_EQ(s.blocks->has(cid).value(), i != 0) << names[i];
  }
  EXPECT_EQ(
      sql(cat("SELECT count(DISTINCT repo) FROM tavo_op_heads WHERE repo LIKE '", prefix, "%'")),
      "3");
}

// More than the staging limit: earlier batches go ahead of the head update,
// the rest with it; another handle finds every block.
TEST_F(PgStoresTest, BatchesPastTheStagingLimit) {
  const std::string repo = testing::pg_repo_name();
  PgStores s = open(repo);
  std::vector<std::pair<Cid, Bytes>> blocks;
  const size_t per_block = 256 << 10;
  const int n = static_cast<int>(2 * PgDatabase::kStageLimit / per_block + 3);
  for (int i = 0; i < n; ++i) blocks.push_back(block(i, per_block));
  for (const auto& [cid, bytes] : blocks) ASSERT_TRUE(s.blocks->put(cid, bytes).has_value());
  EXPECT_GT(std::stoll(sql("SELECT count(*) FROM tavo_objects WHERE repo = '" + repo + "'")), 0)
      << "the first batches are stored before the update";
  ASSERT_TRUE(s.op_heads->update(blocks[0].first, {}).has_value());
  EXPECT_EQ(sql("SELECT count(*) FROM tavo_objects WHERE repo = '" + repo + "'"), cat(n));
  PgStores other = open(repo);
  for (const auto& [cid, bytes] : blocks) EXPECT_EQ(*other.blocks->get(cid).value(), bytes);
  EXPECT_LE(other.database->cached_bytes(), PgDatabase::kCacheCapacity);
}

// Writers that race from the same head each replace it with their own: both
// land, and the next reader sees two heads.
TEST_F(PgStoresTest, RacingWritersFromOneHeadLeaveTwoHeads) {
  const std::string repo = testing::pg_repo_name();
  Cid base = block(1).first;
  ASSERT_TRUE(open(repo).op_heads->update(base, {}).has_value());
  std::vector<Cid> mine = {block(2).first, block(3).first};
  std::vector<std::thread> writers;
  for (const Cid& head : mine) {
    writers.emplace_back([&, head] {
      PgStores s = open(repo);
      EXPECT_TRUE(s.op_heads->update(head, std::vector<Cid>{base}).has_value());
    });
  }
  for (auto& t : writers) t.join();
  std::sort(mine.begin(), mine.end());
  EXPECT_EQ(open(repo).op_heads->heads().value(), mine);
}

// The server drops every connection (as a restart does) just before the next
// call: that call connects again, a read and a head update alike (the update
// finds out whether it landed before running again).
TEST_F(PgStoresTest, CallsAfterTheServerDroppedTheConnectionReconnect) {
  PgStores s = open(testing::pg_repo_name());
  auto [cid, bytes] = block(1);
  ASSERT_TRUE(s.blocks->put(cid, bytes).has_value());
  ASSERT_TRUE(s.op_heads->update(cid, {}).has_value());
  for (int round = 0; round < 2; ++round) {
    EXPECT_NE(sql("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                  "WHERE application_name = 'zudeda' AND pid <> pg_backend_pid()"),
              "0");
    if (round == 0) {
      EXPECT_EQ(s.op_heads->heads().value(), std::vector<Cid>{cid});
    } else {
      auto [next, next_bytes] = block(2);
      ASSERT_TRUE(s.blocks->put(next, next_bytes).has_value());
      auto updated = s.op_heads->update(next, std::vector<Cid>{cid});
      ASSERT_TRUE(updated.has_value()) << updated.error().message();
      EXPECT_EQ(s.op_heads->heads().value(), std::vector<Cid>{next});
    }
  }
}

// Without the privileges the tables need, every call fails with the server's
// message; nothing is retried into success.
TEST_F(PgStoresTest, PermissionErrorsCarryTheServersMessage) {
  const std::string repo = testing::pg_repo_name();
  ASSERT_TRUE(open(repo).op_heads->update(block(1).first, {}).has_value());
  sql("DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'tavo_nobody') THEN "
      "CREATE ROLE tavo_nobody LOGIN; END IF; END $$");
  std::string url = testing::pg_url(repo);
  url.replace(url.find("tavo@"), 5, "tavo_nobody@");
  Result<PgStores> s = open_pg_stores(url);
  ASSERT_TRUE(s.has_value()) << "the tables exist: opening them needs no right to create";
  auto heads = s->op_heads->heads();
  ASSERT_FALSE(heads.has_value());
  EXPECT_EQ(heads.error().message(),
            "store: io: postgres: permission denied for table tavo_op_heads");
}

}  // namespace
}  // namespace tavo
