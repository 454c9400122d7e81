// Copyright 2026 The Vellamor Authors.
//
// LoadObjectMeta: the point read of one object's metadata record.

#ifndef VELLAMOR_SRC_READ_OBJECT_META_H_
#define VELLAMOR_SRC_READ_OBJECT_META_H_

#include <string>
#include <string_view>

#include "internal/object_meta.h"
#include "rocksdb/db.h"

namespace vellamor {
namespace internal {

// Reads and parses the metadata of `object_id` from `object_meta_cf` with
// `read_options` (which may carry a snapshot; every stored record parses).
// Returns the read's status unchanged, so that a missing record (NotFound)
// is told apart from a failed read (any other status), which scans report
// instead of leaving the object out of their figures; `*meta` is set only on
// OK.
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
