// Copyright 2026 The Vellamor Authors.
//
// Opening a store over a file system of the caller's choice. Store::Open uses
// the default one; tests put a fault-injecting file system under a store.

#ifndef VELLAMOR_SRC_STORE_OPEN_H_
#define VELLAMOR_SRC_STORE_OPEN_H_

#include <memory>
#include <string>

#include "rocksdb/db.h"
#include "rocksdb/file_system.h"
#include "rocksdb/system_clock.h"
#include "vellamor/options.h"
#include "vellamor/store.h"

namespace vellamor {
namespace internal {

// Store::Open of the directory `path`: the RocksDB database there.
Status OpenRocksDbStore(const std::string& path, std::unique_ptr<Store>* out,
                        const Options& options);

// OpenRocksDbStore with every file of the database reached through `fs`, and,
// when `clock` is not null, the database's own timing (its sleeps between
// retries of failed background work, for one) on `clock`; the store keeps
// both alive as long as it needs them. Returns what Store::Open returns.
Status OpenStore(const std::string& path, std::unique_ptr<Store>* out,
                 const Options& options,
                 const std::shared_ptr<rocksdb::FileSystem>& fs,
                 const std::shared_ptr<rocksdb::SystemClock>& clock = nullptr);

// The sum of the recorded sizes of every object, from one sequential scan of
// the metadata family (76 bytes a record for the ids and hashes the store
// makes), which gives the running byte total its starting value. A record
// that cannot be read (a damaged table file) is left out: the open still
// succeeds, so that the store can be inspected and repaired.
uint64_t SumRecordedObjectBytes(rocksdb::DB* db,
                                rocksdb::ColumnFamilyHandle* object_meta);

// The starting values of the running counts, each from one sequential scan,
// as the exact counts count: the records of `family` (the keys), and the
// 8-byte counts in `refcount` that are not 0 (the referenced objects).
// Records that cannot be read are left out, as above.
uint64_t CountRecords(rocksdb::DB* db, rocksdb::ColumnFamilyHandle* family);
uint64_t CountReferencedObjects(rocksdb::DB* db,
                                rocksdb::ColumnFamilyHandle* refcount);

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_STORE_OPEN_H_
