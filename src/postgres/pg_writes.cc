// Copyright 2026 The Vellamor Authors.
//
// The PostgreSQL backend's writers: put, delete and their batches, each
// call one transaction per attempt under the store's retry policy.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "messages.h"
#include "names.h"
#include "postgres/pg_backend.h"
#include "postgres/pg_messages.h"
#include "postgres/statements.h"
#include "reporting.h"
#include "retry_policy.h"

namespace vellamor {
namespace internal {
namespace {

// The span event of a retried attempt's status.
std::string_view RetryReason(const Status& status) {
  // Asked only about a status that IsRetryable accepted and that was not a failed connection. The
  // deadlock test comes first; what neither test claims is reported as a key lock retry.
  if (IsDeadlock(status)) return event::kRetryDeadlock;
  if (status.IsIOError()) return event::kRetryConnection;
  return event::kRetryUserKeyLock;
}

// What a put did, reported as the embedded store's put reports it.
void ReportPut(const pg::WriteOutcome& outcome, TracedOp* op) {
  // Called only for a put that succeeded. One without a dedup hit counts both as a miss and as a
  // created object, so those two counters rise together here.
  const OperationNames::Pairs& names = op->names().pairs;
  const Metrics& metrics = op->metrics();
  op->had_old = outcome.had_old;
  op->dedup_hit = outcome.dedup_hit;
  op->noop_overwrite = outcome.noop_overwrite;
  if (outcome.dedup_hit) {
    metrics.Counter(names.dedup_hit_total, 1);
  } else {
    metrics.Counter(names.dedup_miss_total, 1);
    metrics.Counter(names.object_created_total, 1);
  }
  if (outcome.noop_overwrite) metrics.Counter(names.noop_overwrite_total, 1);
  if (outcome.renewed) {
    metrics.Counter(names.object_renewed_total, 1);
    op->AddEvent(event::kTtlRenewObject);
  }
  if (outcome.reclaimed) op->AddEvent(event::kGcDeleteObject);
}

}  // namespace

// An IOError alone does not prove the connection lost: a healthy connection can return one too.
// The pointer is null when Acquire failed and left the lease empty, which counts as a failed
// connection.
bool PgBackend::ConnectionFailed(const Status& status,
                                 const pg::Connection* conn) {
  return status.IsIOError() && (conn == nullptr || !conn->healthy());
}

// Runs one writer under the retry policy. Each attempt leases a connection, first settles a commit
// left in doubt by an earlier attempt, then runs the writer and sorts its status into done, retry
// or unreachable. For example, a Delete loses its connection during COMMIT: attempt 1 sets pending
// and returns Unreachable; attempt 2 finds the transaction committed and returns OK without
// deleting again. The pending variables live outside the lambda because they must outlast the
// attempt that set them.
template <typename Attempt>
Status PgBackend::RunWriter(TracedOp* op, UnknownCommit unknown,
                            Attempt&& attempt) {
  // The transaction whose commit the connection took with it, while it is
  // not known whether it committed.
  bool pending = false;
  uint64_t pending_xid = 0;
  std::string pending_server;
  auto backoff = [this](uint32_t attempt_index, Span* span) {
    Backoff(options_, attempt_index, span);
  };
  return RunRetryPolicy(options_, op, backoff, [&]() -> AttemptOutcome {
    const bool last = op->attempts >= options_.max_retries;
    // Local to the attempt, so the connection is back in the pool before the policy acts on the
    // outcome, and a backoff holds no place there.
    pg::Lease lease;
    Status s = pool_->Acquire(&lease);
    if (s.ok() && pending && lease->server_started() != pending_server) {
      // Another server, or the same one after a restart: it may never have
      // seen the transaction, and its id may name another one there.
      return AttemptOutcome::Done(
          Status::IOError(pg::msg::kCommitOutcomeUnknown));
    }
    if (s.ok() && pending) {
      switch (pg::ResolveCommit(lease.get(), pending_xid)) {
        case pg::CommitOutcome::kCommitted:
          // The earlier attempt did it all.
          return AttemptOutcome::Done(Status::OK());
        case pg::CommitOutcome::kRolledBack:
          pending = false;  // nothing of it happened: a fresh attempt
          break;
        // Turning the status into an error skips the writer below, which must not run while the
        // earlier transaction may have committed. Pending stays set, so a later attempt asks
        // again.
        case pg::CommitOutcome::kUnknown:
          s = Status::IOError(pg::msg::kCommitOutcomeUnknown);
          break;
      }
    }
    if (s.ok()) {
      pg::CommitResult commit;
      s = attempt(lease.get(), &commit);
      // Only kResolve callers remember the transaction. Under kRetry a commit in doubt falls
      // through to the checks below like any other failure, and the whole write may run again.
      if (commit.outcome == pg::CommitOutcome::kUnknown &&
          unknown == UnknownCommit::kResolve) {
        pending = true;
        pending_xid = commit.xid;
        pending_server = commit.server_started;
      }
    }
    if (s.ok()) return AttemptOutcome::Done(s);
    if (pending) {
      // Resolved by the next attempt, if there is one; one that finds no
      // server waits for one as any other does (a failover under way).
      Status unknown_outcome = Status::IOError(pg::msg::kCommitOutcomeUnknown);
      // The policy gets the unknown outcome in place of the plain connection error, so that a
      // caller who runs out of attempts learns the write may have happened.
      if (ConnectionFailed(s, lease.get())) {
        return AttemptOutcome::Unreachable(std::move(unknown_outcome),
                                           event::kRetryConnection);
      }
      if (last) return AttemptOutcome::Done(std::move(unknown_outcome));
      return AttemptOutcome::Retry(event::kRetryConnection);
    }
    if (ConnectionFailed(s, lease.get())) {
      return AttemptOutcome::Unreachable(std::move(s), event::kRetryConnection);
    }
    // Reached with no commit in doubt and the connection usable, so a retryable status can start a
    // new transaction; the rest goes to the caller unchanged.
    if (IsRetryable(s)) return AttemptOutcome::Retry(RetryReason(s));
    return AttemptOutcome::Done(s);
  });
}

// Uses kRetry: a second run stores the same key and value again. The clock is read inside the
// lambda, so each attempt carries its own time.
Status PgBackend::Put(std::string_view key, std::string_view value,
                      std::string_view content_hash, TracedOp* op) {
  return RunWriter(op, UnknownCommit::kRetry,
                   [&](pg::Connection* conn, pg::CommitResult* commit) {
                     pg::WriteOutcome outcome;
                     const Status s =
                         pg::Put(conn, *sql_, options_, key, value,
                                 content_hash, NowMicros(), &outcome);
                     *commit = outcome.commit;
                     if (s.ok()) ReportPut(outcome, op);
                     return s;
                   });
}

// Uses kResolve, because a second run could find the key already gone through its own first
// commit. When a later attempt settles the commit, the call returns OK without the reclaim event.
Status PgBackend::Delete(std::string_view key, TracedOp* op) {
  return RunWriter(op, UnknownCommit::kResolve,
                   [&](pg::Connection* conn, pg::CommitResult* commit) {
                     pg::WriteOutcome outcome;
                     const Status s =
                         pg::Delete(conn, *sql_, options_, key, &outcome);
                     *commit = outcome.commit;
                     if (s.ok() && outcome.reclaimed) {
                       op->AddEvent(event::kGcDeleteObject);
                     }
                     return s;
                   });
}

// Shared by the batch writers. The removed count is assigned before the status is checked, since a
// commit settled by the next attempt returns OK without running this lambda again, and the count
// must survive from the earlier run. It is assigned, not added, so a rolled back attempt leaves
// nothing in it. Metrics are reported only by a run that itself returned OK.
Status PgBackend::RunSteps(const std::vector<pg::BatchStep>& steps,
                           TracedOp* op, uint64_t* removed) {
  return RunWriter(
      op, UnknownCommit::kResolve,
      [&](pg::Connection* conn, pg::CommitResult* commit) {
        pg::BatchOutcome outcome;
        const Status s =
            pg::WriteSteps(conn, *sql_, options_, steps, NowMicros(), &outcome);
        *commit = outcome.commit;
        // Also when the commit's outcome is left to be resolved.
        if (removed != nullptr)
          *removed = static_cast<uint64_t>(outcome.removed);
        if (!s.ok()) return s;
        const OperationNames::Pairs& names = op->names().pairs;
        const Metrics& metrics = op->metrics();
        if (outcome.dedup_hits != 0) {
          metrics.Counter(names.dedup_hit_total, outcome.dedup_hits);
        }
        if (outcome.objects_created != 0) {
          metrics.Counter(names.dedup_miss_total, outcome.objects_created);
          metrics.Counter(names.object_created_total, outcome.objects_created);
        }
        if (outcome.noop_overwrites != 0) {
          metrics.Counter(names.noop_overwrite_total, outcome.noop_overwrites);
        }
        if (outcome.renewals != 0) {
          metrics.Counter(names.object_renewed_total, outcome.renewals);
        }
        return s;
      });
}

// Needs one content hash per pair, in the same order, as both are read by one index.
Status PgBackend::PutMany(const std::vector<KeyValueView>& pairs,
                          const std::vector<std::string>& content_hashes,
                          TracedOp* op) {
  std::vector<pg::BatchStep> steps(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    steps[i] = {true, pairs[i].first, pairs[i].second, content_hashes[i]};
  }
  return RunSteps(steps, op, nullptr);
}

// Hashes are matched by position across puts and deletes alike: for put a, delete b, put c, the
// hash of c is at index 2, and index 1 must exist too.
Status PgBackend::Write(const WriteBatch& batch,
                        const std::vector<std::string>& content_hashes,
                        TracedOp* op) {
  const std::vector<WriteBatch::Operation>& ops = batch.operations();
  std::vector<pg::BatchStep> steps(ops.size());
  for (size_t i = 0; i < ops.size(); ++i) {
    const bool put = ops[i].type == WriteBatch::OpType::kPut;
    steps[i] = {put, ops[i].key, put ? std::string_view(ops[i].value) : "",
                content_hashes[i]};
  }
  return RunSteps(steps, op, nullptr);
}

Status PgBackend::DeleteMany(const std::vector<std::string_view>& keys,
                             uint64_t* existed_count, TracedOp* op) {
  std::vector<pg::BatchStep> steps(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) steps[i] = {false, keys[i], "", ""};
  // RunSteps writes this even when it fails, so it is copied to the caller only on success.
  uint64_t removed = 0;
  const Status s = RunSteps(steps, op, &removed);
  if (s.ok()) *existed_count = removed;
  return s;
}

}  // namespace internal
}  // namespace vellamor
