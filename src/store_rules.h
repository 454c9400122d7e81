// Copyright 2026 The Vellamor Authors.
//
// The refusals that Store makes for every backend.

#ifndef VELLAMOR_SRC_STORE_RULES_H_
#define VELLAMOR_SRC_STORE_RULES_H_

#include "messages.h"
#include "rocksdb/status.h"

namespace vellamor {
namespace internal {

// The status of a write, repair or maintenance call on a read-only store:
// NotSupported naming the read-only open.
inline rocksdb::Status ReadOnlyStatus() {
  return rocksdb::Status::NotSupported(msg::kStoreIsReadOnly);
}

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_STORE_RULES_H_
