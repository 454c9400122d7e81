// Copyright 2026 The Vellamor Authors.

#include <algorithm>
#include <numeric>
#include <vector>

#include "messages.h"
#include "postgres/statements.h"

namespace vellamor {
namespace internal {
namespace pg {
namespace {

// How long a batch's step waits for a lock, at most.
constexpr int64_t kStepLockTimeoutMs = 20;

}  // namespace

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
  // 1. Every key, in that order, in one round trip: a key with a put among
  //    its steps by its placeholder (as Put locks a new key), the others by
  //    the locking read alone (a missing key locks nothing, and stays
  //    missing to this transaction's later reads).
  std::vector<Statement> key_locks;
  for (size_t position = 0; position < order.size();) {
    const size_t first = order[position];
    bool any_put = false;
    size_t next = position;
    for (;
         next < order.size() && parts[order[next]].head == parts[first].head &&
         parts[order[next]].tail_digest == parts[first].tail_digest;
         ++next) {
      any_put = any_put || steps[order[next]].put;
    }
    const Param head = Param::Bytes(parts[first].head);
    const Param digest = Param::Bytes(parts[first].tail_digest);
    if (any_put) {
      key_locks.push_back({sql.insert_key_placeholder.c_str(),
                           {head, digest, Param::Bytes(parts[first].tail)}});
    }
    key_locks.push_back({sql.lock_key.c_str(), {head, digest}});
    position = next;
  }
  // Then every wait of the steps is cut short. A step may still have to
  // wait: for a key this batch found missing above and that a concurrent
  // writer has since created, for a new content's insert that meets a
  // concurrent writer inserting or removing the same content, for an
  // object whose count a delete lowers. Such a wait, out of the key order,
  // could close a cycle that the server would find only after its deadlock
  // check's second: it ends the attempt instead, which is retried.
  key_locks.push_back(
      {sql.set_local_lock_timeout.c_str(),
       {Param::Int64(
           options.lock_timeout_ms > 0
               ? std::min<int64_t>(options.lock_timeout_ms, kStepLockTimeoutMs)
               : kStepLockTimeoutMs)}});
  rocksdb::Status locked = conn->ExecAll(key_locks);
  if (!locked.ok()) return locked;

  // 2. The steps. Once one has locked an object, the later ones take row
  //    locks without waiting at all (NOWAIT).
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
            : StageDelete(conn, sql, options, parts[i], /*holds_locks=*/wrote,
                          &outcome, &tail, &delta);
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
  AddCounts(sql, delta, &tail);
  out->commit = txn.Commit(xid, tail);
  return out->commit.status;
}

}  // namespace pg
}  // namespace internal
}  // namespace vellamor
