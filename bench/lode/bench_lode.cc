// lode against SQLite (C API, WAL) on the same machine in the same run. Each line
// gives both rates and their ratio; see README.md.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "lode/database.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The benchmarks share this one definition without clashing, because each opens a database file of
// its own.
const lode::TableDefinition kTable{"bench", lode::ValueType::kBytes};

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Ends the process through std::exit, which does not unwind the stack. Destructors of locals such
// as Dir therefore do not run, and the temporary directory stays on disk after a failure.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench_lode: %s failed\n", what);
    std::exit(1);
  }
}

// Unwraps a result or ends the process with its error message, so callers can chain calls on the
// value without testing it.
template <typename T>
T must(lode::Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "bench_lode: %s\n", r.error().message().c_str());
    std::exit(1);
  }
  // The value is a part of r, not r itself, so without std::move it would be copied, and move-only
  // types would not compile.
  return std::move(*r);
}
// Overload for results that carry no value; there is nothing to return once the error test has
// passed.
void must(lode::Result<void> r) {
  if (!r) {
    std::fprintf(stderr, "bench_lode: %s\n", r.error().message().c_str());
    std::exit(1);
  }
}

// 36-byte keys shaped like the block store's CIDs, in a random order.
std::vector<std::string> make_keys(size_t n, uint64_t seed) {
  // The generator is seeded by the caller, so a benchmark gets the same keys in the same order on
  // every run.
  std::mt19937_64 rng(seed);
  std::vector<std::string> keys(n);
  for (auto& k : keys) {
    // Four fixed bytes and four 8-byte draws give 4 + 4 * 8 = 36 bytes. The shared prefix means
    // that two keys first differ at the fifth byte or later.
    k = std::string("\x01\x71\x12\x20", 4);
    for (int i = 0; i < 4; ++i) {
      uint64_t r = rng();
      k.append(reinterpret_cast<const char*>(&r), 8);
    }
  }
  return keys;
}

// Makes values that differ by index: i = 27 fills the string with 'b' and then overwrites the
// start with the bytes of 27. The min keeps the copy inside strings shorter than a size_t.
std::string value_of(size_t len, size_t i) {
  std::string v(len, static_cast<char>('a' + i % 26));
  std::memcpy(v.data(), &i, std::min(len, sizeof i));
  return v;
}

// ---- SQLite side ----

struct Sqlite {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* select = nullptr;

  // The order matters: the journal and sync modes are set before any data is written, and the
  // table has to exist before the two statements that name it can be prepared.
  Sqlite(const std::string& path, bool durable) {
    check(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "sqlite3_open");
    exec("PRAGMA journal_mode=WAL");
    exec(durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
    // WITHOUT ROWID stores the rows in the primary key's own B-tree, so a lookup takes one descent
    // instead of an index search followed by a table search.
    exec("CREATE TABLE IF NOT EXISTS t(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID");
    check(sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO t(k, v) VALUES(?, ?)", -1, &insert,
                             nullptr) == SQLITE_OK,
          "prepare insert");
    check(sqlite3_prepare_v2(db, "SELECT v FROM t WHERE k = ?", -1, &select, nullptr) == SQLITE_OK,
          "prepare select");
  }
  // Statements go first, since sqlite3_close refuses to close a connection that still has
  // unfinalized ones. Finalizing a null statement does nothing.
  ~Sqlite() {
    sqlite3_finalize(insert);
    sqlite3_finalize(select);
    sqlite3_close(db);
  }
  void exec(const char* sql) {
    check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql);
  }
  // Outside a BEGIN each call is a transaction of its own; between BEGIN and COMMIT it joins the
  // open one. The benchmarks use both forms.
  void put(const std::string& k, const std::string& v) {
    // SQLITE_STATIC makes SQLite keep the pointers without copying, so k and v must outlive the
    // step. A temporary passed by the caller does, as it lives to the end of the full call
    // expression.
    sqlite3_bind_blob(insert, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
    sqlite3_bind_blob(insert, 2, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    check(sqlite3_step(insert) == SQLITE_DONE, "sqlite insert");
    sqlite3_reset(insert);
  }
  // Returns the length of the stored value. A missing key gives 0, the same as an empty value, so
  // callers compare the total with the size they wrote.
  size_t get(const std::string& k) {
    sqlite3_bind_blob(select, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
    size_t n = 0;
    if (sqlite3_step(select) == SQLITE_ROW)
      n = static_cast<size_t>(sqlite3_column_bytes(select, 0));
    // The reset ends the implicit read transaction, which makes each lookup a transaction of its
    // own, and readies the statement for the next key.
    sqlite3_reset(select);
    return n;
  }
};

// ---- lode side ----

std::shared_ptr<lode::Database> open_lode(const std::string& path) {
  return must(lode::Database::open(path));
}

// Runs a whole write transaction for one pair, so its cost includes begin, table open and commit.
// The durability level d affects only the commit.
void lode_put_one(lode::Database& db, const std::string& k, const std::string& v,
                  lode::Durability d) {
  auto w = must(db.begin_write());
  must(must(w.open_table(kTable))->insert(lode::as_bytes(k), lode::as_bytes(v)));
  must(w.commit(d));
}

// The last column is lode's rate over SQLite's, so 2.00x means that lode did twice as many
// operations per second.
void report(const char* name, const char* unit, double lode_rate, double sqlite_rate) {
  std::printf("%-44s %14.0f %14.0f %8.2fx  (%s)\n", name, lode_rate, sqlite_rate,
              lode_rate / sqlite_rate, unit);
  // Shows a finished result at once even when stdout is a pipe or a file, where it would otherwise
  // wait in the buffer.
  std::fflush(stdout);
}

// Owns a fresh directory and deletes it with its contents on destruction, so it has to outlive the
// databases opened inside it.
struct Dir {
  fs::path path;
  explicit Dir(const fs::path& parent) {
    // mkdtemp replaces the X characters in place, so the template must be a writable string, and
    // path can be set only after the call.
    std::string tmpl = (parent / "bench-lode-XXXXXX").string();
    check(mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
    path = tmpl;
  }
  ~Dir() { fs::remove_all(path); }
  std::string file(const char* name) const { return (path / name).string(); }
};

// Alternates the two engines in short rounds, since the cost of a sync on a shared
// machine drifts over seconds.
void durable_single_inserts(const Dir& dir, int n) {
  auto keys = make_keys(n, 1);
  auto db = open_lode(dir.file("durable.lode"));
  Sqlite s(dir.file("durable.sqlite"), true);
  double lode_s = 0, sqlite_s = 0;
  const int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    // Multiplying before dividing makes neighbouring rounds meet exactly, so all n keys are used
    // even if n is not a multiple of 50. With n = 500, round 3 covers 30 to 39.
    int from = n * round / kRounds, to = n * (round + 1) / kRounds;
    auto t = Clock::now();
    // The value is built inside the timed loop for both engines, so that cost falls equally on
    // each.
    for (int i = from; i < to; ++i)
      lode_put_one(*db, keys[i], value_of(100, i), lode::Durability::kImmediate);
    lode_s += seconds_since(t);
    t = Clock::now();
    for (int i = from; i < to; ++i) s.put(keys[i], value_of(100, i));
    sqlite_s += seconds_since(t);
  }
  report("durable single-insert commits", "commits/s", n / lode_s, n / sqlite_s);
}

void bulk_insert(const Dir& dir, int n) {
  auto keys = make_keys(n, 2);
  double lode_rate, sqlite_rate;
  {
    // The inner scope closes this database before the SQLite half starts, so the two engines are
    // not open together.
    auto db = open_lode(dir.file("bulk.lode"));
    auto t = Clock::now();
    auto w = must(db->begin_write());
    auto* table = must(w.open_table(kTable));
    for (int i = 0; i < n; ++i)
      must(table->insert(lode::as_bytes(keys[i]), lode::as_bytes(value_of(100, i))));
    must(w.commit());
    // The clock is read after the commit, so its cost is spread over the n inserts.
    lode_rate = n / seconds_since(t);
  }
  {
    Sqlite s(dir.file("bulk.sqlite"), true);
    auto t = Clock::now();
    s.exec("BEGIN");
    for (int i = 0; i < n; ++i) s.put(keys[i], value_of(100, i));
    s.exec("COMMIT");
    sqlite_rate = n / seconds_since(t);
  }
  report("inserts in one durable transaction", "inserts/s", lode_rate, sqlite_rate);
}

// The layer above writes blocks of 50-5,000 bytes in non-durable commits, then
// makes them durable with one commit; SQLite runs with synchronous=OFF here.
void non_durable_commits(const Dir& dir, int n) {
  auto keys = make_keys(n, 3);
  std::mt19937_64 rng(3);
  std::vector<size_t> lens(n);
  // Lengths run from 50 to 4,999 and are drawn before either clock starts, so both engines write
  // the same sizes.
  for (auto& l : lens) l = 50 + rng() % 4950;
  double lode_rate, sqlite_rate;
  {
    auto db = open_lode(dir.file("nondurable.lode"));
    auto t = Clock::now();
    for (int i = 0; i < n; ++i)
      lode_put_one(*db, keys[i], value_of(lens[i], i), lode::Durability::kNone);
    // A transaction with no writes of its own is enough here. Its time counts towards lode's
    // total, but the commit is not added to n.
    auto w = must(db->begin_write());
    must(w.commit());
    lode_rate = n / seconds_since(t);
  }
  {
    Sqlite s(dir.file("nondurable.sqlite"), false);
    auto t = Clock::now();
    for (int i = 0; i < n; ++i) s.put(keys[i], value_of(lens[i], i));
    sqlite_rate = n / seconds_since(t);
  }
  report("non-durable small commits (+1 durable)", "commits/s", lode_rate, sqlite_rate);
}

// A 1,000,000-key table in each engine, read warm: random point lookups, one read
// transaction per lookup (as the block store does), then one full ordered scan.
void reads(const Dir& dir, int n, int lookups) {
  auto keys = make_keys(n, 4);
  auto lode_db = open_lode(dir.file("reads.lode"));
  Sqlite s(dir.file("reads.sqlite"), false);
  // Loading in batches of 100,000 bounds the size of a transaction; 1,000,000 keys take ten. None
  // of this is timed.
  for (int start = 0; start < n; start += 100000) {
    auto w = must(lode_db->begin_write());
    auto* table = must(w.open_table(kTable));
    s.exec("BEGIN");
    for (int i = start; i < std::min(n, start + 100000); ++i) {
      std::string v = value_of(100, i);
      must(table->insert(lode::as_bytes(keys[i]), lode::as_bytes(v)));
      s.put(keys[i], v);
    }
    s.exec("COMMIT");
    must(w.commit());
  }
  std::mt19937_64 rng(5);
  std::vector<uint32_t> order(lookups);
  // Draws with repetition, so some keys are looked up several times and others not at all.
  for (auto& o : order) o = static_cast<uint32_t>(rng() % n);
  auto lode_lookups = [&] {
    size_t bytes = 0;
    for (uint32_t i : order) {
      auto r = must(lode_db->begin_read());
      auto v = must(must(r.open_table(kTable)).get(lode::as_bytes(keys[i])));
      bytes += v ? v->size() : 0;
    }
    // A missing key adds no bytes, so a single miss makes the total fall short: 1,000,000 lookups
    // must give exactly 100,000,000 bytes.
    check(bytes == size_t{100} * order.size(), "lode lookups");
  };
  auto sqlite_lookups = [&] {
    size_t bytes = 0;
    for (uint32_t i : order) bytes += s.get(keys[i]);
    check(bytes == size_t{100} * order.size(), "sqlite lookups");
  };
  // These passes are untimed. They visit the same keys in the same order as the measured ones, so
  // caches are already filled.
  lode_lookups();  // warm both
  sqlite_lookups();
  auto t = Clock::now();
  lode_lookups();
  double lode_rate = lookups / seconds_since(t);
  t = Clock::now();
  sqlite_lookups();
  double sqlite_rate = lookups / seconds_since(t);
  report("random point reads, warm 1M-key table", "reads/s", lode_rate, sqlite_rate);

  t = Clock::now();
  size_t count = 0;
  // Returning true lets the walk continue; the count check below confirms that it reached all n
  // entries. Starting the read and opening the table are part of the measured time.
  must(must(must(lode_db->begin_read()).open_table(kTable)).for_each([&](lode::Bytes, lode::Bytes) {
    ++count;
    return true;
  }));
  double lode_scan = count / seconds_since(t);
  check(count == static_cast<size_t>(n), "lode scan");
  sqlite3_stmt* scan;
  // The key order is that of the table's own B-tree, so ORDER BY needs no separate sort.
  check(sqlite3_prepare_v2(s.db, "SELECT k, v FROM t ORDER BY k", -1, &scan, nullptr) == SQLITE_OK,
        "prepare scan");
  t = Clock::now();
  count = 0;
  while (sqlite3_step(scan) == SQLITE_ROW) {
    // Keys are 36 bytes long, so the comparison adds one per row while also making the scan touch
    // the key column.
    count += sqlite3_column_bytes(scan, 0) > 0;
    (void)sqlite3_column_blob(scan, 1);
  }
  double sqlite_scan = count / seconds_since(t);
  // Has to happen before s is destroyed, because an open statement would keep its connection from
  // closing.
  sqlite3_finalize(scan);
  check(count == static_cast<size_t>(n), "sqlite scan");
  report("full-table iteration, 1M entries", "entries/s", lode_scan, sqlite_scan);
}

// Opening a cleanly closed 1 GB file reads the header and the small system tables
// only; the reference is reading the whole file once.
void open_large(const Dir& dir, size_t n) {
  std::string path = dir.file("large.lode");
  auto keys = make_keys(n, 6);
  {
    // Leaving this scope closes the database, which the size measurement and the timed open below
    // depend on.
    auto db = open_lode(path);
    // At the full size of 262,144 entries this makes 14 transactions, the last one partial, and
    // 262,144 * 4,000 bytes is exactly 1,000 MiB of values.
    for (size_t start = 0; start < n; start += 20000) {
      auto w = must(db->begin_write());
      auto* table = must(w.open_table(kTable));
      for (size_t i = start; i < std::min(n, start + 20000); ++i) {
        must(table->insert(lode::as_bytes(keys[i]), lode::as_bytes(value_of(4000, i))));
      }
      must(w.commit(lode::Durability::kNone));
    }
  }
  double size_mb = static_cast<double>(fs::file_size(path)) / (1 << 20);
  auto t = Clock::now();
  auto db = open_lode(path);
  // One lookup is timed along with the open, so work that an open might put off until first use is
  // counted too.
  auto v = must(must(must(db->begin_read()).open_table(kTable)).get(lode::as_bytes(keys[n / 2])));
  double open_s = seconds_since(t);
  check(v && v->size() == 4000, "lookup after open");
  // Drops the only owner, closing the database before the plain read of its file is timed.
  db.reset();
  t = Clock::now();
  {
    FILE* f = std::fopen(path.c_str(), "rb");
    std::vector<char> buf(1 << 20);
    while (std::fread(buf.data(), 1, buf.size(), f) > 0) {
    }
    std::fclose(f);
  }
  double scan_s = seconds_since(t);
  // Unlike in report(), these are times, so a smaller ratio is better: 0.01x means that opening
  // took a hundredth of the full read.
  std::printf("%-44s %11.2f ms %11.2f ms %8.4fx  (open + 1 get vs. reading the %.0f MiB file)\n",
              "open of a cleanly closed large file", open_s * 1e3, scan_s * 1e3, open_s / scan_s,
              size_mb);
}

}  // namespace

// Any argument other than the two options is taken as the parent directory, and the last one wins.
// An --only name that matches no benchmark runs none of them.
int main(int argc, char** argv) {
  bool quick = false;
  std::string only;
  fs::path parent = fs::temp_directory_path();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strncmp(argv[i], "--only=", 7) == 0) {
      only = argv[i] + 7;
    } else {
      parent = argv[i];
    }
  }
  auto run = [&](const char* name) { return only.empty() || only == name; };
  // Declared before the benchmarks run, so it is destroyed after their databases have closed.
  Dir dir(parent);
  std::printf("files in %s\n%-44s %14s %14s %9s\n", parent.c_str(), "benchmark", "lode", "sqlite",
              "ratio");
  if (run("durable")) durable_single_inserts(dir, quick ? 100 : 500);
  if (run("bulk")) bulk_insert(dir, 100000);
  if (run("nondurable")) non_durable_commits(dir, quick ? 2000 : 10000);
  if (run("reads")) reads(dir, quick ? 200000 : 1000000, quick ? 200000 : 1000000);
  // The quick size still writes 25,000 * 4,000 bytes, about 95 MiB of values.
  if (run("open")) open_large(dir, quick ? 25000 : 262144);
  return 0;
}
