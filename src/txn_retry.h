// Copyright 2026 The Vellamor Authors.
//
// The attempt loop that the writers share: transactions with a lock
// time-out, retries of lock conflicts and retryable commits with jittered
// exponential backoff, and the exhaustion status.

#ifndef VELLAMOR_SRC_TXN_RETRY_H_
#define VELLAMOR_SRC_TXN_RETRY_H_

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "background_errors.h"
#include "clock_util.h"
#include "messages.h"
#include "names.h"
#include "reporting.h"
#include "rocksdb/utilities/transaction_db.h"
#include "rocksdb/utilities/write_batch_with_index.h"
#include "rocksdb/write_batch.h"
#include "txn_pool.h"
#include "vellamor/options.h"

namespace vellamor {
namespace internal {

// True for the outcomes a retry point retries: TimedOut (lock time-outs
// included), Aborted, Busy and TryAgain.
bool IsRetryable(const rocksdb::Status& status);

// True for a lock request refused because it would close a cycle of waiting
// transactions. Unlike a lock time-out, a deadlock can arise at any locking
// step of a writer, and it is always worth retrying.
bool IsDeadlock(const rocksdb::Status& status);

// True when `status`, an attempt's final failure, is an I/O error met while
// the database was stopped by a background error, and a resume (one) has
// just cleared that error: the attempt is then worth one more try.
inline bool ResumedAfter(rocksdb::TransactionDB* db,
                         const rocksdb::Status& status) {
  return status.IsIOError() && HasBackgroundError(db) &&
         ResumeFromBackgroundError(db).ok();
}

// Un-jittered backoff after failed attempt `attempt` (0-based): base * 2^n,
// capped at `max_delay_us` for every attempt number.
uint64_t BackoffDelayMicros(uint64_t base_delay_us, uint64_t max_delay_us,
                            uint32_t attempt);

// Sleep time for a delay and a draw `u` in [0, 1): the jitter factor
// 1 - j/2 + j*u times the delay, truncated; a negative product gives 0.
uint64_t JitteredMicros(uint64_t delay_us, double jitter_factor, double u);

// Sleeps the jittered backoff that follows failed attempt `attempt`, drawing
// from the calling thread's backoff generator, then records the sleep time
// in "vellamor.txn.backoff_us" (also when 0) and as the span's "backoff_us"
// (when `span` is not null).
void Backoff(const Options& options, uint32_t attempt, Span* span);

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

// Runs `attempt(txn)` in a transaction per attempt until it finishes, and
// returns `op->Finish(final status)`. Retries, commit times and the
// exhaustion message go by the names of `op`'s operation. Besides the
// attempt's own retries and retryable commits, an attempt that finishes with
// a deadlock refusal is retried (event "retry.deadlock"): any locking step can
// meet one, not only the retry points. So is, once per call, an attempt that
// fails with an I/O error while the database is stopped by a background error
// (a full disk, say), when resuming the database succeeds (event
// "retry.resume"); a resume that fails leaves the attempt's failure as the
// result. `backoff(attempt_index, span)` sleeps after each failed attempt
// (the last one too), once that attempt's transaction is rolled back and its
// locks are released. Each attempt
// begins its transaction afresh, reusing the object of the previous attempt,
// and the first attempt takes one from `pool` when there is a pool. The
// transaction of the last attempt goes back to the pool (or is destroyed
// without one) after the finishing step, discarding whatever it left
// uncommitted.
template <typename Backoff, typename Attempt>
rocksdb::Status RunAttemptLoop(rocksdb::TransactionDB* db,
                               const Options& options, TracedOp* op,
                               Backoff&& backoff, Attempt&& attempt,
                               TransactionPool* pool = nullptr) {
  const OperationNames::Writes& names = op->names().writes;
  if (options.max_retries <= 0) {
    return op->Finish(rocksdb::Status::TimedOut(names.exhausted));
  }
  const rocksdb::WriteOptions write_options;
  const rocksdb::TransactionOptions txn_options =
      StoreTransactionOptions(options);
  AttemptTransaction attempt_txn(pool);
  uint64_t mark = SteadyMicros();
  bool resumed = false;
  for (uint32_t i = 0;; ++i) {
    op->attempts = static_cast<int32_t>(i) + 1;
    op->staged_writes = 0;
    rocksdb::Transaction* txn =
        attempt_txn.Begin(db, write_options, txn_options);
    if (txn == nullptr) {
      return op->Finish(rocksdb::Status::IOError(msg::kBeginTransactionNull));
    }
    AttemptResult result = attempt(txn);
    attempt_txn.NoteBatchSize();
    std::string_view reason = result.reason();
    if (result.kind() == AttemptResult::Kind::kFinish) {
      if (IsDeadlock(result.status())) {
        reason = event::kRetryDeadlock;
      } else if (!resumed && ResumedAfter(db, result.status())) {
        resumed = true;
        reason = event::kRetryResume;
      } else {
        return op->Finish(result.status());
      }
    }
    if (result.kind() == AttemptResult::Kind::kCommit) {
      const uint64_t commit_start = SteadyMicros();
      rocksdb::Status status = txn->Commit();
      op->metrics().Histogram(
          names.commit_us, static_cast<int64_t>(SteadyMicros() - commit_start));
      if (IsRetryable(status)) {
        reason = event::kRetryCommit;
      } else if (!resumed && ResumedAfter(db, status)) {
        resumed = true;
        reason = event::kRetryResume;
      } else {
        return op->Finish(status);
      }
    }
    op->metrics().Counter(names.retry_total, 1);
    op->AddEvent(reason);
    // Nothing of the failed attempt survives, and its locks go before the
    // pause: a writer backing off while it holds them would keep the one it
    // collided with (and everyone queued behind either) waiting out the
    // pause too, and after a deadlock the pair would meet again at once.
    attempt_txn.Discard();
    backoff(i, op->span());
    const uint64_t now = SteadyMicros();
    op->wait_us += now - mark;
    mark = now;
    if (op->attempts >= options.max_retries) {
      return op->Finish(rocksdb::Status::TimedOut(names.exhausted));
    }
  }
}

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_TXN_RETRY_H_
