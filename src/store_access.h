// Copyright 2026 The Vellamor Authors.
//
// StoreAccess lets tests, and the engine's own calls that are not members of
// Store, reach a store's private state below the public interface.

#ifndef VELLAMOR_SRC_STORE_ACCESS_H_
#define VELLAMOR_SRC_STORE_ACCESS_H_

#include "store_state.h"
#include "vellamor/store.h"

namespace vellamor {
namespace internal {

class StoreAccess {
 public:
  // The store's state record, which lives as long as the store.
  static StoreState& state(const Store& store) { return *store.state_; }

  // The options the store was opened with (its own copy).
  static const Options& options(const Store& store) { return store.options_; }
  // The same copy, for the open, which may still adjust it.
  static Options& mutable_options(Store& store) { return store.options_; }

  // Shorthands: the database (null on a closed store) and the families.
  static rocksdb::TransactionDB* db(const Store& store) {
    return store.state_->db.get();
  }
  static const StoreFamilies& families(const Store& store) {
    return store.state_->families;
  }
};

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_STORE_ACCESS_H_
