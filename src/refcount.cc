// Copyright 2026 The Vellamor Authors.

#include "refcount.h"

#include <string>
#include <utility>

#include "internal/coding.h"
#include "internal/lru_key.h"
#include "internal/object_meta.h"
#include "messages.h"
#include "names.h"

namespace vellamor {
namespace internal {

using rocksdb::Status;

// Keeps the reference counts of stored objects and removes an object's records when its last
// reference goes, all within a RocksDB transaction that the caller opens and ends.
// ReleaseReference lowers the count through AdjustRefcount, then, at zero and if asked to, locks
// the content's dedup entry and has ReclaimObject stage the deletions. The exclusive locks taken
// on the way last until the transaction ends, and the staged writes take effect only with its
// commit.
rocksdb::Status AdjustRefcount(rocksdb::Transaction* txn,
                               rocksdb::ColumnFamilyHandle* refcount_cf,
                               std::string_view object_id, int64_t delta,
                               uint64_t* new_count) {
  if (txn == nullptr) return Status::InvalidArgument(msg::kTxnNull);
  const bool decrement = delta == -1;
  std::string stored;
  // The exclusive lock covers both the read and the later write; without it two releases could
  // both read 3 and both store 2.
  Status s = txn->GetForUpdate(rocksdb::ReadOptions(), refcount_cf, object_id,
                               &stored, /*exclusive=*/true);
  uint64_t count = 0;
  // A missing entry counts as 0, so a first reference stores 1, while a decrement has nothing to
  // take from.
  if (s.IsNotFound()) {
    if (decrement) return Status::Corruption(msg::kRefcountUnderflow);
  } else if (!s.ok()) {
    return s;
  } else if (!DecodeUint64LE(stored, &count)) {
    return Status::Corruption(msg::kRefcountNotUint64);
  }
  if (decrement) {
    // The count is unsigned: lowering 0 would wrap to the largest 64-bit value. A count going from
    // 1 to 0 is stored as 0, not deleted.
    if (count == 0) return Status::Corruption(msg::kRefcountUnderflow);
    --count;
  } else {
    ++count;
  }
  s = txn->Put(refcount_cf, object_id, EncodeUint64LE(count),
               /*assume_tracked=*/false);
  if (!s.ok()) return s;
  *new_count = count;
  return Status::OK();
}

// Does not look at the count, so the caller must know that no reference is left. The metadata is
// read first because it holds the content hash and access time from which the dedup and LRU keys
// are built.
rocksdb::Status ReclaimObject(rocksdb::Transaction* txn,
                              const StoreFamilies& families,
                              std::atomic<uint64_t>* total_store_bytes,
                              std::string_view object_id,
                              uint64_t* reclaimed_bytes) {
  if (txn == nullptr) return Status::InvalidArgument(msg::kTxnNull);
  const rocksdb::ReadOptions read_options;
  std::string meta_bytes;
  Status s = txn->GetForUpdate(read_options, families.object_meta, object_id,
                               &meta_bytes, /*exclusive=*/true);
  if (s.IsNotFound()) {
    // Without the metadata neither the content hash nor the LRU key is known.
    // The caller discards the transaction on this status, so these staged
    // deletions never take effect.
    txn->Delete(families.object_store, object_id).PermitUncheckedError();
    txn->Delete(families.refcount, object_id).PermitUncheckedError();
    return Status::Corruption(msg::kObjectMetaMissing);
  }
  if (!s.ok()) return s;
  ObjectMeta meta;
  if (!ObjectMeta::Deserialize(meta_bytes, &meta)) {
    return Status::Corruption(msg::kMetaParseFailed);
  }

  // The dedup entry goes only while it still names this object: a concurrent
  // Put may have pointed the hash at a newer one.
  std::string dedup_target;
  s = txn->GetForUpdate(read_options, families.dedup_index, meta.content_hash,
                        &dedup_target, /*exclusive=*/true);
  // A missing entry, or one naming another object, is left alone and the reclamation goes on.
  if (s.ok()) {
    if (dedup_target == object_id) {
      s = txn->Delete(families.dedup_index, meta.content_hash);
      if (!s.ok()) return s;
    }
  } else if (!s.IsNotFound()) {
    return s;
  }

  // The LRU key contains the access time, so only the time recorded in the metadata finds the
  // entry.
  if (families.lru_index != nullptr && meta.IsSet()) {
    txn->Delete(families.lru_index, MakeLRUKey(meta.last_access_us, object_id))
        .PermitUncheckedError();
  }
  s = txn->Delete(families.object_store, object_id);
  if (!s.ok()) return s;
  s = txn->Delete(families.object_meta, object_id);
  if (!s.ok()) return s;
  s = txn->Delete(families.refcount, object_id);
  if (!s.ok()) return s;

  if (reclaimed_bytes != nullptr) *reclaimed_bytes = meta.size_bytes;
  // The total is not part of the transaction: it drops before the commit, and a rollback does not
  // restore it. ReleaseReference therefore passes null and hands the size to its caller.
  if (total_store_bytes != nullptr && meta.size_bytes != 0) {
    SubtractClamped(total_store_bytes, meta.size_bytes);
  }
  return Status::OK();
}

// Tells a stale reference from a damaged count. The message is compared because an undecodable
// count is Corruption too.
bool IsReclaimedObject(const rocksdb::Status& adjust_status,
                       rocksdb::Transaction* txn, const StoreFamilies& families,
                       std::string_view object_id) {
  const char* message = adjust_status.getState();
  if (txn == nullptr || !adjust_status.IsCorruption() || message == nullptr ||
      std::string_view(message) != msg::kRefcountUnderflow) {
    return false;
  }
  // The count entry is locked by the failed decrement; the other two are
  // read under lock too, so a concurrent writer cannot slip in between.
  const rocksdb::ReadOptions read_options;
  std::string ignored;
  // A stored count of 0 also underflows, but its entry exists, so the first pass answers false. A
  // failed read or lock does the same, and the caller keeps the original error.
  for (rocksdb::ColumnFamilyHandle* family :
       {families.refcount, families.object_store, families.object_meta}) {
    if (!txn->GetForUpdate(read_options, family, object_id, &ignored,
                           /*exclusive=*/true)
             .IsNotFound()) {
      return false;
    }
  }
  return true;
}

rocksdb::Status ReleaseReference(rocksdb::Transaction* txn,
                                 const StoreFamilies& families,
                                 std::string_view object_id,
                                 bool reclaim_unreferenced, TracedOp* op,
                                 uint64_t* reclaimed_bytes, bool content_locked,
                                 int32_t lock_timeout_ms, bool* released_last) {
  *reclaimed_bytes = 0;
  if (released_last != nullptr) *released_last = false;
  uint64_t count = 0;
  Status s = AdjustRefcount(txn, families.refcount, object_id, -1, &count);
  if (!s.ok()) {
    // A key whose object maintenance removed holds a stale reference: there
    // is nothing left to release.
    if (IsReclaimedObject(s, txn, families, object_id)) return Status::OK();
    return s;
  }
  ++op->staged_writes;
  if (released_last != nullptr) *released_last = count == 0;
  // With reclamation off, the object stays stored with a count of 0.
  if (!reclaim_unreferenced || count != 0) return Status::OK();

  if (!content_locked) {
    std::string content_hash;
    s = ContentHashOf(txn, families, object_id, &content_hash);
    if (s.ok()) {
      // The count is locked already, so waiting here for a writer that holds the content entry and
      // wants this count could deadlock. A zero time-out fails at once instead; the caller's
      // time-out is put back before any return.
      txn->SetLockTimeout(0);
      s = LockContent(txn, families, content_hash);
      txn->SetLockTimeout(lock_timeout_ms);
      // Both lock failures become one Busy with its own message, which IsContentTaken recognizes.
      if (s.IsTimedOut() || s.IsBusy()) {
        return Status::Busy(msg::kContentEntryTaken);
      }
      if (!s.ok()) return s;
    } else if (!s.IsNotFound()) {
      return s;
    }
  }

  uint64_t size = 0;
  s = ReclaimObject(txn, families, /*total_store_bytes=*/nullptr, object_id,
                    &size);
  // Only writes that were staged count: a failed reclamation is discarded
  // with the transaction.
  if (!s.ok()) return s;
  op->staged_writes += kReclaimStagedWrites;
  *reclaimed_bytes = size;
  op->metrics().Counter(metric::kGcDeletedObjectsTotal, 1);
  op->AddEvent(event::kGcDeleteObject);
  return Status::OK();
}

// Reads without a lock. Unparseable metadata is reported as NotFound, which lets ReleaseReference
// go on to ReclaimObject, whose locked read names the actual error.
rocksdb::Status ContentHashOf(rocksdb::Transaction* txn,
                              const StoreFamilies& families,
                              std::string_view object_id, std::string* hash) {
  std::string bytes;
  const Status s =
      txn->Get(rocksdb::ReadOptions(), families.object_meta, object_id, &bytes);
  if (!s.ok()) return s;
  ObjectMeta meta;
  if (!ObjectMeta::Deserialize(bytes, &meta)) return Status::NotFound();
  *hash = std::move(meta.content_hash);
  return Status::OK();
}

rocksdb::Status LockContent(rocksdb::Transaction* txn,
                            const StoreFamilies& families,
                            std::string_view content_hash,
                            std::string* object_id) {
  // Without `object_id` the entry is locked and not read.
  return txn->GetForUpdate(rocksdb::ReadOptions(), families.dedup_index,
                           content_hash, object_id, /*exclusive=*/true);
}

bool IsContentTaken(const rocksdb::Status& status) {
  const char* message = status.getState();
  return status.IsBusy() && message != nullptr &&
         std::string_view(message) == msg::kContentEntryTaken;
}

// Stops at 0 instead of wrapping: 100 less 30 gives 70, 20 less 30 gives 0.
void SubtractClamped(std::atomic<uint64_t>* total, uint64_t amount) {
  if (amount == 0) return;
  uint64_t current = total->load(std::memory_order_acquire);
  uint64_t next;
  do {
    // A failed exchange reloads `current`, so the result is worked out again from the newest total
    // and no concurrent change is lost.
    next = current > amount ? current - amount : 0;
  } while (!total->compare_exchange_weak(
      current, next, std::memory_order_acq_rel, std::memory_order_acquire));
}

}  // namespace internal
}  // namespace vellamor
