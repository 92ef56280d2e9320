// One libpq connection to the server of a PostgreSQL-backed repository, with
// the stores' statements prepared on it as they are first used.
#pragma once

#include <libpq-fe.h>
#include <sys/types.h>

#include <bitset>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavo/base/bytes.h"
#include "tavo/base/error.h"
#include "tavo/store/pg_schema.h"
#include "tavo/store/pg_url.h"

namespace tavo {

// A failed call: the store error to report ("postgres: " + the server's or
// libpq's message, passwords removed), and what a retry could change.
struct PgFailure {
  Error error;
  // The connection is gone (the server stopped or dropped it, the network
  // failed); a new connection may work.
  bool connection_lost = false;
  // The server rolled the transaction back to resolve a conflict with
  // another one (serialization failure, deadlock): running it again is safe.
  bool conflict = false;
};
template <class T>
using PgResult = std::expected<T, PgFailure>;

// Parameters in the binary format, kept alive until the call.
class PgParams {
 public:
  void add_text(std::string_view text);
  void add_bytes(ByteView bytes);
  // A one-dimensional bytea[] in the server's binary array format.
  void add_bytes_array(std::span<const ByteView> items);

  int size() const { return static_cast<int>(buffers_.size()); }

 private:
  friend class PgConnection;
  std::vector<std::string> buffers_;
};

// The rows of a result, in the binary format.
class PgRows {
 public:
  explicit PgRows(PGresult* result) : result_(result, &PQclear) {}
  int size() const { return PQntuples(result_.get()); }
  ByteView value(int row, int column) const;

 private:
  std::unique_ptr<PGresult, void (*)(PGresult*)> result_;
};

// Used by one thread at a time, in the process that made it: a child forked
// from that process neither uses nor closes it (closing would end the
// parent's session on the server).
class PgConnection {
 public:
  static PgResult<std::unique_ptr<PgConnection>> connect(std::shared_ptr<const PgTarget> target);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  PgResult<PgRows> run(PgStatement statement, const PgParams& params);
  // Text of one or more statements, without parameters; a failure rolls an
  // open transaction back.
  PgResult<PgRows> exec(const char* sql);

  // Whether the connection can take the next call: in the process that made
  // it, connected, outside a transaction, and nothing arrived from the
  // server since the last call (on an idle connection that is the server
  // closing it).
  bool reusable();

 private:
  PgConnection(PGconn* conn, std::shared_ptr<const PgTarget> target);

  PgResult<PgRows> check(PGresult* result, ExecStatusType want_a, ExecStatusType want_b);
  PgFailure connection_failure() const;

  PGconn* conn_;
  const pid_t owner_;
  std::shared_ptr<const PgTarget> target_;
  std::bitset<static_cast<size_t>(PgStatement::kCount)> prepared_;
};

}  // namespace tavo
