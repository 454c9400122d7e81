// Copyright 2026 The Vellamor Authors.

#include "check/quiet_mark.h"

#include <memory>

#include "internal/object_meta.h"
#include "snapshot_reader.h"

namespace vellamor {
namespace internal {
namespace check {

// Reads the figures that show whether the store stood still, and adds up the sizes its metadata
// records for comparison with the running byte total.
QuietMark MarkNow(rocksdb::TransactionDB* db,
                  const std::atomic<uint64_t>& total_store_bytes) {
  QuietMark mark;
  mark.no_locks = db->GetLockStatusData().empty();
  mark.sequence = db->GetLatestSequenceNumber();
  mark.total = total_store_bytes.load(std::memory_order_acquire);
  return mark;
}

bool SumRecordedSizes(rocksdb::DB* db, rocksdb::ColumnFamilyHandle* object_meta,
                      uint64_t* sum) {
  const SnapshotReader reader(db);
  const std::unique_ptr<rocksdb::Iterator> it = reader.NewIterator(object_meta);
  *sum = 0;
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    ObjectMeta meta;
    ObjectMeta::Deserialize(it->value().ToStringView(), &meta);
    *sum += meta.size_bytes;
  }
  // The loop ends on a read error just as it does at the last record; only the status tells a full
  // sum from a partial one.
  return it->status().ok();
}

}  // namespace check
}  // namespace internal
}  // namespace vellamor
