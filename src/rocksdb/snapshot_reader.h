// Copyright 2026 The Vellamor Authors.
//
// SnapshotReader holds one database snapshot for a scope and reads through
// it (its iterators, and point reads with its read options), so that a scan and
// the point reads that go with it see one consistent state while writers
// commit.

#ifndef VELLAMOR_SRC_SNAPSHOT_READER_H_
#define VELLAMOR_SRC_SNAPSHOT_READER_H_

#include <memory>

#include "rocksdb/db.h"
#include "rocksdb/snapshot.h"

namespace vellamor {
namespace internal {

// Takes a snapshot on construction and releases it on destruction. Iterators
// made by NewIterator must be destroyed before the reader; declaring them
// after it in the same scope does that.
class SnapshotReader {
 public:
  explicit SnapshotReader(rocksdb::DB* db) : db_(db), snapshot_(db) {
    read_options_.snapshot = snapshot_.snapshot();
  }

  SnapshotReader(const SnapshotReader&) = delete;
  SnapshotReader& operator=(const SnapshotReader&) = delete;

  // Returns an iterator over `family` as of the snapshot, not yet positioned.
  std::unique_ptr<rocksdb::Iterator> NewIterator(
      rocksdb::ColumnFamilyHandle* family) const {
    return std::unique_ptr<rocksdb::Iterator>(
        db_->NewIterator(read_options_, family));
  }

  // Read options that carry the snapshot.
  const rocksdb::ReadOptions& read_options() const { return read_options_; }

 private:
  rocksdb::DB* db_;
  rocksdb::ManagedSnapshot snapshot_;
  rocksdb::ReadOptions read_options_;
};

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_SNAPSHOT_READER_H_
