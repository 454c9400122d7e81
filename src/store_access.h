// Copyright 2026 The Vellamor Authors.
//
// StoreAccess exposes a store's database and column families to engine code
// and tests that work below the public interface.

#ifndef VELLAMOR_SRC_STORE_ACCESS_H_
#define VELLAMOR_SRC_STORE_ACCESS_H_

#include <atomic>
#include <cstdint>

#include "vellamor/store.h"

namespace vellamor {
namespace internal {

// The families of an open store; null handles on a closed one.
struct StoreFamilies {
  rocksdb::ColumnFamilyHandle* user_kv;
  rocksdb::ColumnFamilyHandle* object_store;
  rocksdb::ColumnFamilyHandle* dedup_index;
  rocksdb::ColumnFamilyHandle* refcount;
  rocksdb::ColumnFamilyHandle* object_meta;
  rocksdb::ColumnFamilyHandle* lru_index;
};

class StoreAccess {
 public:
  static rocksdb::TransactionDB* db(const Store& store) {
    return store.db_.get();
  }
  static StoreFamilies families(const Store& store) {
    return StoreFamilies{store.user_kv_cf_,     store.object_store_cf_,
                         store.dedup_index_cf_, store.refcount_cf_,
                         store.object_meta_cf_, store.lru_index_cf_};
  }
  static const std::vector<rocksdb::ColumnFamilyHandle*>& handles(
      const Store& store) {
    return store.handles_;
  }
  static std::atomic<uint64_t>* total_store_bytes(Store& store) {
    return &store.total_store_bytes_;
  }
  static void BackoffSleep(Store& store, uint32_t attempt, Span* span) {
    store.BackoffSleep(attempt, span);
  }
  // The block-cache hit and miss counts that the last EmitCacheMetrics call
  // saw (0 before the first).
  static uint64_t last_cache_hits(const Store& store) {
    return store.last_cache_hits_;
  }
  static uint64_t last_cache_misses(const Store& store) {
    return store.last_cache_misses_;
  }
};

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_STORE_ACCESS_H_
