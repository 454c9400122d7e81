// Copyright 2026 The Vellamor Authors.

#include "refcount.h"

#include <string>
#include <utility>

#include "internal/coding.h"
#include "internal/object_meta.h"
#include "messages.h"
#include "names.h"

namespace vellamor {
namespace internal {

using rocksdb::Status;

// Keeps object reference counts and stages the removal of an object once its last reference goes,
// all inside the caller's transaction. ReleaseReference ties the steps together: AdjustRefcount
// lowers the count, IsReclaimedObject sorts out a failed decrement, ContentHashOf and LockContent
// take the dedup entry, and ReclaimObject stages the removal. The count must drop first, because
// its new value decides whether the later steps run. SubtractClamped works apart from the
// transaction, on an atomic total.
rocksdb::Status AdjustRefcount(StagedWrites* writes,
                               rocksdb::ColumnFamilyHandle* refcount_cf,
                               std::string_view object_id, int64_t delta,
                               uint64_t* new_count) {
  rocksdb::Transaction* const txn = writes->txn();
  if (txn == nullptr) return Status::InvalidArgument(msg::kTxnNull);
  const bool decrement = delta == -1;
  std::string stored;
  // The exclusive lock is taken with the read, so two transactions cannot both start from the same
  // count and lose a change.
  Status s = txn->GetForUpdate(rocksdb::ReadOptions(), refcount_cf, object_id,
                               &stored, /*exclusive=*/true);
  uint64_t count = 0;
  // An increment of a missing count goes on with 0 and so stores 1.
  if (s.IsNotFound()) {
    if (decrement) return Status::Corruption(msg::kRefcountUnderflow);
  } else if (!s.ok()) {
    return s;
  } else if (!DecodeUint64LE(stored, &count)) {
    return Status::Corruption(msg::kRefcountNotUint64);
  }
  if (decrement) {
    // Tested before the subtraction, since an unsigned 0 would wrap to the largest count.
    if (count == 0) return Status::Corruption(msg::kRefcountUnderflow);
    --count;
  } else {
    ++count;
  }
  s = writes->Put(refcount_cf, object_id, EncodeUint64LE(count));
  if (!s.ok()) return s;
  *new_count = count;
  return Status::OK();
}

// Compares the message text because a count of the wrong size is Corruption too. If the lookup of
// the records itself fails, the answer is false and the caller keeps its original error.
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
  return FindObjectRecords(txn, families, object_id).IsNotFound();
}

rocksdb::Status ReleaseReference(rocksdb::Transaction* txn,
                                 const StoreFamilies& families,
                                 std::string_view object_id,
                                 bool reclaim_unreferenced, TracedOp* op,
                                 uint64_t* reclaimed_bytes, bool content_locked,
                                 int32_t lock_timeout_ms, bool* released_last) {
  *reclaimed_bytes = 0;
  if (released_last != nullptr) *released_last = false;
  StagedWrites writes(txn, &op->staged_writes);
  uint64_t count = 0;
  Status s = AdjustRefcount(&writes, families[Family::kRefcount], object_id, -1,
                            &count);
  if (!s.ok()) {
    // A key whose object maintenance removed holds a stale reference: there
    // is nothing left to release.
    if (IsReclaimedObject(s, txn, families, object_id)) return Status::OK();
    return s;
  }
  if (released_last != nullptr) *released_last = count == 0;
  // A count going from 3 to 2 ends here; one going from 1 to 0 goes on only when reclaiming is
  // asked for, and otherwise stays stored as 0.
  if (!reclaim_unreferenced || count != 0) return Status::OK();

  if (!content_locked) {
    std::string content_hash;
    s = ContentHashOf(txn, families, object_id, &content_hash);
    if (s.ok()) {
      // The count is already locked, so this lock comes out of order and must not wait. The
      // time-out is put back before the result is looked at, so every return below leaves it
      // restored.
      txn->SetLockTimeout(0);
      s = LockContent(txn, families, content_hash);
      txn->SetLockTimeout(lock_timeout_ms);
      // Both outcomes become one Busy with a fixed message, by which IsContentTaken knows it.
      if (s.IsTimedOut() || s.IsBusy()) {
        return Status::Busy(msg::kContentEntryTaken);
      }
      if (!s.ok()) return s;
    } else if (!s.IsNotFound()) {
      return s;
    }
  }

  // A local size keeps the caller's figure at 0 when the reclamation fails.
  uint64_t size = 0;
  s = ReclaimObject(&writes, families, object_id, &size);
  if (!s.ok()) return s;
  *reclaimed_bytes = size;
  op->metrics().Counter(metric::kGcDeletedObjectsTotal, 1);
  op->AddEvent(event::kGcDeleteObject);
  return Status::OK();
}

rocksdb::Status ContentHashOf(rocksdb::Transaction* txn,
                              const StoreFamilies& families,
                              std::string_view object_id, std::string* hash) {
  ObjectMeta meta;
  const Status s =
      ReadObjectMeta(txn, families, object_id, MetaLock::kNone, &meta);
  if (!s.ok()) return s;
  *hash = std::move(meta.content_hash);
  return Status::OK();
}

rocksdb::Status LockContent(rocksdb::Transaction* txn,
                            const StoreFamilies& families,
                            std::string_view content_hash,
                            std::string* object_id) {
  // Without `object_id` the entry is locked and not read.
  return txn->GetForUpdate(rocksdb::ReadOptions(),
                           families[Family::kDedupIndex], content_hash,
                           object_id, /*exclusive=*/true);
}

// The message is compared as well, since a deadlock refusal is also Busy.
bool IsContentTaken(const rocksdb::Status& status) {
  const char* message = status.getState();
  return status.IsBusy() && message != nullptr &&
         std::string_view(message) == msg::kContentEntryTaken;
}

void SubtractClamped(std::atomic<uint64_t>* total, uint64_t amount) {
  if (amount == 0) return;
  uint64_t current = total->load(std::memory_order_acquire);
  uint64_t next;
  // A failed exchange reloads `current`, so the clamp is worked out again from the newest total.
  // Taking 30 from 100 leaves 70; taking 30 from 20 leaves 0.
  do {
    next = current > amount ? current - amount : 0;
  } while (!total->compare_exchange_weak(
      current, next, std::memory_order_acq_rel, std::memory_order_acquire));
}

}  // namespace internal
}  // namespace vellamor
