// Copyright 2026 The Vellamor Authors.
//
// An object and every key naming it, locked in the data path's order, for
// the transactions that remove an object or change its count outside the
// data path (maintenance, the check's repairs); and the attempt loop those
// transactions run under.

#ifndef VELLAMOR_SRC_POSTGRES_LOCKED_OBJECT_H_
#define VELLAMOR_SRC_POSTGRES_LOCKED_OBJECT_H_

#include <cstdint>
#include <string>

#include "postgres/connection.h"
#include "postgres/schema.h"
#include "retry_policy.h"
#include "rocksdb/status.h"
#include "vellamor/options.h"

namespace vellamor {
namespace internal {
namespace pg {

// An object's row as its lock read it.
struct LockedObject {
  bool exists = false;
  int64_t refcount = 0;
  int64_t created = 0;
  int64_t accessed = 0;
  int64_t size = 0;
  int64_t keys = 0;  // the keys naming it, all locked
  uint64_t xid = 0;  // the transaction's id, for its commit
};

// The statements of LockObjectWithKeys, for one store.
struct LockSql {
  explicit LockSql(const StoreSql& sql);
  std::string lock_keys, lock_object, count_keys, delete_keys;
};

// In the open transaction of `conn`: locks the keys naming object `id` (in
// key order), then the object's row, then counts the keys naming it afresh,
// in one round trip. Taking a key's lock after the object's would invert
// the order a put takes them in, so when the fresh count differs from the
// keys locked (a writer made another key name the object meanwhile) the
// attempt ends with TryAgain, and the next one locks that key too.
// Returns: OK (`out->exists` false when the object is gone); TryAgain;
// the statement's failure.
rocksdb::Status LockObjectWithKeys(Connection* conn, const LockSql& sql,
                                   int64_t id, LockedObject* out);

// The retry policy's attempts for one transaction outside the traced
// operations (a removal, a repair): a retryable refusal (a lock time-out,
// a deadlock, keys that moved under the attempt) is tried again after the
// policy's backoff, up to Options::max_retries attempts (at least one).
// Returns the last attempt's status: still retryable when every one was.
template <typename Attempt>
rocksdb::Status RunAttempts(const Options& options, Attempt&& attempt) {
  for (uint32_t i = 0;; ++i) {
    rocksdb::Status s = attempt();
    if (!IsRetryable(s) || static_cast<int64_t>(i) + 1 >= options.max_retries) {
      return s;
    }
    Backoff(options, i, nullptr);
  }
}

}  // namespace pg
}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_POSTGRES_LOCKED_OBJECT_H_
