// Copyright 2026 The Vellamor Authors.
//
// The PostgreSQL backend: a store in one schema of a PostgreSQL database
// (schema.h), shared by every process and host that opens it, reached
// through a small pool of connections of this store's own (see backend.h
// for what a backend is given and answers).
//
// Times are the store's clock (Options::clock), never the server's. Every
// writer runs its attempts under the store's retry policy, one transaction
// on one pooled connection each: a lock conflict, a serialization failure,
// a deadlock, a lost connection or a server that cannot be reached is worth
// another attempt; a lost connection still lost at the last attempt ends
// the call with its IOError. A call that reaches no server (lost, down,
// or, with several servers in the URI, none accepting writes while a
// standby is promoted) goes on trying past the last attempt for
// Options::failover_wait_ms: each attempt connects afresh, and libpq picks
// whichever server now takes it. A commit whose outcome the connection took
// with it is retried when the retry is harmless (a put: the key ends naming
// the same content either way), and otherwise resolved by asking the server
// on a new connection what became of the transaction (when the server is
// the one it ran on and has not restarted since: a promoted standby or a
// server that recovered from a crash may give the id to another
// transaction, and the outcome is then reported unknown); an outcome still
// unknown at the last attempt is IOError "connection to PostgreSQL lost
// during COMMIT: the outcome of the transaction is unknown", never a plain
// success or failure that may be wrong.
//
// Processes: a forked child finds the store closed (the refusal names both
// processes) and must open its own; the parent's connections are left to
// the parent, never closed by the child.

#ifndef VELLAMOR_SRC_POSTGRES_PG_BACKEND_H_
#define VELLAMOR_SRC_POSTGRES_PG_BACKEND_H_

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend.h"
#include "clock_util.h"
#include "postgres/connection.h"
#include "postgres/pool.h"
#include "postgres/schema.h"
#include "postgres/statements.h"
#include "postgres/uri.h"
#include "reporting.h"
#include "retry_policy.h"
#include "vellamor/options.h"
#include "vellamor/store.h"
#include "vellamor/store_settings.h"

namespace vellamor {
namespace internal {

// Store::Open of a PostgreSQL connection URI (uri.h).
Status OpenPgStore(const std::string& uri, std::unique_ptr<Store>* out,
                   const Options& options);

class PgBackend final : public Backend {
 public:
  // A closed backend working with `options`, the store's own copy, which
  // must outlive it (the open may still adjust it).
  explicit PgBackend(const Options& options) : options_(options) {}
  ~PgBackend() override { Close(); }

  // Opens the store `uri` names, creating it when the options ask to, and
  // brings the options and the recorded settings together (the open may
  // change `*options`, the store's copy that this backend reads). Returns
  // what Store::Open returns.
  Status Open(const pg::StoreUri& uri, Options* options);

  bool is_open() const override;
  bool read_only() const override { return read_only_; }
  Status ClosedStatus() const override;

  Status Put(std::string_view key, std::string_view value,
             std::string_view content_hash, TracedOp* op) override;
  Status PutMany(const std::vector<KeyValueView>& pairs,
                 const std::vector<std::string>& content_hashes,
                 TracedOp* op) override;
  Status Write(const WriteBatch& batch,
               const std::vector<std::string>& content_hashes,
               TracedOp* op) override;
  Status Delete(std::string_view key, TracedOp* op) override;
  Status DeleteMany(const std::vector<std::string_view>& keys,
                    uint64_t* existed_count, TracedOp* op) override;

  Status Get(std::string_view key, std::string* value_bytes_out,
             BlockingHook* hook, TracedOp* op) const override;
  Status GetMany(const std::vector<std::string_view>& keys,
                 std::vector<std::string>* values_out,
                 std::vector<Status>* statuses_out, BlockingHook* hook,
                 TracedOp* op) const override;
  Status GetObjectId(std::string_view key, std::string* out_object_id,
                     BlockingHook* hook) const override;

  // pg_backend_admin.cc.
  Status ListKeys(std::vector<std::string>* out_keys, uint64_t limit,
                  std::string_view prefix) const override;
  Status ScanKeys(std::string_view prefix, const std::string* after,
                  uint64_t limit, std::vector<std::string>* out_keys,
                  BlockingHook* hook) const override;
  Status CountKeys(uint64_t* out_key_count) const override;
  Status CountUniqueValues(uint64_t* out_unique_value_count) const override;
  Status CountKeysApprox(uint64_t* out_key_count) const override;
  Status CountUniqueValuesApprox(
      uint64_t* out_unique_value_count) const override;
  Status GetTotalStoreBytesApprox(uint64_t* out_bytes) const override;
  uint64_t GetTotalStoreBytes() const override;
  Status Sweep(uint64_t* deleted_count) override;
  Status Prune(uint64_t max_age_seconds, uint64_t max_idle_seconds,
               uint64_t* deleted_count) override;
  Status EvictLRU(uint64_t target_bytes, uint64_t* evicted_count) override;
  Status GetHealth(HealthStats* stats) const override;
  Status Check(const CheckOptions& options, CheckReport* report) override;

  Status Backup(const std::string& dest_dir) override;
  Status Refresh() override { return Status::OK(); }
  Status GetSettings(StoreSettings* out_settings) const override;

  // Commits are durable when they are acknowledged (synchronous_commit is
  // on in every session): there is nothing to flush.
  Status Flush() override { return Status::OK(); }
  void Close() override;

  void EmitCacheMetrics() override {}
  LogSalvage GetLogSalvage() const override { return LogSalvage(); }

  // For the backend's operations in other files.
  const Options& options() const { return options_; }
  const pg::StoreSql& sql() const { return *sql_; }
  pg::ConnectionPool& pool() const { return *pool_; }
  // The store's name within its database, and its URI without a password.
  const std::string& store_name() const { return sql_->store; }
  const std::string& redacted_uri() const { return redacted_; }
  // The store's clock.
  uint64_t NowMicros() const { return WallClockMicros(options_); }
  // The byte total last read from the server, which GetTotalStoreBytes
  // answers with on a closed store.
  std::atomic<uint64_t>& last_total_bytes() const { return last_total_bytes_; }

  // Runs `step(conn)`, a Status on one pooled connection (a read, or a
  // maintenance step that makes its own transaction), again on a new
  // connection when the connection was lost or the server could not be
  // reached, up to the policy's attempts with its backoff between them, and
  // past them while Options::failover_wait_ms allows (ServerWait).
  // Returns the last status.
  template <typename Step>
  Status WithConnection(Step&& step) const;

  // True for a status that another attempt on a new connection may cure:
  // the connection of `conn` (may be null: none could be made) is lost, or
  // the server was not there.
  static bool ConnectionFailed(const Status& status,
                               const pg::Connection* conn);

 private:
  // How a writer's commit whose outcome is unknown is answered.
  enum class UnknownCommit {
    kRetry,    // another attempt does no harm (a put)
    kResolve,  // asked of the server before anything else is done
  };
  // Runs a writer: `attempt(conn, commit)` is one transaction on `conn`,
  // which leaves its commit's result in `*commit` when it reached the
  // commit. Under the retry policy of `op`; returns `op->Finish(status)`.
  template <typename Attempt>
  Status RunWriter(TracedOp* op, UnknownCommit unknown, Attempt&& attempt);

  // Runs a batch's steps in one transaction under the retry policy;
  // `*removed` (may be null) gets the number of deletes that found their
  // key, on OK.
  Status RunSteps(const std::vector<pg::BatchStep>& steps, TracedOp* op,
                  uint64_t* removed);

  const Options& options_;
  std::unique_ptr<pg::ConnectionPool> pool_;
  std::optional<pg::StoreSql> sql_;
  std::string redacted_;
  pid_t opened_by_ = 0;
  bool read_only_ = false;
  StoreSettings settings_;
  mutable std::atomic<uint64_t> last_total_bytes_{0};
};

template <typename Step>
Status PgBackend::WithConnection(Step&& step) const {
  const int32_t attempts = options_.max_retries > 0 ? options_.max_retries : 1;
  ServerWait server_wait(options_);
  for (int32_t i = 0;; ++i) {
    if (i > 0) Backoff(options_, static_cast<uint32_t>(i - 1), nullptr);
    pg::Lease lease;
    Status status = pool_->Acquire(&lease);
    if (status.ok()) status = step(lease.get());
    if (!ConnectionFailed(status, lease.get())) return status;
    server_wait.Unreached();
    if (i + 1 >= attempts && !server_wait.Allows()) return status;
  }
}

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_POSTGRES_PG_BACKEND_H_
