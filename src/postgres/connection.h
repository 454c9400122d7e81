// Copyright 2026 The Vellamor Authors.
//
// libpq underneath the PostgreSQL backend: owners of a connection and of a
// result, statements with parameters only (bytea and integers, sent and
// read in binary), and the translation of the server's SQLSTATE codes into
// the engine's statuses.
//
// A Connection is used by one thread at a time (libpq connections are not
// thread-safe); ConnectionPool hands them out.

#ifndef VELLAMOR_SRC_POSTGRES_CONNECTION_H_
#define VELLAMOR_SRC_POSTGRES_CONNECTION_H_

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "postgres/libpq.h"
#include "rocksdb/status.h"

namespace vellamor {
namespace internal {
namespace pg {

// The status a failed statement stands for, from its SQLSTATE:
//  - 40001 (serialization failure): Busy, retried by the retry policy;
//  - 40P01 (deadlock): Busy with the deadlock subcode, as the embedded
//    engine's own deadlock refusal;
//  - 55P03 (lock not available, the lock time-out): TimedOut with the lock
//    time-out subcode;
//  - 57014 (statement cancelled by a time-out): TimedOut;
//  - class 08 (connection exceptions) and 57P01-57P03 (the server shutting
//    down or starting): IOError;
//  - anything else: IOError too, with the server's message; the data path
//    meets none of them unless the schema was changed behind its back.
// The message is "postgres: <server message> (SQLSTATE <code>)".
rocksdb::Status StatusFromSqlState(std::string_view sqlstate,
                                   std::string_view server_message);

// Owns one PGresult.
class Result {
 public:
  Result() = default;
  explicit Result(PGresult* result) : result_(result) {}
  Result(Result&&) noexcept = default;
  Result& operator=(Result&&) noexcept = default;

  PGresult* get() const { return result_.get(); }
  int rows() const { return Libpq().PQntuples(result_.get()); }
  bool IsNull(int row, int column) const {
    return Libpq().PQgetisnull(result_.get(), row, column) != 0;
  }
  // The column's bytes (a bytea read in binary is its raw bytes).
  std::string_view Bytes(int row, int column) const {
    return std::string_view(
        Libpq().PQgetvalue(result_.get(), row, column),
        static_cast<size_t>(Libpq().PQgetlength(result_.get(), row, column)));
  }
  // A bigint column read in binary (8 bytes, network order); 0 when null.
  int64_t Int64(int row, int column) const;
  // A boolean column read in binary.
  bool Bool(int row, int column) const {
    return !IsNull(row, column) &&
           Bytes(row, column) == std::string_view("\1", 1);
  }
  // The rows an INSERT, UPDATE or DELETE touched.
  int affected() const { return std::atoi(Libpq().PQcmdTuples(result_.get())); }

 private:
  struct Clear {
    void operator()(PGresult* result) const { Libpq().PQclear(result); }
  };
  std::unique_ptr<PGresult, Clear> result_;
};

// One statement parameter: bytes (bytea), a bigint, or null. Bytes are not
// copied: they must outlive the statement.
class Param {
 public:
  static Param Bytes(std::string_view bytes) { return Param(bytes); }
  static Param Int64(int64_t value);
  static Param Null() { return Param(); }
  static Param NullInt64() {
    Param param;
    param.type_ = kInt8Oid;
    return param;
  }

  Oid type() const { return type_; }
  const char* data() const {
    return type_ == kInt8Oid ? int_bytes_ : bytes_.data();
  }
  int length() const {
    return type_ == kInt8Oid ? 8 : static_cast<int>(bytes_.size());
  }
  bool is_null() const { return null_; }

  static constexpr Oid kByteaOid = 17;
  static constexpr Oid kInt8Oid = 20;

 private:
  Param() : null_(true), type_(kByteaOid) {}
  explicit Param(std::string_view bytes) : bytes_(bytes), type_(kByteaOid) {}

  std::string_view bytes_;
  bool null_ = false;
  Oid type_;
  char int_bytes_[8] = {};
};

// A statement and its parameters, for the calls that send several at once.
struct Statement {
  const char* sql;
  std::vector<Param> params;
};

// The outcome of a COMMIT.
enum class CommitOutcome {
  kCommitted,
  // The server refused it (the transaction was rolled back).
  kRolledBack,
  // The connection dropped while the COMMIT was on its way: the transaction
  // may or may not have committed (ResolveCommit asks the server later).
  kUnknown,
};

// What a transaction's end left behind: the outcome, the status (OK when
// committed; the refusal; IOError with msg::kCommitOutcomeUnknown), and the
// transaction's id, with which ResolveCommit finds out an unknown outcome,
// and the start of the server it ran on (Connection::server_started).
struct CommitResult {
  CommitOutcome outcome = CommitOutcome::kRolledBack;
  rocksdb::Status status;
  uint64_t xid = 0;
  std::string server_started;
};

// How a store's connections are made and their sessions set up.
struct SessionSettings {
  // The lock time-out of every statement (0: none).
  uint64_t lock_timeout_ms = 0;
  // libpq's connect_timeout, in seconds, unless the URI sets its own; 0
  // leaves it to the URI (or none).
  uint64_t connect_timeout_seconds = 0;
  // Every transaction of the session is read-only.
  bool read_only = false;
};

class Connection;

// For tests: called with a connection whose COMMIT has just been sent,
// before its outcome is read (a test drops the connection there to make the
// outcome unknown). None by default; set it only while no store works.
using CommitSentHook = void (*)(Connection*);
void SetCommitSentHookForTesting(CommitSentHook hook);

// Owns one PGconn.
class Connection {
 public:
  // Connects with libpq options `conninfo` (a URI or key=value string, with
  // libpq's environment variables and password file), and sets the session
  // up for the store: READ COMMITTED, synchronous commits, and `settings`.
  // `redacted` names the server in a refusal (no password). Returns OK,
  // IOError "cannot connect to PostgreSQL at <redacted>: <libpq's reason>",
  // or the IOError of a libpq that cannot be loaded (LoadLibpq).
  static rocksdb::Status Open(const std::string& conninfo,
                              std::string_view redacted,
                              const SessionSettings& settings,
                              std::unique_ptr<Connection>* out);
  // The same with a lock time-out alone.
  static rocksdb::Status Open(const std::string& conninfo,
                              std::string_view redacted,
                              uint64_t lock_timeout_ms,
                              std::unique_ptr<Connection>* out) {
    SessionSettings settings;
    settings.lock_timeout_ms = lock_timeout_ms;
    return Open(conninfo, redacted, settings, out);
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs `sql` with `params` (positional, $1 ...), results in binary. An OK
  // status means the server ran it; `out` (may be null) gets its rows. The
  // statement is prepared on its first run on this connection and runs
  // prepared afterwards (the server parses and plans it once), up to
  // kPreparedStatements of them.
  rocksdb::Status Exec(const char* sql, std::initializer_list<Param> params,
                       Result* out = nullptr);
  // Runs `statements` in one round trip (libpq's pipeline), stopping at the
  // first that fails; `results` (may be null) gets the rows of each.
  // Returns the first failure.
  rocksdb::Status ExecAll(const std::vector<Statement>& statements,
                          std::vector<Result>* results = nullptr);
  // The same for SQL without parameters, results as text (DDL); a pending
  // BEGIN goes first, in a round trip of its own.
  rocksdb::Status ExecText(const char* sql);

  // Opens a transaction whose BEGIN goes with the next statement, in the
  // same round trip.
  // `begin` is the statement that opens it ("BEGIN", or one with the
  // transaction's isolation level and access mode).
  void BeginWithNext(const char* begin = "BEGIN") {
    begin_pending_ = true;
    begin_sql_ = begin;
  }
  // Ends the open transaction with COMMIT, sent in one round trip after
  // `tail` (statements whose results are not needed, only their success).
  // A failure of one of them rolls the transaction back. `xid` is the
  // transaction's id as the caller read it inside the transaction (0: not
  // known), for ResolveCommit. After a refusal, last_sqlstate() is the
  // refusal's.
  CommitResult Commit(uint64_t xid, const std::vector<Statement>& tail = {});
  // Ends the open transaction with ROLLBACK; a lost connection is ignored
  // (the server rolls back a transaction whose connection is gone).
  void Rollback();

  // False once the connection is gone: libpq says so, or a statement met
  // the connection's failure (libpq does not always notice a failed send).
  bool healthy() const {
    return !broken_ && Libpq().PQstatus(conn_) == CONNECTION_OK;
  }
  // True when the connection is there and outside any transaction: only
  // such a one goes back into the pool.
  bool reusable() const {
    return healthy() && Libpq().PQtransactionStatus(conn_) == PQTRANS_IDLE;
  }
  // The server process of this connection.
  int backend_pid() const { return Libpq().PQbackendPID(conn_); }
  // The SQLSTATE of the last statement that failed on the server; empty
  // after one that succeeded.
  const std::string& last_sqlstate() const { return last_sqlstate_; }
  PGconn* raw() { return conn_; }
  // When the server of this connection started, as it said at the connect
  // (pg_postmaster_start_time). A transaction id names the same transaction
  // only on a server of the same start: a server that crashed and
  // recovered, or a standby promoted in a failover, may never have seen a
  // transaction whose commit was on its way, and gives its id to another.
  const std::string& server_started() const { return server_started_; }

 private:
  explicit Connection(PGconn* conn) : conn_(conn) {}
  rocksdb::Status Check(PGresult* result, Result* out);

  static constexpr size_t kPreparedStatements = 128;
  // The name `sql` with parameter types `types` is prepared under (made
  // now when new); null when it runs unprepared. A failed preparation is
  // `*status`.
  const char* Prepared(const char* sql, const std::vector<Oid>& types,
                       rocksdb::Status* status);
  // Sends BEGIN when one is pending, `statements`, and COMMIT when `commit`,
  // in one pipeline, and reads every result. `*commit_reached`: the
  // statements all succeeded or their fate is unknown, so that the COMMIT
  // may have run.
  rocksdb::Status Pipeline(const std::vector<Statement>& statements,
                           bool commit, std::vector<Result>* results,
                           bool* commit_reached);

  PGconn* conn_;
  // SQL text and parameter types -> statement name.
  std::unordered_map<std::string, std::string> prepared_;
  std::string prepared_key_;  // Prepared's look-up key, reused
  bool broken_ = false;
  bool begin_pending_ = false;
  const char* begin_sql_ = "BEGIN";
  std::string last_sqlstate_;
  std::string server_started_;
};

// After a CommitOutcome::kUnknown: asks the server (through another
// connection) what became of transaction `xid`. Committed gives kCommitted,
// aborted (or never known to the server) gives kRolledBack, and a
// transaction still in progress, or a failed question, gives kUnknown. The
// answer holds only when `conn`'s server_started is the transaction's.
CommitOutcome ResolveCommit(Connection* conn, uint64_t xid);

// Rolls a transaction back when it is left without Commit; Begin opens it.
class Transaction {
 public:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  ~Transaction() {
    if (open_) conn_->Rollback();
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Opens the transaction; its BEGIN goes with the first statement.
  void Begin(const char* begin = "BEGIN") {
    conn_->BeginWithNext(begin);
    open_ = true;
  }
  CommitResult Commit(uint64_t xid, const std::vector<Statement>& tail = {});

 private:
  Connection* conn_;
  bool open_ = false;
};

}  // namespace pg
}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_POSTGRES_CONNECTION_H_
