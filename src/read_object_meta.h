// Copyright 2026 The Vellamor Authors.
//
// ReadObjectMeta: the point read of one object's metadata record.

#ifndef VELLAMOR_SRC_READ_OBJECT_META_H_
#define VELLAMOR_SRC_READ_OBJECT_META_H_

#include <string>
#include <string_view>

#include "internal/object_meta.h"
#include "rocksdb/db.h"

namespace vellamor {
namespace internal {

// Reads and parses the metadata of `object_id` from `object_meta_cf` with
// `read_options` (which may carry a snapshot). Returns false when the record
// cannot be read (missing, or a read failure); every stored record parses.
inline bool ReadObjectMeta(rocksdb::DB* db,
                           const rocksdb::ReadOptions& read_options,
                           rocksdb::ColumnFamilyHandle* object_meta_cf,
                           std::string_view object_id, ObjectMeta* meta) {
  std::string bytes;
  return db->Get(read_options, object_meta_cf, object_id, &bytes).ok() &&
         ObjectMeta::Deserialize(bytes, meta);
}

// As ReadObjectMeta, but tells a missing record (NotFound) apart from a
// failed read (any other status, returned unchanged), which scans report
// instead of leaving the object out of their figures.
inline rocksdb::Status LoadObjectMeta(
    rocksdb::DB* db, const rocksdb::ReadOptions& read_options,
    rocksdb::ColumnFamilyHandle* object_meta_cf, std::string_view object_id,
    ObjectMeta* meta) {
  std::string bytes;
  rocksdb::Status s = db->Get(read_options, object_meta_cf, object_id, &bytes);
  if (s.ok()) ObjectMeta::Deserialize(bytes, meta);
  return s;
}

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_READ_OBJECT_META_H_
