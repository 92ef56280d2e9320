/*
 * Runs SQL over one libpq connection and turns each outcome into rows or a PgFailure. After
 * connect, run executes prepared statements with binary parameters and exec sends plain SQL; both
 * hand their result to check, which marks conflicts and lost connections. Before a connection is
 * used again, reusable tells whether it is idle and belongs to this process. No lock is taken here
 * and libpq allows one thread at a time on a connection, so callers must serialise their use.
 */
#include "tavo/store/pg_connection.h"

#include <poll.h>
#include <unistd.h>

namespace tavo {
namespace {

// SQLSTATEs of the conflicts the server resolves by rolling one side back.
constexpr std::string_view kSerializationFailure = "40001";
constexpr std::string_view kDeadlockDetected = "40P01";

// Most significant byte first, the order of PostgreSQL's binary format: 17 becomes 0, 0, 0, 17.
void put_u32(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 4);
}

// libpq's messages end in a newline and continue on tab-indented lines.
std::string one_line(std::string_view text) {
  // Runs of breaks shrink to one space and the ends are trimmed: "a\n\tb\n" becomes "a b".
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\t' || c == '\r') {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

Error pg_error(std::string_view text, const PgTarget& target) {
  return Error::io("postgres: " + redact(one_line(text), target.secrets));
}

}  // namespace

void PgParams::add_text(std::string_view text) {
  buffers_.emplace_back(text);
}

void PgParams::add_bytes(ByteView bytes) {
  buffers_.emplace_back(as_text(bytes));
}

void PgParams::add_bytes_array(std::span<const ByteView> items) {
  constexpr uint32_t kByteaType = 17;
  // Five header words of four bytes, then a length word before each item: items of 3 and 5 bytes
  // need 20 + 7 + 9 = 36. An empty array has no dimension and ends after three words.
  size_t total = 20;
  for (ByteView item : items) total += 4 + item.size();
  std::string out;
  out.reserve(total);
  put_u32(out, items.empty() ? 0 : 1);  // dimensions
  put_u32(out, 0);                      // no nulls
  put_u32(out, kByteaType);
  if (!items.empty()) {
    put_u32(out, static_cast<uint32_t>(items.size()));
    put_u32(out, 1);  // lower bound
    for (ByteView item : items) {
      put_u32(out, static_cast<uint32_t>(item.size()));
      out.append(as_text(item));
    }
  }
  buffers_.push_back(std::move(out));
}

// The view points into the result, so it must not outlive these rows. An SQL NULL reads as empty,
// like a value of length zero.
ByteView PgRows::value(int row, int column) const {
  const char* v = PQgetvalue(result_.get(), row, column);
  return {reinterpret_cast<const uint8_t*>(v),
          static_cast<size_t>(PQgetlength(result_.get(), row, column))};
}

PgResult<std::unique_ptr<PgConnection>> PgConnection::connect(
    std::shared_ptr<const PgTarget> target) {
  // Later entries override earlier ones, so the URL's own settings win; the
  // application name lets an administrator tell our sessions apart.
  const char* keys[] = {"client_encoding", "fallback_application_name", "dbname", nullptr};
  const char* values[] = {"UTF8", "zudeda", target->conninfo.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, /*expand_dbname=*/1);
  if (conn == nullptr) {
    return std::unexpected(PgFailure{Error::io("postgres: out of memory"), true});
  }
  if (PQstatus(conn) != CONNECTION_OK) {
    // The message belongs to the connection, so it is copied before PQfinish, which even a failed
    // connection needs.
    PgFailure failure{pg_error(PQerrorMessage(conn), *target), true};
    PQfinish(conn);
    return std::unexpected(std::move(failure));
  }
  // Notices (such as "already exists, skipping") would go to standard error.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  return std::unique_ptr<PgConnection>(new PgConnection(conn, std::move(target)));
}

PgConnection::PgConnection(PGconn* conn, std::shared_ptr<const PgTarget> target)
    : conn_(conn), owner_(::getpid()), target_(std::move(target)) {}

PgConnection::~PgConnection() {
  // In a forked child the connection is the parent's: its memory is left
  // behind rather than a goodbye sent on the parent's socket.
  if (::getpid() == owner_) PQfinish(conn_);
}

PgFailure PgConnection::connection_failure() const {
  return PgFailure{pg_error(PQerrorMessage(conn_), *target_), PQstatus(conn_) != CONNECTION_OK};
}

PgResult<PgRows> PgConnection::check(PGresult* result, ExecStatusType want_a,
                                     ExecStatusType want_b) {
  if (result == nullptr) return std::unexpected(connection_failure());
  // Takes ownership first, so every return below frees the result. The raw pointer and the error
  // fields read from it are valid only while rows lives.
  PgRows rows(result);
  ExecStatusType status = PQresultStatus(result);
  if (status == want_a || status == want_b) return rows;
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  if (primary == nullptr) return std::unexpected(connection_failure());
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  std::string_view sqlstate = state != nullptr ? state : "";
  PgFailure failure{pg_error(primary, *target_)};
  // A conflict leaves the session usable, so it is told apart from a lost connection. A cancelled
  // query, 57014, counts as neither: it does not begin with 57P.
  failure.conflict = sqlstate == kSerializationFailure || sqlstate == kDeadlockDetected;
  // Errors of class 08 (connection exception) and 57P (operator
  // intervention: shutdown, crash, termination) end the session.
  failure.connection_lost =
      PQstatus(conn_) != CONNECTION_OK || sqlstate.starts_with("08") || sqlstate.starts_with("57P");
  return std::unexpected(std::move(failure));
}

PgResult<PgRows> PgConnection::run(PgStatement statement, const PgParams& params) {
  const PgStatementText& text = pg_statement(statement);
  const size_t index = static_cast<size_t>(statement);
  // Statements are prepared on first use, once per connection. The flag is set only after success,
  // so a failed prepare is tried again; a prepared statement survives a rollback, so the flag
  // stays right after one.
  if (!prepared_[index]) {
    PgResult<PgRows> prepared =
        check(PQprepare(conn_, text.name, text.sql, text.n_params, text.param_types),
              PGRES_COMMAND_OK, PGRES_COMMAND_OK);
    if (!prepared) return prepared;
    prepared_[index] = true;
  }
  const int n = params.size();
  std::vector<const char*> values(n);
  // Format 1 is binary for every parameter, so the lengths count and zero bytes may occur inside a
  // value. The pointers borrow from params, which outlives the blocking call.
  std::vector<int> lengths(n), formats(n, 1);
  for (int i = 0; i < n; ++i) {
    values[i] = params.buffers_[i].data();
    lengths[i] = static_cast<int>(params.buffers_[i].size());
  }
  return check(PQexecPrepared(conn_, text.name, n, values.data(), lengths.data(), formats.data(),
                              /*resultFormat=*/1),
               PGRES_TUPLES_OK, PGRES_COMMAND_OK);
}

PgResult<PgRows> PgConnection::exec(const char* sql) {
  PgResult<PgRows> done = check(PQexec(conn_, sql), PGRES_TUPLES_OK, PGRES_COMMAND_OK);
  // A statement that fails inside a transaction leaves it aborted, refusing further work until it
  // is rolled back. The caller still gets the first error; the outcome of the rollback is dropped.
  // run does not do this, so its caller must end the transaction.
  if (!done && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) != PQTRANS_IDLE) {
    PQclear(PQexec(conn_, "ROLLBACK"));
  }
  return done;
}

bool PgConnection::reusable() {
  if (::getpid() != owner_) return false;
  if (PQstatus(conn_) != CONNECTION_OK || PQtransactionStatus(conn_) != PQTRANS_IDLE) return false;
  pollfd p{PQsocket(conn_), POLLIN, 0};
  // An idle session expects no input, so anything readable, such as a shutdown message or a closed
  // socket, rules it out. The zero timeout keeps this from waiting, and a failing poll also gives
  // false.
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace tavo
