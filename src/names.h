// Copyright 2026 The Vellamor Authors.
//
// Every metric, span, attribute and event name the engine emits. Sinks and
// tracers receive views of these constants, which live for the whole program.

#ifndef VELLAMOR_SRC_NAMES_H_
#define VELLAMOR_SRC_NAMES_H_

#include <string_view>

namespace vellamor {
namespace internal {

namespace metric {
// Being inline, each constant is one object for the whole program, where plain constexpr would
// give every including source file its own copy. The string is what sinks see: renaming the
// constant touches only code, while changing the string starts a new metric and leaves the old one
// without data.
inline constexpr std::string_view kPutCalls = "vellamor.put.calls";
inline constexpr std::string_view kPutValueBytes = "vellamor.put.value_bytes";
inline constexpr std::string_view kPutNormalizeUs = "vellamor.put.normalize_us";
inline constexpr std::string_view kPutSha256Us = "vellamor.put.sha256_us";
// The sibling groups repeat this suffix under their own operation name: delete, put_many,
// delete_many and write each have a retry_total. The get and get_many groups have none.
inline constexpr std::string_view kPutRetryTotal = "vellamor.put.retry_total";
// Hits and misses are separate names, and no name holds their sum. Code that reports one outcome
// must pick the matching constant, since a swap would still compile: both are plain string views.
inline constexpr std::string_view kPutDedupHitTotal =
    "vellamor.put.dedup_hit_total";
inline constexpr std::string_view kPutDedupMissTotal =
    "vellamor.put.dedup_miss_total";
inline constexpr std::string_view kPutObjectCreatedTotal =
    "vellamor.put.object_created_total";
inline constexpr std::string_view kPutNoopOverwriteTotal =
    "vellamor.put.noop_overwrite_total";
inline constexpr std::string_view kPutObjectRenewedTotal =
    "vellamor.put.object_renewed_total";
inline constexpr std::string_view kPutCommitUs = "vellamor.put.commit_us";
inline constexpr std::string_view kPutLatencyUs = "vellamor.put.latency_us";
inline constexpr std::string_view kPutAttempts = "vellamor.put.attempts";
inline constexpr std::string_view kPutBatchWrites = "vellamor.put.batch_writes";
// The outcome of a put is split over three names, ok, timed_out and error, so a time-out can be
// told from the other failures by its name alone.
inline constexpr std::string_view kPutOkTotal = "vellamor.put.ok_total";
inline constexpr std::string_view kPutTimedOutTotal =
    "vellamor.put.timed_out_total";
inline constexpr std::string_view kPutErrorTotal = "vellamor.put.error_total";

// The get group has no retry, attempts, commit, batch_writes or timed_out name, unlike the groups
// of the writing operations. It times its two lookups under separate names instead.
inline constexpr std::string_view kGetCalls = "vellamor.get.calls";
inline constexpr std::string_view kGetUserLookupUs =
    "vellamor.get.user_lookup_us";
inline constexpr std::string_view kGetObjectLookupUs =
    "vellamor.get.object_lookup_us";
inline constexpr std::string_view kGetValueBytes = "vellamor.get.value_bytes";
inline constexpr std::string_view kGetExpiredTotal =
    "vellamor.get.expired_total";
// These two names sit among those of get but carry the prefix vellamor.lru, so a filter on
// vellamor.get. does not select them.
inline constexpr std::string_view kLruSkipTotal = "vellamor.lru.skip_total";
inline constexpr std::string_view kLruUpdateTotal = "vellamor.lru.update_total";
inline constexpr std::string_view kGetLatencyUs = "vellamor.get.latency_us";
inline constexpr std::string_view kGetOkTotal = "vellamor.get.ok_total";
// A missing key has its own outcome name beside ok and error, so a reader adding up the outcomes
// of get needs all three.
inline constexpr std::string_view kGetNotFoundTotal =
    "vellamor.get.not_found_total";
inline constexpr std::string_view kGetErrorTotal = "vellamor.get.error_total";

// The delete group follows put for retries, commit, latency, attempts and batch writes, and leaves
// out the names about values, hashing and stored objects.
inline constexpr std::string_view kDeleteCalls = "vellamor.delete.calls";
inline constexpr std::string_view kDeleteRetryTotal =
    "vellamor.delete.retry_total";
inline constexpr std::string_view kDeleteCommitUs = "vellamor.delete.commit_us";
inline constexpr std::string_view kDeleteLatencyUs =
    "vellamor.delete.latency_us";
inline constexpr std::string_view kDeleteAttempts = "vellamor.delete.attempts";
inline constexpr std::string_view kDeleteBatchWrites =
    "vellamor.delete.batch_writes";
inline constexpr std::string_view kDeleteOkTotal = "vellamor.delete.ok_total";
// Of the operations that remove keys, only the single delete has a not_found outcome; delete_many
// has no such name.
inline constexpr std::string_view kDeleteNotFoundTotal =
    "vellamor.delete.not_found_total";
inline constexpr std::string_view kDeleteTimedOutTotal =
    "vellamor.delete.timed_out_total";
inline constexpr std::string_view kDeleteErrorTotal =
    "vellamor.delete.error_total";

// This group has the suffixes of the put group plus batch_size. The prefix vellamor.put. with its
// final dot selects the single put alone, while vellamor.put without the dot matches
// vellamor.put_many.calls as well.
inline constexpr std::string_view kPutManyCalls = "vellamor.put_many.calls";
inline constexpr std::string_view kPutManyBatchSize =
    "vellamor.put_many.batch_size";
inline constexpr std::string_view kPutManyValueBytes =
    "vellamor.put_many.value_bytes";
inline constexpr std::string_view kPutManyNormalizeUs =
    "vellamor.put_many.normalize_us";
inline constexpr std::string_view kPutManySha256Us =
    "vellamor.put_many.sha256_us";
inline constexpr std::string_view kPutManyRetryTotal =
    "vellamor.put_many.retry_total";
inline constexpr std::string_view kPutManyDedupHitTotal =
    "vellamor.put_many.dedup_hit_total";
inline constexpr std::string_view kPutManyDedupMissTotal =
    "vellamor.put_many.dedup_miss_total";
inline constexpr std::string_view kPutManyObjectCreatedTotal =
    "vellamor.put_many.object_created_total";
inline constexpr std::string_view kPutManyNoopOverwriteTotal =
    "vellamor.put_many.noop_overwrite_total";
inline constexpr std::string_view kPutManyObjectRenewedTotal =
    "vellamor.put_many.object_renewed_total";
inline constexpr std::string_view kPutManyCommitUs =
    "vellamor.put_many.commit_us";
inline constexpr std::string_view kPutManyLatencyUs =
    "vellamor.put_many.latency_us";
inline constexpr std::string_view kPutManyAttempts =
    "vellamor.put_many.attempts";
inline constexpr std::string_view kPutManyBatchWrites =
    "vellamor.put_many.batch_writes";
inline constexpr std::string_view kPutManyOkTotal =
    "vellamor.put_many.ok_total";
inline constexpr std::string_view kPutManyTimedOutTotal =
    "vellamor.put_many.timed_out_total";
inline constexpr std::string_view kPutManyErrorTotal =
    "vellamor.put_many.error_total";

// A batch read can find some keys and miss others, so found_total and missing_total stand where
// the single get has not_found_total. The two lookup timings of get have no counterpart here.
inline constexpr std::string_view kGetManyCalls = "vellamor.get_many.calls";
inline constexpr std::string_view kGetManyBatchSize =
    "vellamor.get_many.batch_size";
inline constexpr std::string_view kGetManyValueBytes =
    "vellamor.get_many.value_bytes";
inline constexpr std::string_view kGetManyFoundTotal =
    "vellamor.get_many.found_total";
inline constexpr std::string_view kGetManyMissingTotal =
    "vellamor.get_many.missing_total";
inline constexpr std::string_view kGetManyExpiredTotal =
    "vellamor.get_many.expired_total";
inline constexpr std::string_view kGetManyLatencyUs =
    "vellamor.get_many.latency_us";
inline constexpr std::string_view kGetManyOkTotal =
    "vellamor.get_many.ok_total";
inline constexpr std::string_view kGetManyErrorTotal =
    "vellamor.get_many.error_total";

// These are the suffixes of the delete group with batch_size added and not_found_total left out.
inline constexpr std::string_view kDeleteManyCalls =
    "vellamor.delete_many.calls";
inline constexpr std::string_view kDeleteManyBatchSize =
    "vellamor.delete_many.batch_size";
inline constexpr std::string_view kDeleteManyRetryTotal =
    "vellamor.delete_many.retry_total";
inline constexpr std::string_view kDeleteManyCommitUs =
    "vellamor.delete_many.commit_us";
inline constexpr std::string_view kDeleteManyLatencyUs =
    "vellamor.delete_many.latency_us";
inline constexpr std::string_view kDeleteManyAttempts =
    "vellamor.delete_many.attempts";
inline constexpr std::string_view kDeleteManyBatchWrites =
    "vellamor.delete_many.batch_writes";
inline constexpr std::string_view kDeleteManyOkTotal =
    "vellamor.delete_many.ok_total";
inline constexpr std::string_view kDeleteManyTimedOutTotal =
    "vellamor.delete_many.timed_out_total";
inline constexpr std::string_view kDeleteManyErrorTotal =
    "vellamor.delete_many.error_total";

// The suffixes here are the same as those of put_many, so a chart or query made for one group fits
// the other once the middle part of the name is replaced. A suffix added to one group has to be
// added to the other to keep that true.
inline constexpr std::string_view kWriteCalls = "vellamor.write.calls";
inline constexpr std::string_view kWriteBatchSize = "vellamor.write.batch_size";
inline constexpr std::string_view kWriteValueBytes =
    "vellamor.write.value_bytes";
inline constexpr std::string_view kWriteNormalizeUs =
    "vellamor.write.normalize_us";
inline constexpr std::string_view kWriteSha256Us = "vellamor.write.sha256_us";
inline constexpr std::string_view kWriteDedupHitTotal =
    "vellamor.write.dedup_hit_total";
inline constexpr std::string_view kWriteDedupMissTotal =
    "vellamor.write.dedup_miss_total";
inline constexpr std::string_view kWriteObjectCreatedTotal =
    "vellamor.write.object_created_total";
inline constexpr std::string_view kWriteNoopOverwriteTotal =
    "vellamor.write.noop_overwrite_total";
inline constexpr std::string_view kWriteObjectRenewedTotal =
    "vellamor.write.object_renewed_total";
inline constexpr std::string_view kWriteRetryTotal =
    "vellamor.write.retry_total";
inline constexpr std::string_view kWriteCommitUs = "vellamor.write.commit_us";
inline constexpr std::string_view kWriteLatencyUs = "vellamor.write.latency_us";
inline constexpr std::string_view kWriteAttempts = "vellamor.write.attempts";
inline constexpr std::string_view kWriteBatchWrites =
    "vellamor.write.batch_writes";
inline constexpr std::string_view kWriteOkTotal = "vellamor.write.ok_total";
inline constexpr std::string_view kWriteTimedOutTotal =
    "vellamor.write.timed_out_total";
inline constexpr std::string_view kWriteErrorTotal =
    "vellamor.write.error_total";

// The transaction and gc names carry no operation in them, so the name alone does not tell which
// operation a value came from.
inline constexpr std::string_view kTxnWaitUs = "vellamor.txn.wait_us";
inline constexpr std::string_view kTxnBackoffUs = "vellamor.txn.backoff_us";
inline constexpr std::string_view kGcDeletedObjectsTotal =
    "vellamor.gc.deleted_objects_total";

// Flush has no error_total: its failure name is sync_error_total, and a query that gathers
// failures by the suffix .error_total passes over it.
inline constexpr std::string_view kFlushCalls = "vellamor.flush.calls";
inline constexpr std::string_view kFlushSyncErrorTotal =
    "vellamor.flush.sync_error_total";
inline constexpr std::string_view kFlushLatencyUs = "vellamor.flush.latency_us";
inline constexpr std::string_view kFlushOkTotal = "vellamor.flush.ok_total";
// Close names a failed flush apart from the failures under vellamor.flush, and has neither a calls
// nor a latency name.
inline constexpr std::string_view kCloseFlushErrorTotal =
    "vellamor.close.flush_error_total";
inline constexpr std::string_view kCloseOkTotal = "vellamor.close.ok_total";

inline constexpr std::string_view kSweepDeletedTotal =
    "vellamor.sweep.deleted_total";
inline constexpr std::string_view kPruneDeletedTotal =
    "vellamor.prune.deleted_total";
// This name ends in count where its sweep and prune counterparts end in deleted_total, so a query
// on the suffix deleted_total leaves evictions out.
inline constexpr std::string_view kEvictCount = "vellamor.evict.count";
// Keys removed by maintenance because the object they named is gone.
inline constexpr std::string_view kSweepKeysRemovedTotal =
    "vellamor.sweep.keys_removed_total";
// Keys removed are named apart from the deleted_total names, so the two can be read side by side
// for one maintenance run without being added together.
inline constexpr std::string_view kPruneKeysRemovedTotal =
    "vellamor.prune.keys_removed_total";
inline constexpr std::string_view kEvictKeysRemovedTotal =
    "vellamor.evict.keys_removed_total";

// No name holds the hit rate; it is derived from the pair. With 3 hits and 1 miss the rate is 3 /
// (3 + 1), or 75 percent, and with both at zero there is no rate to show.
inline constexpr std::string_view kCacheHitTotal = "vellamor.cache.hit_total";
inline constexpr std::string_view kCacheMissTotal = "vellamor.cache.miss_total";
inline constexpr std::string_view kBloomUsefulTotal =
    "vellamor.bloom.useful_total";
inline constexpr std::string_view kBloomCheckedTotal =
    "vellamor.bloom.checked_total";
}  // namespace metric

namespace span {
// Span names keep the capitals of the operation, while metric names are lower case with
// underscores: vellamor.PutMany is the span beside vellamor.put_many.calls. Text matching that
// minds case will not join one to the other.
inline constexpr std::string_view kPut = "vellamor.Put";
inline constexpr std::string_view kGet = "vellamor.Get";
inline constexpr std::string_view kDelete = "vellamor.Delete";
inline constexpr std::string_view kPutMany = "vellamor.PutMany";
inline constexpr std::string_view kGetMany = "vellamor.GetMany";
inline constexpr std::string_view kDeleteMany = "vellamor.DeleteMany";
// The spans cover seven operations, each with a metric group of its own. Flush and close have
// metrics but no span name.
inline constexpr std::string_view kWrite = "vellamor.Write";
}  // namespace span

namespace attr {
// Attribute names carry no vellamor prefix and no operation, so one constant serves several spans.
// The namespace keeps attr::kValueBytes apart from longer metric names such as
// metric::kPutValueBytes.
inline constexpr std::string_view kKeyBytes = "key_bytes";
inline constexpr std::string_view kValueBytes = "value_bytes";
inline constexpr std::string_view kBatchSize = "batch_size";
inline constexpr std::string_view kNormalizedBytes = "normalized_bytes";
// This and latency_us repeat the endings of metric names, vellamor.txn.backoff_us for one, but are
// different strings: an attribute cannot be looked up by the metric's full name.
inline constexpr std::string_view kBackoffUs = "backoff_us";
inline constexpr std::string_view kLatencyUs = "latency_us";
inline constexpr std::string_view kAttempts = "attempts";
inline constexpr std::string_view kDedupHit = "dedup_hit";
inline constexpr std::string_view kHadOld = "had_old";
inline constexpr std::string_view kNoopOverwrite = "noop_overwrite";
inline constexpr std::string_view kStatus = "status";
}  // namespace attr

namespace event {
// The part before the dot groups the events, so the prefix retry. selects the retry reasons while
// the ending tells them apart. A new reason should keep that prefix to stay in the group.
inline constexpr std::string_view kRetryUserKeyLock = "retry.user_key_lock";
inline constexpr std::string_view kRetryDedupLock = "retry.dedup_lock";
inline constexpr std::string_view kRetryCommit = "retry.commit";
inline constexpr std::string_view kRetryDeadlock = "retry.deadlock";
inline constexpr std::string_view kRetryResume = "retry.resume";
// A server-held store's attempt that lost its connection, or found no
// server to connect to.
inline constexpr std::string_view kRetryConnection = "retry.connection";
// The event is gc.delete_object and the metric is vellamor.gc.deleted_objects_total; the wording
// differs as well as the prefix, so neither can be built from the other.
inline constexpr std::string_view kGcDeleteObject = "gc.delete_object";
inline constexpr std::string_view kTtlRenewObject = "ttl.renew_object";
}  // namespace event

// The stable names of the kinds of problem Store::Check reports, indexed by
// CheckProblemKind, and the names of its steps.
namespace check {
// The position of a string is its meaning: index 0 is read_error, index 4 count_mismatch and index
// 13, the last, byte_total_mismatch. A kind inserted in the middle of the enumeration needs its
// string at the same place, or later kinds get the wrong names. The array's length comes from the
// list, so a kind without a string would index past the end.
inline constexpr std::string_view kKindNames[] = {
    "read_error",       "dangling_key",        "incomplete_object",
    "bad_count",        "count_mismatch",      "bad_metadata",
    "size_mismatch",    "hash_mismatch",       "missing_dedup_entry",
    "duplicate_object", "stray_dedup_entry",   "missing_lru_entry",
    "stray_lru_entry",  "byte_total_mismatch",
};
// This name stands outside the array, so it has no index and belongs to no kind.
inline constexpr std::string_view kUnknownKind = "unknown";

// A step's name is passed to the progress callback as CheckProgress::phase. The PostgreSQL check
// reports keys, objects, dangling_keys and repair, in that order, and leaves out dedup_index and
// lru_index.
inline constexpr std::string_view kPhaseKeys = "keys";
inline constexpr std::string_view kPhaseObjects = "objects";
inline constexpr std::string_view kPhaseDedupIndex = "dedup_index";
inline constexpr std::string_view kPhaseLruIndex = "lru_index";
// The PostgreSQL check reports this step only when it has found at least one dangling key, so a
// callback must not wait for it.
inline constexpr std::string_view kPhaseDanglingKeys = "dangling_keys";
// The repair step is likewise reported only when at least one repair is planned.
inline constexpr std::string_view kPhaseRepair = "repair";
}  // namespace check

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_NAMES_H_
