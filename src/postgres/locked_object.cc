// Copyright 2026 The Vellamor Authors.

#include "postgres/locked_object.h"

#include <vector>

#include "postgres/pg_messages.h"

namespace vellamor {
namespace internal {
namespace pg {

LockSql::LockSql(const StoreSql& sql) {
  const std::string& s = sql.schema;
  lock_keys = "SELECT key_head FROM " + s +
              ".keys WHERE object_id = $1 ORDER BY key_head, "
              "key_tail_digest FOR UPDATE";
  lock_object =
      "SELECT refcount, created, accessed, size, "
      "pg_current_xact_id()::text::bigint FROM " +
      s + ".objects WHERE id = $1 FOR UPDATE";
  count_keys = "SELECT count(*) FROM " + s + ".keys WHERE object_id = $1";
  delete_keys = "DELETE FROM " + s + ".keys WHERE object_id = $1";
}

rocksdb::Status LockObjectWithKeys(Connection* conn, const LockSql& sql,
                                   int64_t id, LockedObject* out) {
  *out = LockedObject();
  // Each statement of the pipeline runs once the one before holds its
  // locks, with a snapshot of its own: the count sees every key that a
  // writer committed before the object's lock was granted.
  std::vector<Result> results;
  const rocksdb::Status s =
      conn->ExecAll({{sql.lock_keys.c_str(), {Param::Int64(id)}},
                     {sql.lock_object.c_str(), {Param::Int64(id)}},
                     {sql.count_keys.c_str(), {Param::Int64(id)}}},
                    &results);
  if (!s.ok()) return s;
  const Result& object = results[1];
  if (object.rows() != 1) return rocksdb::Status::OK();
  if (results[2].rows() != 1) {
    return rocksdb::Status::Corruption(msg::kUnexpectedResult);
  }
  out->keys = results[0].rows();
  if (results[2].Int64(0, 0) != out->keys) {
    return rocksdb::Status::TryAgain(msg::kKeysMovedDuringRemoval);
  }
  out->exists = true;
  out->refcount = object.Int64(0, 0);
  out->created = object.Int64(0, 1);
  out->accessed = object.Int64(0, 2);
  out->size = object.Int64(0, 3);
  out->xid = static_cast<uint64_t>(object.Int64(0, 4));
  return rocksdb::Status::OK();
}

}  // namespace pg
}  // namespace internal
}  // namespace vellamor
