// Copyright 2026 The Vellamor Authors.

#include <algorithm>
#include <numeric>
#include <string>
#include <string_view>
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
  key_locks.reserve(order.size() * 2 + steps.size());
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
  // With them, in the same round trip, where each new content is stored
  // now (read without a lock: the objects are locked next, in id order).
  const std::string find_content =
      "SELECT id FROM " + sql.schema + ".objects WHERE hash = $1";
  std::vector<std::string_view> contents;
  for (const BatchStep& step : steps) {
    if (step.put) contents.push_back(step.hash);
  }
  std::sort(contents.begin(), contents.end());
  contents.erase(std::unique(contents.begin(), contents.end()), contents.end());
  const size_t key_statements = key_locks.size();
  for (std::string_view hash : contents) {
    key_locks.push_back({find_content.c_str(), {Param::Bytes(hash)}});
  }
  std::vector<Result> results;
  rocksdb::Status locked = conn->ExecAll(key_locks, &results);
  if (!locked.ok()) return locked;

  // 2. Every object that exists and that the steps will touch, in id
  //    order, one statement each in one round trip: the objects the keys
  //    name (read under the key locks, so they stay the ones named) and
  //    the stored contents. This is the order a single put takes them in
  //    after its key, so the waits here, normal ones, close no cycle with
  //    any writer's.
  std::vector<int64_t> ids;
  for (size_t r = 0; r < results.size(); ++r) {
    const Result& result = results[r];
    for (int row = 0; row < result.rows(); ++row) {
      if (r < key_statements) {
        // The key locks: a placeholder's insert has no rows; a locked key
        // names its object or nothing.
        if (!result.IsNull(row, 0)) {
          ids.push_back(result.Int64(row, 0));
        }
      } else {
        ids.push_back(result.Int64(row, 0));
      }
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<Statement> object_locks;
  for (int64_t id : ids) {
    object_locks.push_back(
        {sql.lock_objects.c_str(), {Param::Int64(id), Param::Null()}});
  }
  // Then every later wait is cut short. Only one remains: a new content's
  // insert that meets a concurrent writer inserting the same content (or
  // one stored it since the look above, which the steps do not wait for).
  // That writer holds what it inserted out of any order this batch knows,
  // so the wait ends the attempt instead of risking a cycle the server
  // would find only after its deadlock check's second.
  object_locks.push_back(
      {sql.set_local_lock_timeout.c_str(),
       {Param::Int64(
           options.lock_timeout_ms > 0
               ? std::min<int64_t>(options.lock_timeout_ms, kStepLockTimeoutMs)
               : kStepLockTimeoutMs)}});
  locked = conn->ExecAll(object_locks);
  if (!locked.ok()) return locked;

  // 3. The steps, in the key order. Everything they lock this batch holds
  //    already, so they take their row locks without waiting (NOWAIT): a
  //    row held elsewhere is one this batch could not know of above, and
  //    ends the attempt, which is retried.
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
                       now_us, /*holds_locks=*/true, &outcome, &tail, &delta)
            : StageDelete(conn, sql, options, parts[i], /*holds_locks=*/true,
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
  // The stripe's update may wait for another transaction that drew the
  // same stripe, until that one's commit ends. A stripe is every writer's
  // last lock, so that wait is part of no cycle: it gets the session's
  // time-out back, not the steps' short one, which a commit waiting for
  // the server's disk (or a standby) outlasts.
  std::vector<Statement> tail;
  tail.push_back(
      {sql.set_local_lock_timeout.c_str(),
       {Param::Int64(options.lock_timeout_ms > 0 ? options.lock_timeout_ms
                                                 : 0)}});
  AddCounts(sql, delta, &tail);
  out->commit = txn.Commit(xid, tail);
  return out->commit.status;
}

}  // namespace pg
}  // namespace internal
}  // namespace vellamor
