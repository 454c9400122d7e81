// Copyright 2026 The Vellamor Authors.

#include "messages.h"
#include "postgres/pg_messages.h"
#include "postgres/statements.h"

namespace vellamor {
namespace internal {
namespace pg {

rocksdb::Status StageDelete(Connection* conn, const StoreSql& sql,
                            const Options& options, const KeyParts& parts,
                            bool holds_locks, WriteOutcome* out,
                            std::vector<Statement>* tail, CountsDelta* delta) {
  *out = WriteOutcome();
  const Param head = Param::Bytes(parts.head);
  const Param digest = Param::Bytes(parts.tail_digest);

  // 1. The key's row, locked; then removed.
  Result r;
  rocksdb::Status s = conn->Exec(
      holds_locks ? sql.lock_key_nowait.c_str() : sql.lock_key.c_str(),
      {head, digest}, &r);
  if (holds_locks && conn->last_sqlstate() == "55P03") {
    return rocksdb::Status::TryAgain(msg::kBatchLockHeld);
  }
  if (!s.ok()) return s;
  // A placeholder is a key this transaction locked for a put still to come
  // (a batch's): not there yet.
  if (r.rows() != 1 || r.IsNull(0, 0)) return rocksdb::Status::NotFound();
  const int64_t object_id = r.Int64(0, 0);
  out->xid = static_cast<uint64_t>(r.Int64(0, 1));
  out->had_old = true;

  // 2. The object's count, lowered by a statement of its own: it locks the
  //    row and reads the count it lowers, current as of the lock (a put
  //    that referenced the object meanwhile is counted). The same decrement
  //    folded into the key's statement would read the count from that
  //    statement's snapshot and lose a concurrent put's reference. (The two
  //    go in one round trip all the same.)
  std::vector<Result> results;
  s = conn->ExecAll(
      {{sql.delete_key.c_str(), {head, digest}},
       {sql.release_reference.c_str(), {Param::Int64(object_id)}}},
      &results);
  if (!s.ok()) return s;
  r = std::move(results[1]);
  if (r.rows() != 1) {
    return rocksdb::Status::Corruption(internal::msg::kRefcountUnderflow);
  }
  const int64_t left = r.Int64(0, 0);
  const int64_t size = r.Int64(0, 1);
  delta->keys -= 1;
  if (left == 0 && options.enable_gc) {
    tail->push_back({sql.delete_object.c_str(), {Param::Int64(object_id)}});
    out->reclaimed = true;
    out->reclaimed_bytes = size;
    delta->objects -= 1;
    delta->bytes -= size;
  }
  return rocksdb::Status::OK();
}

rocksdb::Status Delete(Connection* conn, const StoreSql& sql,
                       const Options& options, std::string_view key,
                       WriteOutcome* out) {
  *out = WriteOutcome();
  KeyParts parts;
  if (!SplitKey(key, &parts)) {
    return rocksdb::Status::IOError(internal::msg::kDigestFailed);
  }
  Transaction txn(conn);
  txn.Begin();
  std::vector<Statement> tail;
  CountsDelta delta;
  rocksdb::Status s = StageDelete(conn, sql, options, parts,
                                  /*holds_locks=*/false, out, &tail, &delta);
  if (!s.ok()) return s;
  // 3. The totals, on a stripe drawn for this transaction, last; with the
  // COMMIT.
  AddCounts(sql, delta, &tail);
  out->commit = txn.Commit(out->xid, tail);
  return out->commit.status;
}

}  // namespace pg
}  // namespace internal
}  // namespace vellamor
