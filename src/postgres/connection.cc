// Copyright 2026 The Vellamor Authors.

#include "postgres/connection.h"

#include <atomic>
#include <string>
#include <vector>

#include "postgres/pg_messages.h"

namespace vellamor {
namespace internal {
namespace pg {
namespace {

std::atomic<CommitSentHook> commit_sent_hook{nullptr};

// The server's primary message without libpq's trailing newline.
std::string_view PrimaryMessage(const PGresult* result) {
  const char* text =
      Libpq().PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  return text != nullptr ? std::string_view(text) : std::string_view();
}

// The parameter arrays libpq takes, parameters sent in binary.
void Arrays(const Param* begin, const Param* end, std::vector<Oid>* types,
            std::vector<const char*>* values, std::vector<int>* lengths,
            std::vector<int>* formats) {
  for (const Param* param = begin; param != end; ++param) {
    types->push_back(param->type());
    // libpq takes a null pointer for SQL NULL: empty bytes need one that
    // is not.
    const char* data = param->data() != nullptr ? param->data() : "";
    values->push_back(param->is_null() ? nullptr : data);
    lengths->push_back(param->is_null() ? 0 : param->length());
    formats->push_back(1);
  }
}

}  // namespace

void SetCommitSentHookForTesting(CommitSentHook hook) {
  commit_sent_hook.store(hook);
}

rocksdb::Status StatusFromSqlState(std::string_view sqlstate,
                                   std::string_view server_message) {
  std::string text(msg::kServerPrefix);
  text.append(server_message);
  text.append(msg::kSqlStatePrefix);
  text.append(sqlstate);
  text.append(msg::kSqlStateSuffix);
  if (sqlstate == "40001") return rocksdb::Status::Busy(text);
  if (sqlstate == "40P01") {
    return rocksdb::Status(rocksdb::Status::kBusy,
                           rocksdb::Status::SubCode::kDeadlock,
                           rocksdb::Status::kNoError, text);
  }
  if (sqlstate == "55P03") {
    return rocksdb::Status(rocksdb::Status::kTimedOut,
                           rocksdb::Status::SubCode::kLockTimeout,
                           rocksdb::Status::kNoError, text);
  }
  if (sqlstate == "57014") return rocksdb::Status::TimedOut(text);
  return rocksdb::Status::IOError(text);
}

int64_t Result::Int64(int row, int column) const {
  if (IsNull(row, column)) return 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(
      Libpq().PQgetvalue(get(), row, column));
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  return static_cast<int64_t>(value);
}

Param Param::Int64(int64_t value) {
  Param param(std::string_view{});
  param.type_ = kInt8Oid;
  const auto bits = static_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) {
    param.int_bytes_[i] = static_cast<char>(bits >> (56 - 8 * i));
  }
  return param;
}

rocksdb::Status Connection::Open(const std::string& conninfo,
                                 std::string_view redacted,
                                 const SessionSettings& settings,
                                 std::unique_ptr<Connection>* out) {
  if (rocksdb::Status loaded = LoadLibpq(); !loaded.ok()) return loaded;
  // The time-out goes first, so that one the URI sets overrides it (libpq
  // lets later keywords, and those of an expanded URI, win).
  const std::string timeout = std::to_string(settings.connect_timeout_seconds);
  std::vector<const char*> keywords, values;
  if (settings.connect_timeout_seconds != 0) {
    keywords.push_back("connect_timeout");
    values.push_back(timeout.c_str());
  }
  keywords.push_back("dbname");
  values.push_back(conninfo.c_str());
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* raw = Libpq().PQconnectdbParams(keywords.data(), values.data(),
                                          /*expand_dbname=*/1);
  if (raw == nullptr) return rocksdb::Status::IOError(msg::kOutOfMemory);
  std::unique_ptr<Connection> conn(new Connection(raw));
  // The server's notices and warnings are not the application's output.
  Libpq().PQsetNoticeProcessor(
      raw, [](void*, const char*) {}, nullptr);
  if (Libpq().PQstatus(raw) != CONNECTION_OK) {
    // libpq's own text names the host and the cause, never the password.
    std::string text(msg::kConnectFailed);
    text.append(redacted);
    std::string_view cause = Libpq().PQerrorMessage(raw);
    while (!cause.empty() && (cause.back() == '\n' || cause.back() == ' ')) {
      cause.remove_suffix(1);
    }
    if (!cause.empty()) {
      text.append(": ");
      text.append(cause);
    }
    return rocksdb::Status::IOError(text);
  }
  // Integers are always passed as parameters; the one number written into
  // SQL text is this setting, the store's own option.
  std::string setup =
      "SET SESSION CHARACTERISTICS AS TRANSACTION ISOLATION LEVEL READ "
      "COMMITTED; SET synchronous_commit = on; SET lock_timeout = " +
      std::to_string(settings.lock_timeout_ms);
  if (settings.read_only) setup += "; SET default_transaction_read_only = on";
  rocksdb::Status status = conn->ExecText(setup.c_str());
  if (!status.ok()) return status;
  Result started;
  status = conn->Exec("SELECT pg_postmaster_start_time()::text", {}, &started);
  if (!status.ok()) return status;
  if (started.rows() == 1) conn->server_started_ = started.Bytes(0, 0);
  *out = std::move(conn);
  return rocksdb::Status::OK();
}

Connection::~Connection() { Libpq().PQfinish(conn_); }

rocksdb::Status Connection::Check(PGresult* raw, Result* out) {
  Result result(raw);
  last_sqlstate_.clear();
  if (raw == nullptr) {
    if (Libpq().PQstatus(conn_) != CONNECTION_OK) broken_ = true;
    return rocksdb::Status::IOError(healthy() ? msg::kOutOfMemory
                                              : msg::kConnectionLost);
  }
  const ExecStatusType state = Libpq().PQresultStatus(raw);
  if (state == PGRES_COMMAND_OK || state == PGRES_TUPLES_OK) {
    if (out != nullptr) *out = std::move(result);
    return rocksdb::Status::OK();
  }
  const char* sqlstate = Libpq().PQresultErrorField(raw, PG_DIAG_SQLSTATE);
  if (sqlstate == nullptr || Libpq().PQstatus(conn_) != CONNECTION_OK) {
    // No SQLSTATE: libpq's own failure, which is the connection's.
    broken_ = true;
    return rocksdb::Status::IOError(msg::kConnectionLost);
  }
  last_sqlstate_ = sqlstate;
  // The server ending this session (class 08, or 57P: shutting down,
  // terminated): nothing more will go through it.
  const std::string_view code = sqlstate;
  if (code.substr(0, 2) == "08" || code.substr(0, 3) == "57P") broken_ = true;
  return StatusFromSqlState(code, PrimaryMessage(raw));
}

rocksdb::Status Connection::Exec(const char* sql,
                                 std::initializer_list<Param> params,
                                 Result* out) {
  if (begin_pending_) {
    bool reached = false;
    std::vector<Result> results;
    rocksdb::Status status =
        Pipeline({Statement{sql, std::vector<Param>(params)}},
                 /*commit=*/false, &results, &reached);
    if (status.ok() && out != nullptr) *out = std::move(results[0]);
    return status;
  }
  std::vector<Oid> types;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  Arrays(params.begin(), params.end(), &types, &values, &lengths, &formats);
  rocksdb::Status status;
  const char* name = Prepared(sql, types, &status);
  if (!status.ok()) return status;
  PGresult* raw =
      name != nullptr
          ? Libpq().PQexecPrepared(conn_, name, static_cast<int>(params.size()),
                                   values.data(), lengths.data(),
                                   formats.data(),
                                   /*resultFormat=*/1)
          : Libpq().PQexecParams(conn_, sql, static_cast<int>(params.size()),
                                 types.data(), values.data(), lengths.data(),
                                 formats.data(), /*resultFormat=*/1);
  return Check(raw, out);
}

rocksdb::Status Connection::ExecAll(const std::vector<Statement>& statements,
                                    std::vector<Result>* results) {
  bool reached = false;
  return Pipeline(statements, /*commit=*/false, results, &reached);
}

rocksdb::Status Connection::Pipeline(const std::vector<Statement>& statements,
                                     bool commit, std::vector<Result>* results,
                                     bool* commit_reached) {
  *commit_reached = false;
  if (results != nullptr) {
    results->clear();
    results->resize(statements.size());
  }
  last_sqlstate_.clear();
  if (!healthy()) return rocksdb::Status::IOError(msg::kConnectionLost);
  // Statements are prepared first: preparing is not allowed in a pipeline.
  std::vector<const char*> names;
  for (const Statement& statement : statements) {
    std::vector<Oid> types;
    for (const Param& param : statement.params) types.push_back(param.type());
    rocksdb::Status status;
    const char* name = Prepared(statement.sql, types, &status);
    if (!status.ok()) return status;
    names.push_back(name);
  }
  const bool begin = begin_pending_;
  begin_pending_ = false;
  if (Libpq().PQenterPipelineMode(conn_) != 1) {
    broken_ = true;
    return rocksdb::Status::IOError(msg::kConnectionLost);
  }
  bool sent = true;
  if (begin) {
    sent = Libpq().PQsendQueryParams(conn_, begin_sql_, 0, nullptr, nullptr,
                                     nullptr, nullptr, 0) == 1;
  }
  for (size_t i = 0; sent && i < statements.size(); ++i) {
    const std::vector<Param>& params = statements[i].params;
    std::vector<Oid> types;
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    Arrays(params.data(), params.data() + params.size(), &types, &values,
           &lengths, &formats);
    const int n = static_cast<int>(params.size());
    sent = names[i] != nullptr
               ? Libpq().PQsendQueryPrepared(conn_, names[i], n, values.data(),
                                             lengths.data(), formats.data(),
                                             1) == 1
               : Libpq().PQsendQueryParams(
                     conn_, statements[i].sql, n, types.data(), values.data(),
                     lengths.data(), formats.data(), 1) == 1;
  }
  if (sent && commit) {
    sent = Libpq().PQsendQueryParams(conn_, "COMMIT", 0, nullptr, nullptr,
                                     nullptr, nullptr, 0) == 1;
  }
  if (sent) sent = Libpq().PQpipelineSync(conn_) == 1;
  if (sent && commit) {
    if (CommitSentHook hook = commit_sent_hook.load(); hook != nullptr) {
      hook(this);
    }
  }
  if (!sent) {
    // What went out before the failure may have run, a COMMIT included.
    broken_ = true;
    *commit_reached = commit;
    return rocksdb::Status::IOError(msg::kConnectionLost);
  }

  // One result per command (then a null), and the sync's.
  const size_t commands =
      (begin ? 1 : 0) + statements.size() + (commit ? 1 : 0);
  rocksdb::Status first;
  bool failed = false;
  for (size_t i = 0; i < commands; ++i) {
    PGresult* raw = Libpq().PQgetResult(conn_);
    if (raw == nullptr) {
      broken_ = true;
      if (!failed) *commit_reached = commit;
      return rocksdb::Status::IOError(msg::kConnectionLost);
    }
    // The statement this result answers, if it is one of `statements`.
    const size_t index = i - (begin ? 1 : 0);
    Result* out = results != nullptr && i >= (begin ? 1u : 0u) &&
                          index < statements.size()
                      ? &(*results)[index]
                      : nullptr;
    if (Libpq().PQresultStatus(raw) == PGRES_PIPELINE_ABORTED) {
      Libpq().PQclear(raw);
    } else if (failed) {
      Libpq().PQclear(raw);
    } else {
      rocksdb::Status status = Check(raw, out);
      if (!status.ok()) {
        failed = true;
        first = status;
        // Lost with the connection, it may have run, and what followed
        // it too; refused by the server, it ended the transaction.
        if (!healthy()) {
          *commit_reached = commit;
          return first;
        }
      }
    }
    // The null after the command's results.
    PGresult* end = Libpq().PQgetResult(conn_);
    if (end != nullptr) {
      Libpq().PQclear(end);
      broken_ = true;
      if (!failed) *commit_reached = commit;
      return rocksdb::Status::IOError(msg::kConnectionLost);
    }
  }
  PGresult* sync = Libpq().PQgetResult(conn_);
  const bool synced =
      sync != nullptr && Libpq().PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
  Libpq().PQclear(sync);
  if (!synced || Libpq().PQexitPipelineMode(conn_) != 1) {
    broken_ = true;
    if (!failed) *commit_reached = commit;
    return failed ? first : rocksdb::Status::IOError(msg::kConnectionLost);
  }
  if (failed) return first;
  *commit_reached = commit;
  return rocksdb::Status::OK();
}

const char* Connection::Prepared(const char* sql, const std::vector<Oid>& types,
                                 rocksdb::Status* status) {
  // Built in a buffer of the connection's own, so that finding a statement
  // prepared already allocates nothing.
  std::string& key = prepared_key_;
  key.assign(sql);
  key.push_back('\0');
  key.append(reinterpret_cast<const char*>(types.data()),
             types.size() * sizeof(Oid));
  auto found = prepared_.find(key);
  if (found != prepared_.end()) return found->second.c_str();
  if (prepared_.size() >= kPreparedStatements) return nullptr;
  std::string name = "v" + std::to_string(prepared_.size());
  *status =
      Check(Libpq().PQprepare(conn_, name.c_str(), sql,
                              static_cast<int>(types.size()), types.data()),
            nullptr);
  if (!status->ok()) return nullptr;
  return prepared_.emplace(key, std::move(name)).first->second.c_str();
}

rocksdb::Status Connection::ExecText(const char* sql) {
  if (begin_pending_) {
    begin_pending_ = false;
    rocksdb::Status status = Check(Libpq().PQexec(conn_, begin_sql_), nullptr);
    if (!status.ok()) return status;
  }
  return Check(Libpq().PQexec(conn_, sql), nullptr);
}

CommitResult Connection::Commit(uint64_t xid,
                                const std::vector<Statement>& tail) {
  CommitResult result;
  result.xid = xid;
  result.server_started = server_started_;
  bool reached = false;
  result.status = Pipeline(tail, /*commit=*/true, nullptr, &reached);
  if (result.status.ok()) {
    // (A COMMIT of a transaction that failed earlier answers with success
    // too, as a ROLLBACK; the callers never commit one.)
    result.outcome = CommitOutcome::kCommitted;
    return result;
  }
  // The connection went while the COMMIT may have run: unknown.
  if (reached && !healthy()) {
    result.outcome = CommitOutcome::kUnknown;
    result.status = rocksdb::Status::IOError(msg::kCommitOutcomeUnknown);
    return result;
  }
  // A refusal of a statement of the tail, or of the COMMIT itself (a
  // serialization failure, say): rolled back.
  result.outcome = CommitOutcome::kRolledBack;
  std::string refusal = std::move(last_sqlstate_);
  Rollback();
  last_sqlstate_ = std::move(refusal);
  return result;
}

void Connection::Rollback() {
  if (begin_pending_) {
    begin_pending_ = false;  // never sent: there is nothing to roll back
    return;
  }
  if (healthy() && Libpq().PQtransactionStatus(conn_) != PQTRANS_IDLE) {
    ExecText("ROLLBACK").PermitUncheckedError();
  }
}

CommitOutcome ResolveCommit(Connection* conn, uint64_t xid) {
  Result result;
  rocksdb::Status status = conn->Exec(
      "SELECT pg_xact_status($1::text::xid8) = 'committed', "
      "pg_xact_status($1::text::xid8) = 'in progress'",
      {Param::Int64(static_cast<int64_t>(xid))}, &result);
  // (The id goes through text: xid8 has no cast from bigint.)
  if (!status.ok() || result.rows() != 1) return CommitOutcome::kUnknown;
  // A null status: the server never knew the id, or forgot it long ago.
  if (result.IsNull(0, 0)) return CommitOutcome::kUnknown;
  if (result.Bytes(0, 0) == std::string_view("\1", 1)) {
    return CommitOutcome::kCommitted;
  }
  if (result.Bytes(0, 1) == std::string_view("\1", 1)) {
    return CommitOutcome::kUnknown;
  }
  return CommitOutcome::kRolledBack;
}

CommitResult Transaction::Commit(uint64_t xid,
                                 const std::vector<Statement>& tail) {
  open_ = false;
  return conn_->Commit(xid, tail);
}

}  // namespace pg
}  // namespace internal
}  // namespace vellamor
