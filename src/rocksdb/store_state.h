// Copyright 2026 The Vellamor Authors.
//
// StoreState: everything an open store holds of its database, kept out of the
// public header. A Store owns one for its whole life; Open fills in the
// database and its families, Close takes them away again, and the cache,
// statistics, cache counters and byte total outlive the close.

#ifndef VELLAMOR_SRC_STORE_STATE_H_
#define VELLAMOR_SRC_STORE_STATE_H_

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "families.h"
#include "mutex.h"
#include "reader_state.h"
#include "rocksdb/cache.h"
#include "rocksdb/env.h"
#include "rocksdb/statistics.h"
#include "rocksdb/utilities/transaction_db.h"
#include "txn_pool.h"
#include "vellamor/log_salvage.h"
#include "vellamor/store_settings.h"

namespace vellamor {
namespace internal {

// The six column families of an open store, indexed by role; all null on a
// closed one. The handles are owned by the StoreState that holds this record.
class StoreFamilies {
 public:
  rocksdb::ColumnFamilyHandle* operator[](Family family) const {
    return handles_[FamilyIndex(family)];
  }
  rocksdb::ColumnFamilyHandle*& operator[](Family family) {
    return handles_[FamilyIndex(family)];
  }

 private:
  std::array<rocksdb::ColumnFamilyHandle*, kFamilyCount> handles_{};
};

// The roles of the handles of an open, each found by its family's on-disk
// name; the default family's handle has none.
inline StoreFamilies FamiliesOf(
    const std::vector<rocksdb::ColumnFamilyHandle*>& handles) {
  StoreFamilies families;
  for (rocksdb::ColumnFamilyHandle* handle : handles) {
    if (const std::optional<Family> family = FamilyNamed(handle->GetName())) {
      families[*family] = handle;
    }
  }
  return families;
}

// Running counts that committed writes move. A write adds its change after
// its commit, so a reader may for a moment miss a change that has
// committed; and a later write's change may land first, which can take a
// count below 0 for that moment: a reading is never below 0.
class StoreCounts {
 public:
  void Set(uint64_t keys, uint64_t referenced_objects) {
    keys_.store(static_cast<int64_t>(keys), std::memory_order_release);
    referenced_objects_.store(static_cast<int64_t>(referenced_objects),
                              std::memory_order_release);
  }
  void Add(int64_t keys, int64_t referenced_objects) {
    if (keys != 0) keys_.fetch_add(keys, std::memory_order_acq_rel);
    if (referenced_objects != 0) {
      referenced_objects_.fetch_add(referenced_objects,
                                    std::memory_order_acq_rel);
    }
  }
  uint64_t keys() const { return Reading(keys_); }
  uint64_t referenced_objects() const { return Reading(referenced_objects_); }

 private:
  static uint64_t Reading(const std::atomic<int64_t>& count) {
    const int64_t value = count.load(std::memory_order_acquire);
    return value < 0 ? 0 : static_cast<uint64_t>(value);
  }
  std::atomic<int64_t> keys_{0};
  std::atomic<int64_t> referenced_objects_{0};
};

struct StoreState {
  // The environment the database runs in (see NewStoreEnv); declared before
  // the database, which uses it until it is gone.
  std::unique_ptr<rocksdb::Env> env;
  // The process that opened the database.
  pid_t opened_by = 0;
  // Set in a forked child for a store that its parent had open: the database
  // is then null here and left to the parent (see process_guard.h).
  bool left_to_parent = false;

  // The database; null while the store is closed.
  std::unique_ptr<rocksdb::TransactionDB> db;
  // Every handle Open received, in descriptor order (the default family
  // first); destroyed by Close before the database.
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  StoreFamilies families;
  // Idle transactions of the writers, reused by later calls; emptied by
  // Close before the database is shut down (and declared after `db`, so
  // that it is also destroyed first).
  TransactionPool txn_pool;

  // Shared by every family's table reader; kept after Close.
  std::shared_ptr<rocksdb::Cache> block_cache;
  // The database's statistics; kept after Close so that the final counts can
  // still be reported.
  std::shared_ptr<rocksdb::Statistics> statistics;
  // The block-cache hit and miss counts the last cache report saw (0 before
  // the first).
  uint64_t last_cache_hits = 0;
  uint64_t last_cache_misses = 0;

  // What the last open skipped of damaged write-ahead logs.
  LogSalvage log_salvage;
  // What the store records of its settings, as the open left it.
  StoreSettings settings;

  // The running counts of keys and of referenced objects (count not 0):
  // computed by the open, then moved by every committed write.
  StoreCounts counts;

  // Net bytes of the objects created minus those reclaimed since the open.
  std::atomic<uint64_t> total_store_bytes{0};

  // Set for a read-only open (see reader_state.h), null for a read-write
  // one; kept after Close.
  std::unique_ptr<ReaderState> reader;

  // Tests only: called, when set, by a maintenance removal with the id of
  // the object it chose, before it takes any lock of it. Set while no call
  // runs.
  std::function<void(std::string_view object_id)> before_removal_locks;

  // Held by the check's recount of reference counts, so that two recounts
  // never run side by side (see store_check.cc).
  Mutex recount_turn;
};

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_STORE_STATE_H_
