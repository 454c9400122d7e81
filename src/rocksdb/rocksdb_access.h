// Copyright 2026 The Vellamor Authors.
//
// RocksDbAccess: the state of a store that the RocksDB backend holds, for
// the backend's own helpers and for the tests that look below the API.

#ifndef VELLAMOR_SRC_ROCKSDB_ACCESS_H_
#define VELLAMOR_SRC_ROCKSDB_ACCESS_H_

#include "rocksdb/utilities/transaction_db.h"
#include "rocksdb_backend.h"
#include "store_access.h"
#include "store_state.h"
#include "vellamor/store.h"

namespace vellamor {
namespace internal {

class RocksDbAccess {
 public:
  // The backend of `store`, which must be a RocksDB one.
  static RocksDbBackend& backend(const Store& store) {
    return static_cast<RocksDbBackend&>(StoreAccess::backend(store));
  }

  // The store's state record, which lives as long as the store.
  static StoreState& state(const Store& store) {
    return backend(store).state();
  }

  // Shorthands: the database (null on a closed store) and the families.
  static rocksdb::TransactionDB* db(const Store& store) {
    return state(store).db.get();
  }
  static const StoreFamilies& families(const Store& store) {
    return state(store).families;
  }
};

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_ROCKSDB_ACCESS_H_
