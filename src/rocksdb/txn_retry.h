// Copyright 2026 The Vellamor Authors.
//
// The transaction attempt that the writers run under the store's retry
// policy (retry_policy.h): transactions with a lock time-out, and which of
// their failures (lock conflicts, deadlocks, retryable commits, a stop by a
// background error that a resume clears) are worth another attempt.

#ifndef VELLAMOR_SRC_TXN_RETRY_H_
#define VELLAMOR_SRC_TXN_RETRY_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "background_errors.h"
#include "clock_util.h"
#include "messages.h"
#include "names.h"
#include "reporting.h"
#include "retry_policy.h"
#include "rocksdb/utilities/transaction_db.h"
#include "rocksdb/utilities/write_batch_with_index.h"
#include "rocksdb/write_batch.h"
#include "txn_pool.h"
#include "vellamor/options.h"

namespace vellamor {
namespace internal {

// True when `status`, an attempt's final failure, is an I/O error met while
// the database was stopped by a background error, and a resume (one) has
// just cleared that error: the attempt is then worth one more try.
inline bool ResumedAfter(rocksdb::TransactionDB* db,
                         const rocksdb::Status& status) {
  return status.IsIOError() && HasBackgroundError(db) &&
         ResumeFromBackgroundError(db).ok();
}

// What an attempt asks the loop to do next.
class AttemptResult {
 public:
  // Commit the transaction (a retry point).
  static AttemptResult Commit() { return AttemptResult(Kind::kCommit, {}, {}); }
  // End the operation with `status`; the transaction is discarded. A
  // deadlock refusal is retried instead.
  static AttemptResult Finish(rocksdb::Status status) {
    return AttemptResult(Kind::kFinish, std::move(status), {});
  }
  // A retryable status at a retry point: back off and try again. `reason` is
  // the span event to record.
  static AttemptResult Retry(std::string_view reason) {
    return AttemptResult(Kind::kRetry, {}, reason);
  }

  enum class Kind { kCommit, kFinish, kRetry };

  Kind kind() const { return kind_; }
  const rocksdb::Status& status() const { return status_; }
  std::string_view reason() const { return reason_; }

 private:
  AttemptResult(Kind kind, rocksdb::Status status, std::string_view reason)
      : kind_(kind), status_(std::move(status)), reason_(reason) {}

  Kind kind_;
  rocksdb::Status status_;
  std::string_view reason_;
};

// Transaction settings of every attempt and every maintenance removal:
// library defaults but for the store's lock time-out, and with deadlock
// detection, so that writers locking shared objects in opposite orders are
// told at once instead of both waiting out the time-out.
inline rocksdb::TransactionOptions StoreTransactionOptions(
    const Options& options) {
  rocksdb::TransactionOptions txn_options;
  txn_options.lock_timeout = static_cast<int64_t>(options.lock_timeout_ms);
  txn_options.deadlock_detect = true;
  return txn_options;
}

// The transaction of one writer call: begun for each attempt, reusing the
// object of the previous attempt or one from `pool`, and given back to `pool`
// (or destroyed, without a pool) when the call is done.
class AttemptTransaction {
 public:
  explicit AttemptTransaction(TransactionPool* pool)
      : pool_(pool), txn_(pool != nullptr ? pool->Take() : nullptr) {}
  ~AttemptTransaction() {
    if (pool_ != nullptr) pool_->Give(std::move(txn_), batch_bytes_);
  }
  AttemptTransaction(const AttemptTransaction&) = delete;
  AttemptTransaction& operator=(const AttemptTransaction&) = delete;

  // Begins the next attempt's transaction; null when the database returns
  // none. A transaction left by the previous attempt is reused (begun again,
  // which discards what it staged and releases its locks).
  rocksdb::Transaction* Begin(rocksdb::TransactionDB* db,
                              const rocksdb::WriteOptions& write_options,
                              const rocksdb::TransactionOptions& txn_options) {
    rocksdb::Transaction* begun =
        db->BeginTransaction(write_options, txn_options, txn_.get());
    if (begun != txn_.get()) txn_.reset(begun);
    return txn_.get();
  }

  // Ends a failed attempt: rolls its transaction back, which releases its
  // locks; one that cannot be rolled back is destroyed instead, and the next
  // attempt begins a new one.
  void Discard() {
    if (txn_ != nullptr && !txn_->Rollback().ok()) txn_.reset();
  }

  // Notes the size the current batch reached, before its commit.
  void NoteBatchSize() {
    const size_t size = txn_->GetWriteBatch()->GetWriteBatch()->GetDataSize();
    if (size > batch_bytes_) batch_bytes_ = size;
  }

 private:
  TransactionPool* pool_;
  std::unique_ptr<rocksdb::Transaction> txn_;
  size_t batch_bytes_ = 0;
};

// Runs `attempt(txn)` in a transaction per attempt under the retry policy
// (RunRetryPolicy, with `backoff`), and returns `op->Finish(final status)`.
// Retries, commit times and the exhaustion message go by the names of `op`'s
// operation. Besides the attempt's own retries and retryable commits, an
// attempt that finishes with a deadlock refusal is retried (event
// "retry.deadlock"): any locking step can meet one, not only the retry
// points. So is, once per call, an attempt that fails with an I/O error
// while the database is stopped by a background error (a full disk, say),
// when resuming the database succeeds (event "retry.resume"); a resume that
// fails leaves the attempt's failure as the result. A retried attempt's
// transaction is rolled back, and so its locks released, before the policy
// backs off. Each attempt begins its transaction afresh, reusing the object
// of the previous attempt, and the first attempt takes one from `pool` when
// there is a pool. The transaction of the last attempt goes back to the pool
// (or is destroyed without one) after the finishing step, discarding
// whatever it left uncommitted.
template <typename Backoff, typename Attempt>
rocksdb::Status RunAttemptLoop(rocksdb::TransactionDB* db,
                               const Options& options, TracedOp* op,
                               Backoff&& backoff, Attempt&& attempt,
                               TransactionPool* pool = nullptr) {
  const OperationNames::Writes& names = op->names().writes;
  const rocksdb::WriteOptions write_options;
  const rocksdb::TransactionOptions txn_options =
      StoreTransactionOptions(options);
  // Taken from the pool by the first attempt, not before: a call the policy
  // refuses outright touches no transaction.
  std::optional<AttemptTransaction> attempt_txn;
  bool resumed = false;
  // The retry of a failed attempt: nothing of it survives, and its locks go
  // before the pause.
  auto retry = [&](std::string_view reason) {
    attempt_txn->Discard();
    return AttemptOutcome::Retry(reason);
  };
  return RunRetryPolicy(options, op, backoff, [&]() -> AttemptOutcome {
    if (!attempt_txn.has_value()) attempt_txn.emplace(pool);
    rocksdb::Transaction* txn =
        attempt_txn->Begin(db, write_options, txn_options);
    if (txn == nullptr) {
      return AttemptOutcome::Done(
          rocksdb::Status::IOError(msg::kBeginTransactionNull));
    }
    AttemptResult result = attempt(txn);
    attempt_txn->NoteBatchSize();
    switch (result.kind()) {
      case AttemptResult::Kind::kRetry:
        return retry(result.reason());
      case AttemptResult::Kind::kFinish:
        if (IsDeadlock(result.status())) return retry(event::kRetryDeadlock);
        if (!resumed && ResumedAfter(db, result.status())) {
          resumed = true;
          return retry(event::kRetryResume);
        }
        return AttemptOutcome::Done(result.status());
      case AttemptResult::Kind::kCommit:
        break;
    }
    const uint64_t commit_start = SteadyMicros();
    rocksdb::Status status = txn->Commit();
    op->metrics().Histogram(
        names.commit_us, static_cast<int64_t>(SteadyMicros() - commit_start));
    if (IsRetryable(status)) return retry(event::kRetryCommit);
    if (!resumed && ResumedAfter(db, status)) {
      resumed = true;
      return retry(event::kRetryResume);
    }
    return AttemptOutcome::Done(std::move(status));
  });
}

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_TXN_RETRY_H_
