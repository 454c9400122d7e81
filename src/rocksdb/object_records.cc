// Copyright 2026 The Vellamor Authors.

#include "object_records.h"

#include <string>
#include <utility>

#include "internal/coding.h"
#include "internal/lru_key.h"
#include "messages.h"

namespace vellamor {
namespace internal {

using rocksdb::Status;

// Shared end of both ReadObjectMeta overloads. The status returned is that of the read, and
// `*meta` is touched only when the read succeeded.
Status ParseObjectMeta(const Status& read, std::string_view bytes,
                       ObjectMeta* meta) {
  if (read.ok()) ObjectMeta::Deserialize(bytes, meta);
  return read;
}

Status ReadObjectMeta(rocksdb::DB* db, const rocksdb::ReadOptions& read_options,
                      const StoreFamilies& families, std::string_view object_id,
                      ObjectMeta* meta) {
  // Parsed where it lies (in the block cache or a memtable), not copied.
  rocksdb::PinnableSlice bytes;
  const Status s =
      db->Get(read_options, families[Family::kObjectMeta], object_id, &bytes);
  return ParseObjectMeta(s, bytes.ToStringView(), meta);
}

Status ReadObjectMeta(rocksdb::Transaction* txn, const StoreFamilies& families,
                      std::string_view object_id, MetaLock lock,
                      ObjectMeta* meta, std::string* raw) {
  std::string bytes;
  const rocksdb::ReadOptions read_options;
  // The exclusive read locks the key until the transaction ends, so a caller can change the
  // metadata it read without another transaction writing in between. The plain read takes no lock.
  const Status s =
      lock == MetaLock::kExclusive
          ? txn->GetForUpdate(read_options, families[Family::kObjectMeta],
                              object_id, &bytes, /*exclusive=*/true)
          : txn->Get(read_options, families[Family::kObjectMeta], object_id,
                     &bytes);
  const Status parsed = ParseObjectMeta(s, bytes, meta);
  // Comes after parsing, because the move empties the buffer the parser reads from. `*raw` keeps
  // its old content when the read fails.
  if (s.ok() && raw != nullptr) *raw = std::move(bytes);
  return parsed;
}

// OK means at least one of the three records exists, and NotFound that none does. Any other
// failure ends the search at once, so it cannot pass for an absent object.
Status FindObjectRecords(rocksdb::DB* db,
                         const rocksdb::ReadOptions& read_options,
                         const StoreFamilies& families,
                         std::string_view object_id) {
  for (rocksdb::ColumnFamilyHandle* family :
       {families[Family::kRefcount], families[Family::kObjectStore],
        families[Family::kObjectMeta]}) {
    rocksdb::PinnableSlice ignored;
    const Status s = db->Get(read_options, family, object_id, &ignored);
    if (!s.IsNotFound()) return s;
  }
  return Status::NotFound();
}

Status FindObjectRecords(rocksdb::Transaction* txn,
                         const StoreFamilies& families,
                         std::string_view object_id) {
  const rocksdb::ReadOptions read_options;
  // Locking reads also lock keys that do not exist, so after NotFound all three stay absent for
  // other transactions until this one ends. After OK, only the families up to the first hit are
  // locked.
  for (rocksdb::ColumnFamilyHandle* family :
       {families[Family::kRefcount], families[Family::kObjectStore],
        families[Family::kObjectMeta]}) {
    std::string ignored;
    const Status s = txn->GetForUpdate(read_options, family, object_id,
                                       &ignored, /*exclusive=*/true);
    if (!s.IsNotFound()) return s;
  }
  return Status::NotFound();
}

ObjectMeta FreshObjectMeta(std::string_view content_hash, uint64_t size_bytes,
                           uint64_t now) {
  ObjectMeta meta;
  meta.content_hash = std::string(content_hash);
  meta.created_at_us = now;
  // Equal to the creation time, so a new object enters the LRU index as just accessed.
  meta.last_access_us = now;
  meta.size_bytes = size_bytes;
  return meta;
}

Status StageObjectMeta(StagedWrites* writes, const StoreFamilies& families,
                       std::string_view object_id, const ObjectMeta& meta,
                       bool with_dedup) {
  Status s =
      writes->Put(families[Family::kObjectMeta], object_id, meta.Serialize());
  if (!s.ok()) return s;
  // The key must be built from the same last_access_us as the metadata just staged:
  // StageAccessMove and ReclaimObject rebuild it from there to find the entry, and a mismatch
  // would leave it behind.
  s = writes->Put(families[Family::kLruIndex],
                  MakeLRUKey(meta.last_access_us, object_id),
                  std::string_view());
  if (!s.ok() || !with_dedup) return s;
  return writes->Put(families[Family::kDedupIndex], meta.content_hash,
                     object_id);
}

Status StageNewObject(StagedWrites* writes, const StoreFamilies& families,
                      std::string_view object_id, std::string_view content_hash,
                      std::string_view value, uint64_t now) {
  Status s = writes->Put(families[Family::kObjectStore], object_id, value);
  if (!s.ok()) return s;
  s = StageObjectMeta(writes, families, object_id,
                      FreshObjectMeta(content_hash, value.size(), now),
                      /*with_dedup=*/true);
  if (!s.ok()) return s;
  // The count starts at 0 because no key naming the object is written here; the caller that adds
  // one has to raise it.
  return writes->Put(families[Family::kRefcount], object_id, EncodeUint64LE(0));
}

// `meta` is taken by value, so the caller's copy keeps the old times.
Status StageAccessMove(StagedWrites* writes, const StoreFamilies& families,
                       std::string_view object_id, ObjectMeta meta,
                       uint64_t now, AccessMove move) {
  // Saved before the field is overwritten, as the old LRU key can only be built from it.
  const uint64_t old_access = meta.last_access_us;
  if (move == AccessMove::kRenew) meta.created_at_us = now;
  meta.last_access_us = now;
  Status s =
      writes->Put(families[Family::kObjectMeta], object_id, meta.Serialize());
  if (!s.ok()) return s;
  // Deletion comes before insertion because both keys are the same when the time has not moved.
  // With old and new access at 500, the later Put keeps the entry; in the reverse order the object
  // would drop out of the index.
  s = writes->Delete(families[Family::kLruIndex],
                     MakeLRUKey(old_access, object_id));
  if (!s.ok()) return s;
  return writes->Put(families[Family::kLruIndex], MakeLRUKey(now, object_id),
                     std::string_view());
}

Status ReclaimObject(StagedWrites* writes, const StoreFamilies& families,
                     std::string_view object_id, uint64_t* reclaimed_bytes) {
  rocksdb::Transaction* const txn = writes->txn();
  // The reads below need locks, which only a transaction can give.
  if (txn == nullptr) return Status::InvalidArgument(msg::kTxnNull);
  ObjectMeta meta;
  // Read first, since the metadata supplies the keys of the dedup and LRU entries and the size to
  // report.
  Status s =
      ReadObjectMeta(txn, families, object_id, MetaLock::kExclusive, &meta);
  if (s.IsNotFound()) {
    // Without the metadata neither the content hash nor the LRU key is known.
    // The caller discards the transaction on this status, so these staged
    // deletions never take effect, and are not counted.
    txn->Delete(families[Family::kObjectStore], object_id)
        .PermitUncheckedError();
    txn->Delete(families[Family::kRefcount], object_id).PermitUncheckedError();
    return Status::Corruption(msg::kObjectMetaMissing);
  }
  if (!s.ok()) return s;

  // The dedup entry goes only while it still names this object: a concurrent
  // Put may have pointed the hash at a newer one.
  std::string dedup_target;
  // The lock holds from the comparison to the end of the transaction, so the hash cannot be
  // pointed at another object between the check and the deletion.
  s = txn->GetForUpdate(rocksdb::ReadOptions(), families[Family::kDedupIndex],
                        meta.content_hash, &dedup_target, /*exclusive=*/true);
  if (s.ok()) {
    if (dedup_target == object_id) {
      s = writes->Delete(families[Family::kDedupIndex], meta.content_hash);
      if (!s.ok()) return s;
    }
  } else if (!s.IsNotFound()) {
    return s;
  }

  if (families[Family::kLruIndex] != nullptr && meta.IsSet()) {
    writes
        ->Delete(families[Family::kLruIndex],
                 MakeLRUKey(meta.last_access_us, object_id))
        .PermitUncheckedError();
  }
  for (rocksdb::ColumnFamilyHandle* family :
       {families[Family::kObjectStore], families[Family::kObjectMeta],
        families[Family::kRefcount]}) {
    s = writes->Delete(family, object_id);
    if (!s.ok()) return s;
  }
  // Set only after every deletion in the loop was staged, so an early return leaves the caller's
  // number alone. The size is the one the metadata records; the value itself is not read.
  if (reclaimed_bytes != nullptr) *reclaimed_bytes = meta.size_bytes;
  return Status::OK();
}

}  // namespace internal
}  // namespace vellamor
