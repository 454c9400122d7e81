// Copyright 2026 The Vellamor Authors.

#include "postgres/check_repairs.h"

#include <vector>

#include "postgres/pg_messages.h"
#include "postgres/statements.h"

namespace vellamor {
namespace internal {
namespace pg {
namespace {

// A SHA-256 content hash.
constexpr size_t kHashBytes = 32;

}  // namespace

// The result is true only when the last attempt returned OK and left done set. A repair that
// cannot be made reports OK with done false, so a refusal and a database error both come out as
// false here.
bool Repairs::Run(const PlannedRepair& repair) {
  bool done = true;
  const rocksdb::Status s = RunAttempts(options_, [&] {
    done = true;
    switch (repair.kind) {
      case PlannedRepair::kDropKey:
        return DropKey(repair);
      case PlannedRepair::kRecount:
        return Recount(repair.object_id);
      case PlannedRepair::kRewriteHash:
        return RewriteHash(repair.object_id, &done);
      case PlannedRepair::kRewriteSize:
        return RewriteSize(repair.object_id, &done);
      case PlannedRepair::kSetTotals:
        return SetTotals();
    }
    return rocksdb::Status::OK();
  });
  return s.ok() && done;
}

// Removes the key only if it still names the planned object and that object is still absent, since
// the plan may be out of date by now. Both tests run after the key's row is locked.
rocksdb::Status Repairs::DropKey(const PlannedRepair& repair) {
  const Param head = Param::Bytes(repair.key_head);
  const Param digest = Param::Bytes(repair.key_tail_digest);
  Transaction txn(conn_);
  txn.Begin();
  Result key;
  rocksdb::Status s = conn_->Exec(sql_.lock_key.c_str(), {head, digest}, &key);
  if (!s.ok()) return s;
  if (key.rows() != 1) return rocksdb::Status::OK();  // gone meanwhile
  // A key with a NULL object id names nothing, so it skips both tests and goes straight to the
  // delete.
  if (!key.IsNull(0, 0)) {
    // A writer re-pointed it: it wins.
    if (key.Int64(0, 0) != repair.object_id) return rocksdb::Status::OK();
    const std::string exists =
        "SELECT count(*) FROM " + sql_.schema + ".objects WHERE id = $1";
    Result found;
    s = conn_->Exec(exists.c_str(), {Param::Int64(repair.object_id)}, &found);
    if (!s.ok()) return s;
    if (found.rows() != 1 || found.Int64(0, 0) != 0) {
      return rocksdb::Status::OK();
    }
  }
  // The delete and the key total's decrement travel with the COMMIT, so both take effect or
  // neither does. The counter update is appended after the delete, which keeps stripes the last
  // thing locked.
  std::vector<Statement> tail = {{sql_.delete_key.c_str(), {head, digest}}};
  AddCounts(sql_, {-1, 0, 0}, &tail);
  return txn.Commit(static_cast<uint64_t>(key.Int64(0, 1)), tail).status;
}

// With a refcount of 5 and 3 keys naming the object, 3 is written. The counter stripes stay as
// they are, because they total keys, objects and bytes, not refcounts.
rocksdb::Status Repairs::Recount(int64_t id) {
  Transaction txn(conn_);
  txn.Begin();
  LockedObject object;
  const rocksdb::Status s = LockObjectWithKeys(conn_, lock_sql_, id, &object);
  if (!s.ok() || !object.exists || object.refcount == object.keys) return s;
  const std::string update =
      "UPDATE " + sql_.schema + ".objects SET refcount = $2 WHERE id = $1";
  return txn
      .Commit(object.xid,
              {{update.c_str(), {Param::Int64(id), Param::Int64(object.keys)}}})
      .status;
}

rocksdb::Status Repairs::RewriteHash(int64_t id, bool* done) {
  Transaction txn(conn_);
  txn.Begin();
  const std::string lock = "SELECT hash, value FROM " + sql_.schema +
                           ".objects WHERE id = $1 FOR UPDATE";
  Result object;
  rocksdb::Status s = conn_->Exec(lock.c_str(), {Param::Int64(id)}, &object);
  if (!s.ok()) return s;
  // A missing row, or a hash that has 32 bytes by now, leaves nothing to repair and counts as
  // success.
  if (object.rows() != 1 || object.Bytes(0, 0).size() == kHashBytes) {
    return rocksdb::Status::OK();
  }
  std::string hash;
  if (!hasher_.StoreHash(object.Bytes(0, 1), &hash)) {
    *done = false;
    return rocksdb::Status::OK();
  }
  // Another object with this content already: the two cannot be told
  // apart from here, and neither value is removed.
  const std::string taken =
      "SELECT count(*), pg_current_xact_id()::text::bigint FROM " +
      sql_.schema + ".objects WHERE hash = $1";
  Result holders;
  s = conn_->Exec(taken.c_str(), {Param::Bytes(hash)}, &holders);
  if (!s.ok()) return s;
  // This object's own hash has the wrong length and cannot match, so a count above zero means
  // another row.
  if (holders.rows() != 1 || holders.Int64(0, 0) != 0) {
    *done = false;
    return rocksdb::Status::OK();
  }
  const std::string update =
      "UPDATE " + sql_.schema + ".objects SET hash = $2 WHERE id = $1";
  return txn
      .Commit(static_cast<uint64_t>(holders.Int64(0, 1)),
              {{update.c_str(), {Param::Int64(id), Param::Bytes(hash)}}})
      .status;
}

// If the recorded size is 10 and the value has 12 bytes, size becomes 12 and the byte total grows
// by 2, in one commit.
rocksdb::Status Repairs::RewriteSize(int64_t id, bool* done) {
  Transaction txn(conn_);
  txn.Begin();
  const std::string lock =
      "SELECT hash, value, size, pg_current_xact_id()::text::bigint FROM " +
      sql_.schema + ".objects WHERE id = $1 FOR UPDATE";
  Result object;
  const rocksdb::Status s =
      conn_->Exec(lock.c_str(), {Param::Int64(id)}, &object);
  if (!s.ok()) return s;
  if (object.rows() != 1) return rocksdb::Status::OK();
  // This view points into the result's memory, so object must outlive its use.
  const std::string_view value = object.Bytes(0, 1);
  const auto length = static_cast<int64_t>(value.size());
  const int64_t size = object.Int64(0, 2);
  if (size == length) return rocksdb::Status::OK();
  // The length is trusted only when the value matches its recorded hash; otherwise a damaged
  // value's length would be recorded as right.
  if (!hasher_.Sound(value, object.Bytes(0, 0))) {
    *done = false;
    return rocksdb::Status::OK();
  }
  const std::string update =
      "UPDATE " + sql_.schema + ".objects SET size = $2 WHERE id = $1";
  std::vector<Statement> tail = {
      {update.c_str(), {Param::Int64(id), Param::Int64(length)}}};
  AddCounts(sql_, {0, 0, length - size}, &tail);
  return txn.Commit(static_cast<uint64_t>(object.Int64(0, 3)), tail).status;
}

// Corrects the totals by adding a difference, not by overwriting each stripe.
rocksdb::Status Repairs::SetTotals() {
  Transaction txn(conn_);
  txn.Begin();
  const std::string lock = "SELECT pg_current_xact_id()::text::bigint FROM " +
                           sql_.schema + ".counters ORDER BY stripe FOR UPDATE";
  const std::string actual = "SELECT (SELECT count(*) FROM " + sql_.schema +
                             ".keys), count(*), coalesce(sum(size), "
                             "0)::bigint FROM " +
                             sql_.schema + ".objects";
  std::vector<Result> results;
  // The order matters: under READ COMMITTED each statement sees a fresh snapshot, so counting
  // after the lock includes writers that committed while it waited.
  const rocksdb::Status s = conn_->ExecAll({{lock.c_str(), {}},
                                            {actual.c_str(), {}},
                                            {sql_.read_totals.c_str(), {}}},
                                           &results);
  if (!s.ok()) return s;
  // Without a stripe row there is no transaction id to read for the commit.
  if (results[0].rows() == 0 || results[1].rows() != 1 ||
      results[2].rows() != 1) {
    return rocksdb::Status::Corruption(msg::kUnexpectedResult);
  }
  // Rows minus stripes: 10 keys against a total of 12 gives -2, which brings the total to 10.
  const int64_t keys = results[1].Int64(0, 0) - results[2].Int64(0, 0);
  const int64_t objects = results[1].Int64(0, 1) - results[2].Int64(0, 1);
  const int64_t bytes = results[1].Int64(0, 2) - results[2].Int64(0, 2);
  if (keys == 0 && objects == 0 && bytes == 0) return rocksdb::Status::OK();
  return txn
      .Commit(static_cast<uint64_t>(results[0].Int64(0, 0)),
              {{sql_.add_counts.c_str(),
                {Param::Int64(0), Param::Int64(keys), Param::Int64(objects),
                 Param::Int64(bytes)}}})
      .status;
}

}  // namespace pg
}  // namespace internal
}  // namespace vellamor
