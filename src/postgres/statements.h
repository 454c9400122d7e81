// Copyright 2026 The Vellamor Authors.
//
// The data path's statements on one connection: put, get and delete of one
// key, each one attempt (one transaction, or one statement for get). The
// caller brings a validated key, the value's content hash and the store's
// clock reading `now_us` (the server's clock is never used), and retries
// the retryable statuses through the store's retry policy.
//
// Locking, at READ COMMITTED, always in one order so that writers never
// deadlock one another: the key's row first (a new key locked by inserting
// a placeholder row, since SELECT ... FOR UPDATE of a missing row locks
// nothing), then the objects that exist (the key's present one and the new
// content's) in id order, then a new object last, then one counter stripe.
// Each statement takes one locking decision and reads what it locks: a
// statement that locked one row and changed another from its own snapshot
// would miss a concurrent writer's new object.
//
// Round trips: a put makes two. The first carries the BEGIN, the key's
// placeholder, its locking read and the locking read of the objects that
// exist (the key's by a sub-select that runs under the key's lock); the
// second the writes, a new object's insert first, the counter stripe and
// the COMMIT. A new object's insert that meets the same content stored
// meanwhile fails, which ends the attempt (TryAgain) rather than waiting
// out of order. A put that changes nothing ends with a ROLLBACK instead.
//
// A commit whose outcome is unknown (the connection dropped during COMMIT)
// returns IOError "connection to PostgreSQL lost during COMMIT: ..." with
// CommitOutcome::kUnknown and the transaction id in the outcome; the caller
// asks ResolveCommit on a new connection. Retrying a put after it is
// harmless (the key ends naming the same content either way); a delete
// must be resolved first, since its retry would report NotFound for a
// delete that did happen.

#ifndef VELLAMOR_SRC_POSTGRES_STATEMENTS_H_
#define VELLAMOR_SRC_POSTGRES_STATEMENTS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "postgres/connection.h"
#include "postgres/schema.h"
#include "rocksdb/status.h"
#include "vellamor/options.h"

namespace vellamor {
namespace internal {
namespace pg {

// What a put or delete did, for the operation's reporting.
struct WriteOutcome {
  bool had_old = false;         // the key named an object before
  bool dedup_hit = false;       // the content was stored already
  bool noop_overwrite = false;  // the key named this content already
  bool renewed = false;         // an expired object was renewed
  bool reclaimed = false;       // the old object's count reached 0 and it went
  int64_t reclaimed_bytes = 0;
  int64_t object_id = 0;  // the object the key names afterwards (put)
  uint64_t xid = 0;       // the transaction's id, read with the key's lock
  CommitResult commit;
};

// What a transaction's writes change in the store's totals.
struct CountsDelta {
  int64_t keys = 0;
  int64_t objects = 0;
  int64_t bytes = 0;
};

// Appends to `tail` the statement that adds `delta` to a counter stripe
// drawn for this transaction (DrawStripe), unless `delta` changes nothing.
// Called once per transaction.
void AddCounts(const StoreSql& sql, const CountsDelta& delta,
               std::vector<Statement>* tail);

// Makes `key` name the content `value` (SHA-256 `hash`). Options read:
// enable_gc, default_ttl_seconds. Returns: OK; Corruption "refcount
// underflow" when the key names an object that is gone (removed by
// maintenance) or has no references; a retryable status (Busy, TimedOut,
// TryAgain: the key removed while it was locked, or the content stored by
// a concurrent writer meanwhile) to retry; IOError for a lost connection or an
// unknown commit.
rocksdb::Status Put(Connection* conn, const StoreSql& sql,
                    const Options& options, std::string_view key,
                    std::string_view value, std::string_view hash,
                    uint64_t now_us, WriteOutcome* out);

// The steps of Put and Delete inside a transaction that the caller opened
// and ends (a batch's: Put and Delete are one of these in a transaction of
// their own). They lock and decide; the statements that only carry out
// what was decided go to `*tail`, to be run before the next step or with
// the COMMIT, and the change of the totals to `*delta`. `parts` (SplitKey)
// and the bytes given must outlive `*tail`. `holds_locks`: the transaction
// holds locks already (a batch's keys, and what its earlier steps locked),
// so that waiting for a row another writer holds could close a cycle: the
// step waits for nothing then, and a row held elsewhere ends it with
// TryAgain (the attempt is rolled back and retried). StageDelete returns
// NotFound for a missing key (or a placeholder of this transaction's),
// which leaves the transaction usable.
rocksdb::Status StagePut(Connection* conn, const StoreSql& sql,
                         const Options& options, const KeyParts& parts,
                         std::string_view value, std::string_view hash,
                         uint64_t now_us, bool holds_locks, WriteOutcome* out,
                         std::vector<Statement>* tail, CountsDelta* delta);
rocksdb::Status StageDelete(Connection* conn, const StoreSql& sql,
                            const Options& options, const KeyParts& parts,
                            bool holds_locks, WriteOutcome* out,
                            std::vector<Statement>* tail, CountsDelta* delta);

// One step of a batch: a put of `value` (content hash `hash`) under `key`,
// or a delete of `key`. The views must outlive the call.
struct BatchStep {
  bool put = true;
  std::string_view key;
  std::string_view value;
  std::string_view hash;
};

// What a batch did, for the operation's reporting.
struct BatchOutcome {
  int64_t dedup_hits = 0;
  int64_t objects_created = 0;
  int64_t noop_overwrites = 0;
  int64_t renewals = 0;
  int64_t removed = 0;  // deletes that found their key
  int64_t reclaimed = 0;
  CommitResult commit;
};

// Runs `steps` in one transaction, all or nothing: each put as Put, each
// delete as Delete except that a missing key is skipped, and the batch
// ends where the same calls one by one, in order, end. Locking, in the
// order a single put takes its locks: first every key of the batch, in the
// keys table's order (a put's key by its placeholder, as Put locks it), in
// one round trip; then every object that exists and that the steps touch
// (the ones the keys name, the stored contents of the puts) in id order,
// in one round trip, waiting as long as the store's lock time-out allows;
// then the steps, which hold what they lock already (StagePut and
// StageDelete with `holds_locks`) and insert new objects last. Only a
// concurrent writer of the same new content can end an attempt on a lock.
// Returns: OK; the first failing step's status (the transaction rolled
// back: nothing of the batch stays); a retryable status; IOError (an
// unknown commit included).
rocksdb::Status WriteSteps(Connection* conn, const StoreSql& sql,
                           const Options& options,
                           const std::vector<BatchStep>& steps, uint64_t now_us,
                           BatchOutcome* out);

// What a get found.
struct ReadOutcome {
  bool expired = false;
  bool touched = false;  // the access time was moved to now
};

// Reads the value `key` names into `*value`, and records the access when
// the update interval has passed. Options read: default_ttl_seconds,
// track_access_time, lru_update_interval_seconds. Returns: OK; NotFound (a
// missing key, or a key whose object is gone); NotFound "Object expired";
// IOError.
rocksdb::Status Get(Connection* conn, const StoreSql& sql,
                    const Options& options, std::string_view key,
                    uint64_t now_us, std::string* value, ReadOutcome* out);

// Reads the values of `keys` from one snapshot (a REPEATABLE READ READ
// ONLY transaction, its reads in one round trip): `(*values)[i]` and
// `(*statuses)[i]` as Get would answer for `keys[i]`. Access times are then
// recorded once per object, as Get records them. `*expired` gets the keys
// found expired. Returns OK with the outcomes, or the failure that kept the
// batch from being read.
rocksdb::Status GetMany(Connection* conn, const StoreSql& sql,
                        const Options& options,
                        const std::vector<std::string_view>& keys,
                        uint64_t now_us, std::vector<std::string>* values,
                        std::vector<rocksdb::Status>* statuses,
                        int64_t* expired);

// The id of the object `key` names, 8 bytes (big-endian). Returns OK;
// NotFound for a missing key; IOError.
rocksdb::Status GetObjectId(Connection* conn, const StoreSql& sql,
                            std::string_view key, std::string* id);

// Removes `key`, releasing its object (reclaimed at 0 references when
// enable_gc). Returns: OK; NotFound for a missing key; Corruption
// "refcount underflow" when the object is gone or has no references; a
// retryable status; IOError (an unknown commit included, see above).
rocksdb::Status Delete(Connection* conn, const StoreSql& sql,
                       const Options& options, std::string_view key,
                       WriteOutcome* out);

}  // namespace pg
}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_POSTGRES_STATEMENTS_H_
