// Copyright 2026 The Vellamor Authors.
//
// Store is a content-deduplicated key-value store on a RocksDB transactional
// database. Values with identical content are stored once, as an object with
// a reference count; user keys point to objects.
//
// Thread safety: every data operation may be called concurrently from several
// threads on one open store. Open, Close and the destructor must not overlap
// any other call on the same store, and calls of EmitCacheMetrics must not
// overlap each other.
//
// Processes: a store belongs to the process that opened it. In a child made
// by fork() while the store was open, every call that returns InvalidArgument
// "db is closed" on a closed store returns instead InvalidArgument "store was
// opened by process P and cannot be used in process C, a fork of it: a forked
// child must open the store itself"; Close and the destructor do nothing
// there, and the database is left to the parent. A child may open stores of
// its own. A child of a process with an open store that leaves through exit()
// skips the exit handlers registered before the fork (static destructors
// among them, one of which would wait for a thread of the parent); the C
// streams are flushed and the exit status is kept.

#ifndef VELLAMOR_INCLUDE_VELLAMOR_STORE_H_
#define VELLAMOR_INCLUDE_VELLAMOR_STORE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rocksdb/status.h"
#include "vellamor/check_options.h"
#include "vellamor/check_report.h"
#include "vellamor/health_stats.h"
#include "vellamor/log_salvage.h"
#include "vellamor/options.h"
#include "vellamor/store_settings.h"
#include "vellamor/write_batch.h"

namespace vellamor {

using Status = rocksdb::Status;

// One key/value pair of a batch put: views of the caller's bytes, which must
// stay valid for the call.
using KeyValueView = std::pair<std::string_view, std::string_view>;

namespace internal {
class Backend;
class HookedReads;
class StoreAccess;
}  // namespace internal

class Store {
 public:
  // Opens or creates the database directory `path` and on success stores the
  // new store in `*out`, destroying (and so closing) any store it held.
  // `path` may instead be a PostgreSQL connection URI (postgresql://... or
  // postgres://..., libpq's own syntax and environment), naming the store in
  // its `store` query parameter (default "vellamor"): the store is then one
  // schema of that database, shared by every process and host that opens
  // it, made when missing if Options::create_if_missing is set.
  // Returns:
  //   OK on success.
  //   InvalidArgument "out is null" if `out` is null.
  //   InvalidArgument "Semantic dedup not enabled. ..." for SEMANTIC
  //     deduplication; nothing is created on disk.
  //   InvalidArgument "path contains a NUL byte"; nothing is created on
  //     disk.
  //   IOError "cannot create the store at <path>: the parent directory
  //     <parent> does not exist" when neither `path` nor the directory that
  //     would hold it exists; nothing is created (parents never are).
  //   IOError "the store at <path> is already open in this process: ..." or
  //     "the store at <path> is locked by another process: ...", followed by
  //     the database's own text, when another store holds the database's
  //     lock; the lock is not waited for, so this comes at once. A read-only
  //     open (Options::read_only) takes no lock: it succeeds beside a
  //     read-write open of the same store, in this process or another.
  //   For a read-only open, the status of the database open when `path`
  //     holds no store (nothing is created), or IOError when the private
  //     working directory cannot be made.
  //   TryAgain "the read-only open could not catch up with a store that its
  //     owner keeps flushing; try again later" for a read-only open that
  //     found no moment, within about 10 s, when the owner was not flushing.
  //   For a URI: InvalidArgument "invalid PostgreSQL connection URI", "the
  //     store parameter is given more than once", "invalid store name
  //     '<name>': ..." or "connection pool size must be at least 1", before
  //     any server is asked; InvalidArgument "store '<name>' does not exist
  //     in the database (open it with create_if_missing to create it)";
  //     NotSupported "store '<name>' has schema version <v>; this version
  //     reads 1 and older"; Corruption "store '<name>' has a schema without
  //     its version record"; IOError "cannot connect to PostgreSQL at
  //     <uri>: ..." (the URI without its password, as in every message),
  //     or "PostgreSQL stores need libpq (libpq.so.5, version 14 or newer):
  //     ..." when the client library cannot be loaded.
  //   Corruption "the write-ahead log <file> is damaged at offset <n>
  //     (<what is wrong>), before its end; ..." when a log is damaged before
  //     its end and Options::salvage_damaged_log is not set; nothing on disk
  //     is changed, not even the database's own info log. A torn last
  //     record, which a crash leaves, is no damage: the open replays every
  //     record before it.
  //   Any other status of the database open (permissions, corruption),
  //   unchanged. On any failure `*out` is left as it was.
  static Status Open(const std::string& path, std::unique_ptr<Store>* out,
                     const Options& options);

  // Copies `options`. The store starts closed; Open is the way to get an open
  // one.
  explicit Store(const Options& options);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the store if it is still open.
  ~Store();

  // Stores `value` under `key`. Identical content (after normalization) is
  // stored once; a key that named another object releases it, and that object
  // is reclaimed when this was its last reference and Options::enable_gc.
  // Keys and values are arbitrary bytes, empty ones included.
  // Returns:
  //   OK on success, and for a put that changes nothing.
  //   InvalidArgument "db is closed" on a closed store.
  //   TimedOut "Put exceeded max_retries" when every attempt met a lock
  //     time-out or a retryable conflict, or when max_retries is 0 or less.
  //   IOError "BeginTransaction returned null".
  //   Corruption for malformed stored records ("refcount value is not
  //     uint64_le", "refcount underflow", "object_meta missing; best-effort
  //     cleanup done").
  //   Any other database failure, unchanged. A failed Put changes nothing.
  Status Put(std::string_view key, std::string_view value);

  // Reads the value stored under `key` into `*value_bytes_out`; its content is
  // unspecified unless OK is returned. May record the access time (a write).
  // Returns:
  //   OK on success.
  //   NotFound if the key does not exist or its object is gone.
  //   NotFound "Object expired" if the object outlived default_ttl_seconds.
  //   InvalidArgument "db is closed" or "value_bytes_out is null".
  //   Any other read failure, unchanged.
  Status Get(std::string_view key, std::string* value_bytes_out) const;

  // Removes `key`, releasing its object (reclaimed when that was its last
  // reference and Options::enable_gc).
  // Returns:
  //   OK on success.
  //   NotFound if the key does not exist.
  //   InvalidArgument "db is closed".
  //   TimedOut "Delete exceeded max_retries", IOError "BeginTransaction
  //     returned null", Corruption for malformed stored records, or any other
  //     database failure; a failed Delete changes nothing.
  Status Delete(std::string_view key);

  // Makes the write-ahead log durable (memtables are not flushed).
  // Returns OK, InvalidArgument "db is closed", or the failure of the sync.
  Status Flush();

  // Syncs the write-ahead log (a failure is only counted) and shuts the
  // database down. The store stays valid and closed; closing twice is
  // harmless. In a forked child it does nothing (see Processes above).
  void Close();

  // Exact number of user keys, by a scan of one snapshot.
  // Returns OK, InvalidArgument "db is closed" or "out_key_count is null", or
  // an iterator failure (then `*out_key_count` is not written).
  Status CountKeys(uint64_t* out_key_count) const;

  // Exact number of objects whose reference count is not 0, by a scan of one
  // snapshot. Returns OK, InvalidArgument "db is closed" or
  // "out_unique_value_count is null", Corruption "refcount value is not
  // uint64_le", or an iterator failure.
  Status CountUniqueValues(uint64_t* out_unique_value_count) const;

  // The number of user keys as CountKeys counts them (expired ones too), in
  // constant time: a running count that Open starts from one scan of the key
  // family and every committed write moves. Exact as of the writes that have
  // committed (a write's change lands just after its commit); safe with
  // concurrent writers. A read-only store, which follows another process's
  // writes, counts by CountKeys' scan instead.
  // Returns OK, InvalidArgument "db is closed" or "out_key_count is null",
  // or, on a read-only store, what CountKeys returns.
  Status CountKeysApprox(uint64_t* out_key_count) const;

  // The number of objects as CountUniqueValues counts them (reference count
  // not 0, expired ones too; orphans left out), in constant time, kept as
  // CountKeysApprox's count is.
  // Returns OK, InvalidArgument "db is closed" or "out_unique_value_count is
  // null", or, on a read-only store, what CountUniqueValues returns.
  Status CountUniqueValuesApprox(uint64_t* out_unique_value_count) const;

  // Estimated live data size of the object values, object metadata and user
  // keys; 0 when no estimate is available.
  // Returns OK, or InvalidArgument "db is closed" or "out_bytes is null".
  Status GetTotalStoreBytesApprox(uint64_t* out_bytes) const;

  // Total size in bytes of the values of all stored objects (each distinct
  // value once, orphans included), those already on disk when the store was
  // opened included: Open starts it from the sizes recorded in the objects'
  // metadata (one sequential scan of that family; records it cannot read are
  // left out), then every object a Put creates adds its size and every
  // committed removal subtracts it, clamped at 0. One atomic load; safe with
  // concurrent writers. Also answers on a closed store, with the last value
  // reached.
  uint64_t GetTotalStoreBytes() const;

  // Copies the id of the object `key` refers to into `*out_object_id`. No
  // expiry test is made.
  // Returns OK, NotFound for a missing key (output untouched), InvalidArgument
  // "db is closed" or "out_object_id is null", or a read failure.
  Status GetObjectId(std::string_view key, std::string* out_object_id) const;

  // Replaces `*out_keys` with the keys that begin with `prefix` (all keys when
  // it is empty), in bytewise order, at most `limit` of them (0 = no limit).
  // Returns OK, InvalidArgument "db is closed" or "out_keys is null", or an
  // iterator failure (the keys listed so far stay in `*out_keys`).
  Status ListKeys(std::vector<std::string>* out_keys, uint64_t limit,
                  std::string_view prefix) const;

  // Maintenance. Each of the three chooses objects to remove, removes each in
  // a transaction of its own that checks again, under the object's locks,
  // that it still qualifies (objects that are busy or no longer qualify are
  // skipped), and then removes every key that still names a removed object,
  // each in a transaction that locks the key and checks that it still names
  // that object (a writer that re-pointed the key in between wins). So no
  // key is left pointing at an object that the call removed. The count
  // returned is the number of objects removed; the keys removed are reported
  // under the counters "vellamor.sweep.keys_removed_total",
  // "vellamor.prune.keys_removed_total" and
  // "vellamor.evict.keys_removed_total". Safe to call while other threads
  // read and write.

  // Removes orphaned objects (count 0) and, with a time to live, expired
  // ones, and every key whose object is gone (of which no value, count or
  // metadata is left: a crash between the two removal steps, or a store
  // written by an earlier version). `*deleted_count` receives the number of
  // objects removed.
  // Returns:
  //   OK on success.
  //   InvalidArgument "db is closed" or "deleted_count is null".
  //   The failure of a scan or of a read it needs (Corruption, IOError):
  //     when the object scan fails nothing is removed; when the key scan
  //     fails the objects stay removed and are counted.
  Status Sweep(uint64_t* deleted_count);

  // Removes objects created more than `max_age_seconds` ago or last accessed
  // more than `max_idle_seconds` ago (0 ignores a limit), referenced or not,
  // and their keys. Both limits 0: nothing is scanned and nothing reported.
  // Returns OK, InvalidArgument "db is closed" or "deleted_count is null", or
  // the failure of a scan or read, as Sweep.
  Status Prune(uint64_t max_age_seconds, uint64_t max_idle_seconds,
               uint64_t* deleted_count);

  // Removes referenced objects, least recently accessed first, until
  // GetTotalStoreBytes() is at most `target_bytes`, and their keys. A target
  // at or above the total returns at once, unreported.
  // Returns OK, InvalidArgument "db is closed" or "evicted_count is null", or
  // the failure of the LRU walk or of a count read (the objects evicted
  // before it stay evicted, with their keys removed, and are counted in
  // `*evicted_count`), or of the key scan.
  Status EvictLRU(uint64_t target_bytes, uint64_t* evicted_count);

  // Fills `*stats` by scanning one snapshot; `*stats` is written only on OK.
  // Returns OK, InvalidArgument "db is closed" or "stats is null", or the
  // failure of a scan or of a metadata read (never figures that leave
  // records out).
  Status GetHealth(HealthStats* stats) const;

  // Publishes the block-cache and Bloom-filter statistics to the metrics sink.
  // Also works after Close. Calls must not overlap.
  void EmitCacheMetrics();

  // What the open that opened this store skipped of write-ahead logs
  // damaged before their end (only with Options::salvage_damaged_log, and
  // only when a log was damaged; see LogSalvage). Also answers on a closed
  // store.
  // Returns: the record, whose `damage` is empty when nothing was skipped.
  LogSalvage GetLogSalvage() const;

  // Current wall-clock time in microseconds since the Unix epoch, from
  // Options::clock when one is set.
  uint64_t GetWallClockMicros() const;

  // Stores every pair of `pairs` in one transaction, all or nothing: each
  // pair is put exactly as Put would put it (deduplication, renewal of an
  // expired object, release and reclamation of the object a key named
  // before), in order, and one commit makes them visible together. A later
  // pair with the key of an earlier one wins; pairs with equal content share
  // one object, counted once per key. A conflict retries the whole batch.
  // An empty batch writes nothing and returns OK.
  // Returns:
  //   OK on success, and for a batch that changes nothing.
  //   InvalidArgument "db is closed" on a closed store.
  //   TimedOut "PutMany exceeded max_retries" when every attempt met a lock
  //     time-out or a retryable conflict, or when max_retries is 0 or less.
  //   IOError "BeginTransaction returned null".
  //   Aborted "SHA-256 digest could not be computed".
  //   Corruption for malformed stored records, as for Put.
  //   Any other database failure, unchanged. A failed PutMany changes
  //     nothing: no pair of the batch is stored.
  // Thread safety: as Put; concurrent batches that share keys or content in
  // different orders are told of the deadlock at once and retried.
  Status PutMany(const std::vector<KeyValueView>& pairs);

  // Reads the values of `keys` from one snapshot: `*values_out` and
  // `*statuses_out` are replaced by one entry per key, in the order of
  // `keys` (duplicates included). A key's status is what Get would return
  // for it (OK, NotFound for a missing key or a gone object, NotFound "Object
  // expired", or a read failure), and its value is set only when that status
  // is OK (empty otherwise). Access times are recorded as Get records them,
  // once per object however many keys name it.
  // Returns:
  //   OK when the batch was read; the per-key outcomes are in
  //     `*statuses_out`.
  //   InvalidArgument "db is closed", "values_out is null" or "statuses_out
  //     is null"; the outputs are then untouched.
  // The outputs are owned by the caller.
  Status GetMany(const std::vector<std::string_view>& keys,
                 std::vector<std::string>* values_out,
                 std::vector<Status>* statuses_out) const;

  // Verifies, on one snapshot, every rule that ties the column families
  // together: each key names an existing object; each object has its value,
  // count and metadata, a count equal to the number of keys naming it, a
  // recorded size equal to its value's length, a content hash that its value
  // hashes to (under the store's normalization settings, or counted in
  // `objects_other_mode` when only another setting gives it), a dedup entry
  // mapping that hash back to it and one LRU entry at its last access time;
  // no dedup or LRU entry names anything else; and the running byte total
  // agrees with the recorded sizes. Every problem is counted by kind in
  // `*report`, with examples. With `options.repair`, fixes what can be
  // fixed, each fix in its own transaction that locks what it changes and
  // looks at the problem again first; a value is never removed.
  //
  // Writers may run meanwhile: a committed state is always consistent, so
  // they cause no problem reports (the byte total is compared only while it
  // holds still). Keys that a concurrent Sweep, Prune or EvictLRU has not
  // yet removed after their object are reported as dangling. `*report` is
  // replaced, and owned by the caller; it is complete only when OK is
  // returned. The progress callback runs on the calling thread.
  // Thread safety: as the other data operations; several checks may run at
  // once, though two repairing ones only add lock waits.
  // Returns:
  //   OK when the check ran to its end, whatever it found (see
  //     CheckReport::Ok; a family that cannot be read is a read_error
  //     problem, and nothing is repaired then).
  //   InvalidArgument "db is closed" or "report is null".
  //   Aborted "Check stopped by the progress callback" when the callback
  //     returned false; repairs already made stay.
  //   Aborted "SHA-256 digest could not be computed".
  Status Check(const CheckOptions& options, CheckReport* report);

  // One page of a key scan, for callers that page through any number of keys
  // with bounded memory: replaces `*out_keys` with the keys that begin with
  // `prefix` (all keys when it is empty) and sort after `*after` (from the
  // first such key when `after` is null), in bytewise order, at most `limit`
  // of them (0 = no limit). A page with fewer than `limit` keys is the last;
  // the next page starts after the last key of this one.
  // Each page reads one snapshot, so a scan in pages returns every key that
  // exists throughout it exactly once and in order, while a key added or
  // removed between two pages may or may not be seen. `*out_keys` is owned
  // by the caller. Thread safety: as the other data operations.
  // Returns:
  //   OK, with the page in `*out_keys`.
  //   InvalidArgument "db is closed" or "out_keys is null".
  //   The failure of the scan (`*out_keys` is then empty).
  Status ScanKeys(std::string_view prefix, const std::string* after,
                  uint64_t limit, std::vector<std::string>* out_keys) const;

  // Removes every key of `keys` in one transaction, all or nothing: each key
  // is removed exactly as Delete would remove it (its object released, and
  // reclaimed when that was its last reference and Options::enable_gc), in
  // order, and one commit makes the removals visible together. A key that
  // does not exist is skipped; a key given twice is removed once. On OK,
  // `*existed_count` receives the number of distinct keys that existed and
  // were removed; it is untouched otherwise. A conflict retries the whole
  // batch. An empty batch writes nothing and returns OK with a count of 0.
  // Returns:
  //   OK on success, also when no key existed.
  //   InvalidArgument "db is closed" or "existed_count is null".
  //   TimedOut "DeleteMany exceeded max_retries" when every attempt met a
  //     lock time-out or a retryable conflict, or when max_retries is 0 or
  //     less.
  //   IOError "BeginTransaction returned null".
  //   Corruption for malformed stored records, as for Delete.
  //   Any other database failure, unchanged. A failed DeleteMany changes
  //     nothing: no key of the batch is removed.
  // Thread safety: as Delete.
  Status DeleteMany(const std::vector<std::string_view>& keys,
                    uint64_t* existed_count);

  // Applies the operations of `batch` in one transaction, all or nothing:
  // each put exactly as Put would put it and each delete as Delete would
  // remove its key (a delete of a key that does not exist does nothing), in
  // the batch's order, and one commit makes them visible together. A later
  // operation on the key of an earlier one wins, whether put or delete; puts
  // with equal content share one object. A conflict retries the whole batch.
  // An empty batch writes nothing and returns OK. The batch is only read.
  // Returns:
  //   OK on success, and for a batch that changes nothing.
  //   InvalidArgument "db is closed" on a closed store.
  //   TimedOut "Write exceeded max_retries" when every attempt met a lock
  //     time-out or a retryable conflict, or when max_retries is 0 or less.
  //   IOError "BeginTransaction returned null".
  //   Aborted "SHA-256 digest could not be computed".
  //   Corruption for malformed stored records, as for Put and Delete.
  //   Any other database failure, unchanged. A failed Write changes
  //     nothing: no operation of the batch is applied.
  // Thread safety: as PutMany.
  Status Write(const WriteBatch& batch);

  // Writes a consistent copy of the open store into the directory
  // `dest_dir`, which must not exist or be empty (its parent must exist), by
  // a RocksDB checkpoint: table files are hard-linked where the file system
  // allows it and copied otherwise, and the write-ahead log is copied up to
  // one point in time, so the copy holds exactly the transactions committed
  // before that point. Writers may run meanwhile. The copy opens as a store
  // of its own (with the same options) and passes Check. On failure a
  // partial copy is removed and `dest_dir` is left as it was, or gone if it
  // was an empty directory.
  // Returns:
  //   OK on success.
  //   InvalidArgument "db is closed", "path contains a NUL byte".
  //   NotSupported on a read-only store (see Refresh below).
  //   InvalidArgument "backup destination <dest> exists and is not empty:
  //     ..." or "... exists and is not a directory"; nothing is written.
  //   IOError "backup destination <dest> is empty but could not be replaced:
  //     <reason>".
  //   The failure of the checkpoint (a missing parent, permissions, a full
  //     disk), unchanged.
  // Thread safety: as the other data operations.
  Status Backup(const std::string& dest_dir);

  // Read-only stores (Options::read_only). Each read call reads one state of
  // the store, as of the last catch-up with the owner's writes: a write the
  // owner has acknowledged is seen after the next catch-up, and a PutMany
  // batch is seen whole or not at all. Reads record no access times. Put,
  // PutMany, Delete, DeleteMany, Write, Sweep, Prune, EvictLRU, Backup and a
  // repairing Check return NotSupported "the store is open read-only
  // (Options.read_only): writes, repairs and maintenance need a read-write
  // open" and change nothing; Flush returns OK. GetTotalStoreBytes is summed
  // afresh from the objects' metadata when a catch-up brought new writes.

  // Catches a read-only store up with the writes of the store's owner now,
  // waiting for the read calls in flight; reads also catch up by themselves
  // (see Options::refresh_interval_ms). Thread safety: as the data
  // operations.
  // Returns:
  //   OK when caught up, and at once on a read-write store, which is always
  //     current.
  //   InvalidArgument "db is closed".
  //   The failure of the catch-up (an IOError when a file the owner has just
  //     replaced is already gone, say); the store keeps the state it had, and
  //     a later call tries again.
  Status Refresh();

  // Copies the store's recorded settings into `*out_settings`: what the
  // store records as the open left it (see StoreSettings). After a
  // read-write open they are also the settings this store object works
  // with; a read-only open, or a record of a later version, records nothing,
  // and the policies this store object works with are then the open's own
  // (a read-only store records no access times whatever the record says).
  // Thread safety: as the other data operations.
  // Returns:
  //   OK, with the settings in `*out_settings`.
  //   InvalidArgument "db is closed" or "out_settings is null".
  Status GetSettings(StoreSettings* out_settings) const;

 private:
  friend class internal::HookedReads;
  friend class internal::StoreAccess;

  Options options_;
  // What holds the store's data (its database, and the figures kept about
  // it), chosen by the open; owned, never null.
  std::unique_ptr<internal::Backend> backend_;
};

}  // namespace vellamor

#endif  // VELLAMOR_INCLUDE_VELLAMOR_STORE_H_
