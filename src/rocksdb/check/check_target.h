// Copyright 2026 The Vellamor Authors.
//
// CheckTarget: what the check needs of the store it checks.

#ifndef VELLAMOR_SRC_CHECK_CHECK_TARGET_H_
#define VELLAMOR_SRC_CHECK_CHECK_TARGET_H_

#include <atomic>
#include <cstdint>

#include "mutex.h"
#include "rocksdb/utilities/transaction_db.h"
#include "store_state.h"
#include "vellamor/options.h"
#include "vellamor/store.h"

namespace vellamor {
namespace internal {

struct CheckTarget {
  rocksdb::TransactionDB* db;
  StoreFamilies families;
  std::atomic<uint64_t>* total_store_bytes;
  const Options* options;
  // Taken by each recount (see Repairer::RecountBatch).
  Mutex* recount_turn;
  // The running counts, which the repairs of keys and counts move.
  StoreCounts* counts;
};

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_CHECK_CHECK_TARGET_H_
