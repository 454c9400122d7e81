// Copyright 2026 The Vellamor Authors.
//
// The byte total's quiet mark. The running byte total is not part of any
// snapshot: a Put counts its new object from the moment it stages it, and a
// reclamation leaves the total just after its commit. So the check compares
// it with the sizes the metadata records only while the store was quiet from
// before its snapshot to the end of its walk: no row lock held (no write in
// flight), no new sequence number (nothing committed) and the same total.

#ifndef VELLAMOR_SRC_CHECK_QUIET_MARK_H_
#define VELLAMOR_SRC_CHECK_QUIET_MARK_H_

#include <atomic>
#include <cstdint>

#include "rocksdb/utilities/transaction_db.h"

namespace vellamor {
namespace internal {
namespace check {

// The store's running figures at one moment.
struct QuietMark {
  bool no_locks = false;
  uint64_t sequence = 0;
  uint64_t total = 0;
  // True when neither mark saw a lock and nothing moved between them.
  bool Same(const QuietMark& later) const {
    return no_locks && later.no_locks && sequence == later.sequence &&
           total == later.total;
  }
};

// The figures of `db` and its running byte total now.
QuietMark MarkNow(rocksdb::TransactionDB* db,
                  const std::atomic<uint64_t>& total_store_bytes);

// Sum of the sizes recorded in the metadata family `object_meta` (0 for a
// record in the unframed form), through a fresh snapshot; false on a read
// failure.
bool SumRecordedSizes(rocksdb::DB* db, rocksdb::ColumnFamilyHandle* object_meta,
                      uint64_t* sum);

}  // namespace check
}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_CHECK_QUIET_MARK_H_
