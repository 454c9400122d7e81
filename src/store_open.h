// Copyright 2026 The Vellamor Authors.
//
// Opening a store over a file system of the caller's choice. Store::Open uses
// the default one; tests put a fault-injecting file system under a store.

#ifndef VELLAMOR_SRC_STORE_OPEN_H_
#define VELLAMOR_SRC_STORE_OPEN_H_

#include <memory>
#include <string>

#include "rocksdb/file_system.h"
#include "vellamor/options.h"
#include "vellamor/store.h"

namespace vellamor {
namespace internal {

// Store::Open with every file of the database reached through `fs`, which the
// store keeps alive as long as it needs it. Returns what Store::Open returns.
Status OpenStore(const std::string& path, std::unique_ptr<Store>* out,
                 const Options& options,
                 const std::shared_ptr<rocksdb::FileSystem>& fs);

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_STORE_OPEN_H_
