// Copyright 2026 The Vellamor Authors.
//
// The store's retry policy, the same whatever holds the data: how many
// attempts a writer makes, the jittered exponential backoff between them,
// what each retry reports, and the exhaustion status. A backend supplies the
// attempt (its transaction, and what of its failures are worth another try);
// this loop decides whether another one follows.

#ifndef VELLAMOR_SRC_RETRY_POLICY_H_
#define VELLAMOR_SRC_RETRY_POLICY_H_

#include <cstdint>
#include <string_view>
#include <utility>

#include "clock_util.h"
#include "reporting.h"
#include "rocksdb/status.h"
#include "vellamor/options.h"
#include "vellamor/tracer.h"

namespace vellamor {
namespace internal {

// True for the outcomes a retry point retries, whatever backend gave them:
// TimedOut (lock time-outs included), Aborted, Busy and TryAgain.
bool IsRetryable(const rocksdb::Status& status);

// True for a lock request refused because it would close a cycle of waiting
// transactions. Unlike a lock time-out, a deadlock can arise at any locking
// step of a writer, and it is always worth retrying.
bool IsDeadlock(const rocksdb::Status& status);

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

// How long a call goes on trying while its attempts reach no server that
// takes them: Options::failover_wait_ms, from the end of the call's first
// such attempt, on the steady clock.
class ServerWait {
 public:
  explicit ServerWait(const Options& options)
      : wait_us_(options.failover_wait_ms * 1000) {}

  // An attempt reached no server; the first one starts the wait.
  void Unreached() {
    if (since_us_ == 0) since_us_ = SteadyMicros();
  }
  // True while the wait has not run out: after Unreached(), for
  // failover_wait_ms; never before it.
  bool Allows() const {
    return since_us_ != 0 && SteadyMicros() - since_us_ < wait_us_;
  }

 private:
  const uint64_t wait_us_;
  uint64_t since_us_ = 0;
};

// What one attempt of a writer came to, as the policy sees it.
class AttemptOutcome {
 public:
  // The call ends with `status`, whatever it is.
  static AttemptOutcome Done(rocksdb::Status status) {
    return AttemptOutcome(std::move(status), {}, /*retry=*/false);
  }
  // The attempt failed in a way worth another try, and has let go of
  // everything it held (its locks above all: see RunRetryPolicy). `reason`
  // is the span event to record.
  static AttemptOutcome Retry(std::string_view reason) {
    return AttemptOutcome({}, reason, /*retry=*/true);
  }
  // The attempt reached no server that takes it (the connection was lost,
  // no server of the store's location answers, or none accepts writes, as
  // while a standby is promoted), and has let go of everything it held.
  // Worth another try as Retry is, and past Options::max_retries while the
  // call's ServerWait allows; when neither allows another, the call ends
  // with `status`.
  static AttemptOutcome Unreachable(rocksdb::Status status,
                                    std::string_view reason) {
    AttemptOutcome outcome(std::move(status), reason, /*retry=*/true);
    outcome.unreachable_ = true;
    return outcome;
  }

  bool retry() const { return retry_; }
  bool unreachable() const { return unreachable_; }
  const rocksdb::Status& status() const { return status_; }
  rocksdb::Status&& take_status() { return std::move(status_); }
  std::string_view reason() const { return reason_; }

 private:
  AttemptOutcome(rocksdb::Status status, std::string_view reason, bool retry)
      : status_(std::move(status)), reason_(reason), retry_(retry) {}

  rocksdb::Status status_;
  std::string_view reason_;
  bool retry_;
  bool unreachable_ = false;
};

// Runs `attempt()` (an AttemptOutcome) until one is done, and returns
// `op->Finish(its status)`: at most Options::max_retries attempts, TimedOut
// with the exhaustion message of `op`'s operation when every one asked for a
// retry, or at once when max_retries is 0 or less. Before each attempt the
// op's attempt number is set and its staged writes are zeroed; after each
// retried one the retry counter and the reason's span event are recorded
// and `backoff(attempt_index, span)` sleeps (after the last one too), and the
// time spent in retried attempts and their backoffs goes to the op's wait.
// The attempt has released its locks before it asks for a retry, so that no
// writer backs off while holding what another one waits for. An attempt
// that reached no server (AttemptOutcome::Unreachable) is followed by
// another past max_retries while the call's ServerWait allows, and the
// call it ends returns its status rather than the exhaustion one.
template <typename Backoff, typename Attempt>
rocksdb::Status RunRetryPolicy(const Options& options, TracedOp* op,
                               Backoff&& backoff, Attempt&& attempt) {
  const OperationNames::Writes& names = op->names().writes;
  if (options.max_retries <= 0) {
    return op->Finish(rocksdb::Status::TimedOut(names.exhausted));
  }
  ServerWait server_wait(options);
  uint64_t mark = SteadyMicros();
  for (uint32_t i = 0;; ++i) {
    op->attempts = static_cast<int32_t>(i) + 1;
    op->staged_writes = 0;
    AttemptOutcome outcome = attempt();
    if (!outcome.retry()) return op->Finish(outcome.take_status());
    if (outcome.unreachable()) server_wait.Unreached();
    op->metrics().Counter(names.retry_total, 1);
    op->AddEvent(outcome.reason());
    backoff(i, op->span());
    const uint64_t now = SteadyMicros();
    op->wait_us += now - mark;
    mark = now;
    if (op->attempts >= options.max_retries) {
      if (!outcome.unreachable()) {
        return op->Finish(rocksdb::Status::TimedOut(names.exhausted));
      }
      if (!server_wait.Allows()) return op->Finish(outcome.take_status());
    }
  }
}

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_RETRY_POLICY_H_
