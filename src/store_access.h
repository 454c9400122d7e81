// Copyright 2026 The Vellamor Authors.
//
// StoreAccess lets tests, and the engine's own calls that are not members of
// Store, reach a store's private members below the public interface: its
// options and its backend (see rocksdb_access.h for the RocksDB backend's
// state).

#ifndef VELLAMOR_SRC_STORE_ACCESS_H_
#define VELLAMOR_SRC_STORE_ACCESS_H_

#include <memory>
#include <utility>

#include "backend.h"
#include "vellamor/store.h"

namespace vellamor {
namespace internal {

class StoreAccess {
 public:
  // The options the store was opened with (its own copy).
  static const Options& options(const Store& store) { return store.options_; }
  // The same copy, for the open, which may still adjust it.
  static Options& mutable_options(Store& store) { return store.options_; }

  // The store's backend, which lives as long as the store.
  static Backend& backend(const Store& store) { return *store.backend_; }
  // Gives the store another backend, for the open of a store that the
  // default one does not hold (a closed store, not yet seen by any caller).
  static void set_backend(Store& store, std::unique_ptr<Backend> backend) {
    store.backend_ = std::move(backend);
  }
};

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_STORE_ACCESS_H_
