// Copyright 2026 The Vellamor Authors.
//
// The repairs of the PostgreSQL backend's check (check.h), each one
// transaction that locks what it changes and looks at the problem again
// under those locks. A repair that finds the problem gone (the object or
// key removed, the figure right again) has succeeded.

#ifndef VELLAMOR_SRC_POSTGRES_CHECK_REPAIRS_H_
#define VELLAMOR_SRC_POSTGRES_CHECK_REPAIRS_H_

#include <cstdint>
#include <string>

#include "postgres/connection.h"
#include "postgres/locked_object.h"
#include "postgres/schema.h"
#include "rocksdb/check/value_hasher.h"
#include "vellamor/options.h"

namespace vellamor {
namespace internal {
namespace pg {

// One planned repair. The kinds run in this order: the totals last, once
// the others have changed what they count.
struct PlannedRepair {
  enum Kind { kDropKey, kRecount, kRewriteHash, kRewriteSize, kSetTotals };
  Kind kind;
  size_t problem = 0;  // the problem it repairs
  int64_t object_id = 0;
  std::string key_head, key_tail_digest;  // kDropKey
};

class Repairs {
 public:
  Repairs(Connection* conn, const StoreSql& sql, const Options& options)
      : conn_(conn),
        sql_(sql),
        options_(options),
        lock_sql_(sql),
        hasher_(options) {}

  // True when the repair succeeded.
  bool Run(const PlannedRepair& repair);

 private:
  // A key that names no object goes (not when it names object_id no more,
  // or that object exists again).
  rocksdb::Status DropKey(const PlannedRepair& repair);
  // The object's count becomes the number of keys naming it.
  rocksdb::Status Recount(int64_t id);
  // A hash of the wrong length becomes the value's hash, when no other
  // object holds that.
  rocksdb::Status RewriteHash(int64_t id, bool* done);
  // A sound value's size becomes its length; the byte total moves with it.
  rocksdb::Status RewriteSize(int64_t id, bool* done);
  // The stripes' totals become what the rows hold, counted under the locks
  // of every stripe (writers update a stripe last, so none holds one while
  // it waits for anything else).
  rocksdb::Status SetTotals();

  Connection* conn_;
  const StoreSql& sql_;
  const Options& options_;
  const LockSql lock_sql_;
  const check::ValueHasher hasher_;
};

}  // namespace pg
}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_POSTGRES_CHECK_REPAIRS_H_
