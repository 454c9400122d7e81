// Copyright 2026 The Vellamor Authors.

#include "txn_retry.h"

namespace vellamor {
namespace internal {

// Sorts RocksDB statuses for the attempt loop: by code alone for what may be retried, by code and
// subcode for deadlocks, so that every deadlock also counts as retryable.
bool IsRetryable(const rocksdb::Status& status) {
  switch (status.code()) {
    case rocksdb::Status::kTimedOut:
    case rocksdb::Status::kAborted:
    case rocksdb::Status::kBusy:
    case rocksdb::Status::kTryAgain:
      return true;
    default:
      return false;
  }
}

bool IsDeadlock(const rocksdb::Status& status) {
  return status.IsBusy() &&
         status.subcode() == rocksdb::Status::SubCode::kDeadlock;
}

}  // namespace internal
}  // namespace vellamor
