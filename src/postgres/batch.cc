// Copyright 2026 The Vellamor Authors.

#include <algorithm>
#include <numeric>
#include <vector>

#include "messages.h"
#include "postgres/statements.h"

namespace vellamor {
namespace internal {
namespace pg {

rocksdb::Status WriteSteps(Connection* conn, const StoreSql& sql,
                           const Options& options,
                           const std::vector<BatchStep>& steps, uint64_t now_us,
                           BatchOutcome* out) {
  *out = BatchOutcome();
  std::vector<KeyParts> parts(steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    if (!SplitKey(steps[i].key, &parts[i])) {
      return rocksdb::Status::IOError(internal::msg::kDigestFailed);
    }
  }
  // The keys are locked in the keys table's order, whatever the batch's:
  // two batches then never wait for each other's keys in opposite orders.
  // The steps of one key keep their order (the sort is stable), and steps
  // of different keys commute, so the batch ends where its steps one by one
  // in the given order end.
  std::vector<size_t> order(steps.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (parts[a].head != parts[b].head) return parts[a].head < parts[b].head;
    return parts[a].tail_digest < parts[b].tail_digest;
  });

  Transaction txn(conn);
  txn.Begin();
  CountsDelta delta;
  uint64_t xid = 0;
  bool wrote = false;
  for (size_t position = 0; position < order.size(); ++position) {
    const size_t i = order[position];
    const BatchStep& step = steps[i];
    std::vector<Statement> tail;
    WriteOutcome outcome;
    rocksdb::Status s =
        step.put
            ? StagePut(conn, sql, options, parts[i], step.value, step.hash,
                       now_us, /*holds_locks=*/wrote, &outcome, &tail, &delta)
            : StageDelete(conn, sql, options, parts[i], &outcome, &tail,
                          &delta);
    if (!step.put && s.IsNotFound()) continue;  // nothing to remove
    if (!s.ok()) return s;
    wrote = true;
    if (xid == 0) xid = outcome.xid;
    if (step.put) {
      out->dedup_hits += outcome.dedup_hit ? 1 : 0;
      out->objects_created += outcome.dedup_hit ? 0 : 1;
      out->noop_overwrites += outcome.noop_overwrite ? 1 : 0;
      out->renewals += outcome.renewed ? 1 : 0;
    } else {
      ++out->removed;
    }
    out->reclaimed += outcome.reclaimed ? 1 : 0;
    // Carried out before the next step, which may read what it changes.
    if (!tail.empty()) {
      s = conn->ExecAll(tail);
      if (!s.ok()) return s;
    }
  }
  if (!wrote) {
    // Nothing was locked, so nothing changed: the transaction rolls back.
    out->commit.outcome = CommitOutcome::kCommitted;
    return rocksdb::Status::OK();
  }
  std::vector<Statement> tail;
  AddCounts(conn, sql, delta, &tail);
  out->commit = txn.Commit(xid, tail);
  return out->commit.status;
}

}  // namespace pg
}  // namespace internal
}  // namespace vellamor
