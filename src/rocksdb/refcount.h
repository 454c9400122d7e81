// Copyright 2026 The Vellamor Authors.
//
// Reference counting and the release of a key's reference inside a caller's
// transaction (the object's records themselves are object_records.h's).
// Nothing here begins, commits or retries: the caller owns the transaction
// and discards it when a status other than OK comes back.
//
// The lock order of every transaction that changes references or removes
// objects, so that no two of them can wait for each other in a cycle:
//   1. the user keys it changes, in key order;
//   2. the dedup entries of the content hashes of every object it touches,
//      in hash order, whether or not the entry exists or names that object:
//      the entry of a hash stands for all objects of that content;
//   3. the counts of those objects, in object-id order;
//   4. then their metadata and LRU entries, which only a holder of the
//      object's hash entry changes (a read's access update locks the
//      metadata alone, and nothing after it but the object's LRU entries).
// An object's hash never changes, so a writer learns the hash of an object
// it is about to release with a plain read (ContentHashOf) before it locks
// anything of that object.

#ifndef VELLAMOR_SRC_REFCOUNT_H_
#define VELLAMOR_SRC_REFCOUNT_H_

#include <atomic>
#include <cstdint>
#include <string_view>

#include "object_records.h"
#include "reporting.h"
#include "rocksdb/utilities/transaction.h"
#include "store_state.h"

namespace vellamor {
namespace internal {

// Locks and rewrites, through `writes`, the count of `object_id` in
// `refcount_cf`: a `delta` of
// -1 decrements, any other value increments by exactly 1. A missing count
// reads as 0; a count of 0 is written as eight zero bytes, never deleted.
// On OK `*new_count` receives the count after the change.
// Returns:
//   OK on success.
//   InvalidArgument "txn is null".
//   Corruption "refcount underflow" for a decrement of a missing count or of
//     0; Corruption "refcount value is not uint64_le" for a value that is not
//     8 bytes. Only the lock on the count entry is then held.
//   The status of a failed read (a lock time-out is TimedOut) or write.
rocksdb::Status AdjustRefcount(StagedWrites* writes,
                               rocksdb::ColumnFamilyHandle* refcount_cf,
                               std::string_view object_id, int64_t delta,
                               uint64_t* new_count);

// Tells a stale reference apart from corruption after `adjust_status`, the
// failure of a decrement of `object_id`'s count: true when the failure was
// "refcount underflow" and the object's value, count and metadata are all
// gone, which means maintenance reclaimed the object and the referring key
// merely kept its id. A missing count while the value or metadata still
// exist is corruption, and so is every other failure.
bool IsReclaimedObject(const rocksdb::Status& adjust_status,
                       rocksdb::Transaction* txn, const StoreFamilies& families,
                       std::string_view object_id);

// Releases one reference to `object_id` inside `txn`, the step with which Put
// (overwriting a key) and Delete give up the object a key named: decrements
// its count and, when that was the last reference and `reclaim_unreferenced`
// is set, stages the object's reclamation (ReclaimObject). A reference whose
// object maintenance already removed entirely releases nothing and succeeds.
// Every write staged here counts in `op->staged_writes`; a reclamation is
// counted in "vellamor.gc.deleted_objects_total"
// and as the span event "gc.delete_object", and its recorded size goes to
// `*reclaimed_bytes` (0 otherwise) for the caller to take out of the running
// total once `txn` committed.
// Returns:
//   OK on success, for a stale reference too.
//   Corruption "refcount underflow" (a count missing or 0 while the object
//     still has records), Corruption "refcount value is not uint64_le", or
//     Corruption "object_meta missing; best-effort cleanup done".
//   The status of a failed read (a lock time-out is TimedOut) or write.
//   On any status but OK the caller must discard `txn`.
//
// `*released_last`, when not null, tells whether the count went to 0 (the
// object then no longer counts as a unique value, reclaimed or not).
//
// `content_locked` tells whether the caller holds the object's hash entry
// (step 2 of the lock order). When it does not, and the object is to be
// reclaimed, the entry is taken only if no one holds it, without waiting
// (the transaction's lock time-out is `lock_timeout_ms` again afterwards):
// a writer that waits for nothing after its counts cannot close a cycle.
// When someone holds it, the status is Busy "hash entry held by another
// writer" (IsContentTaken), and the caller's next attempt should lock the
// entry in order.
rocksdb::Status ReleaseReference(
    rocksdb::Transaction* txn, const StoreFamilies& families,
    std::string_view object_id, bool reclaim_unreferenced, TracedOp* op,
    uint64_t* reclaimed_bytes, bool content_locked = true,
    int32_t lock_timeout_ms = 0, bool* released_last = nullptr);

// True for ReleaseReference's refusal to wait for a hash entry.
bool IsContentTaken(const rocksdb::Status& status);

// Reads the content hash recorded in `object_id`'s metadata, without a lock,
// as `txn` sees it. Returns OK with `*hash` filled, NotFound when the
// metadata is missing (no hash entry to lock then), or the status of a failed
// read.
rocksdb::Status ContentHashOf(rocksdb::Transaction* txn,
                              const StoreFamilies& families,
                              std::string_view object_id, std::string* hash);

// Locks the dedup entry of `content_hash` (step 2 of the lock order) and
// reads it into `*object_id` when that is not null (without a read
// otherwise). Returns OK, NotFound for a missing entry that was read (it is
// locked all the same), or the status of the locking read (a lock time-out
// is TimedOut, a deadlock refusal Busy).
rocksdb::Status LockContent(rocksdb::Transaction* txn,
                            const StoreFamilies& families,
                            std::string_view content_hash,
                            std::string* object_id = nullptr);

// Lowers `*total` by `amount` in one atomic step, to no less than 0.
void SubtractClamped(std::atomic<uint64_t>* total, uint64_t amount);

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_REFCOUNT_H_
