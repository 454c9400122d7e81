// Copyright 2026 The Vellamor Authors.
//
// The records of one object, and every way the engine reads, creates,
// renews, moves in LRU order and reclaims them. An object has five: its
// value (object_store), its metadata (object_meta: content hash, creation and
// access times, size), its reference count (refcount), its LRU entry
// (lru_index, keyed by its access time) and the dedup entry of its content
// (dedup_index), which names it while it is the object of that content. A
// change to what records an object has is made here.
//
// Nothing here begins, commits or retries a transaction, or takes a lock but
// the one a read is asked for: the caller owns the transaction, keeps to the
// lock order of refcount.h and discards the transaction when a status other
// than OK comes back.

#ifndef VELLAMOR_SRC_OBJECT_RECORDS_H_
#define VELLAMOR_SRC_OBJECT_RECORDS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/object_meta.h"
#include "rocksdb/db.h"
#include "rocksdb/utilities/transaction.h"
#include "store_state.h"

namespace vellamor {
namespace internal {

// The writes of one transaction, counted where they are staged: each Put or
// Delete that succeeds adds one to the count given at construction (none
// when that is null), so that an operation's figure of staged writes is
// exactly what it staged. A failed write counts nothing.
class StagedWrites {
 public:
  explicit StagedWrites(rocksdb::Transaction* txn, int32_t* count = nullptr)
      : txn_(txn), count_(count) {}

  StagedWrites(const StagedWrites&) = delete;
  StagedWrites& operator=(const StagedWrites&) = delete;

  // The transaction, for its reads (null when none was given).
  rocksdb::Transaction* txn() const { return txn_; }

  rocksdb::Status Put(rocksdb::ColumnFamilyHandle* family, std::string_view key,
                      std::string_view value) {
    return Counted(txn_->Put(family, key, value));
  }
  rocksdb::Status Delete(rocksdb::ColumnFamilyHandle* family,
                         std::string_view key) {
    return Counted(txn_->Delete(family, key));
  }

 private:
  rocksdb::Status Counted(rocksdb::Status s) {
    if (s.ok() && count_ != nullptr) ++*count_;
    return s;
  }

  rocksdb::Transaction* const txn_;
  int32_t* const count_;
};

// Parses `bytes`, the metadata record that a read ended with `read`, into
// `*meta` on OK. Returns `read` unchanged, so that a missing record
// (NotFound) is told apart from a failed read (any other status). Every
// stored record parses (an unframed one as not set).
rocksdb::Status ParseObjectMeta(const rocksdb::Status& read,
                                std::string_view bytes, ObjectMeta* meta);

// Reads the metadata of `object_id` with `read_options` (which may carry a
// snapshot), without a lock. Returns what ParseObjectMeta returns.
rocksdb::Status ReadObjectMeta(rocksdb::DB* db,
                               const rocksdb::ReadOptions& read_options,
                               const StoreFamilies& families,
                               std::string_view object_id, ObjectMeta* meta);

// Whether a read of an object's metadata locks the record.
enum class MetaLock {
  kNone,
  kExclusive,  // held to the end of the transaction
};

// Reads the metadata of `object_id` as `txn` sees it, locked by `lock`. The
// stored bytes go to `*raw` when that is not null (on OK only). Returns what
// ParseObjectMeta returns.
rocksdb::Status ReadObjectMeta(rocksdb::Transaction* txn,
                               const StoreFamilies& families,
                               std::string_view object_id, MetaLock lock,
                               ObjectMeta* meta, std::string* raw = nullptr);

// Looks for what `object_id` keeps under its own id, its value, count and
// metadata, as of `read_options`. Returns OK when one of them exists,
// NotFound when all three are missing (the object is gone, though stale LRU
// or dedup entries may still name it), or the failure of a read.
rocksdb::Status FindObjectRecords(rocksdb::DB* db,
                                  const rocksdb::ReadOptions& read_options,
                                  const StoreFamilies& families,
                                  std::string_view object_id);

// The same as `txn` sees them, each read locking its record to the end of
// `txn`, so that no writer can bring one back meanwhile. The reads stop at
// the first record that exists, and take the locks in the order count,
// value, metadata.
rocksdb::Status FindObjectRecords(rocksdb::Transaction* txn,
                                  const StoreFamilies& families,
                                  std::string_view object_id);

// The metadata of an object holding `size_bytes` bytes of the content
// `content_hash`, created and last accessed at `now`.
ObjectMeta FreshObjectMeta(std::string_view content_hash, uint64_t size_bytes,
                           uint64_t now);

// Stages the records that an object's metadata `meta` (set) stands for: the
// record itself, its LRU entry at `meta.last_access_us` and, `with_dedup`,
// the dedup entry of its content naming it (the caller holds that entry's
// lock). The value and the count are the caller's.
// Returns OK, or the status of the first write that failed.
rocksdb::Status StageObjectMeta(StagedWrites* writes,
                                const StoreFamilies& families,
                                std::string_view object_id,
                                const ObjectMeta& meta, bool with_dedup);

// Stages the five records of a new object `object_id` holding `value`: the
// value, its metadata (created and accessed at `now`), its LRU entry, the
// dedup entry of `content_hash` and a count of 0, which the caller raises
// for the key that refers to it.
// Returns OK, or the status of the first write that failed.
rocksdb::Status StageNewObject(StagedWrites* writes,
                               const StoreFamilies& families,
                               std::string_view object_id,
                               std::string_view content_hash,
                               std::string_view value, uint64_t now);

// Whether an access move renews the object as well.
enum class AccessMove {
  kAccess,  // the access time alone moves (a read)
  kRenew,   // the creation time too (a put of an expired object's content)
};

// Stages the move of `object_id`'s access time to `now`: its metadata, as
// `meta` (read under the record's lock, and set), is rewritten with the new
// time (and, with kRenew, the creation time set to `now` too), and its LRU
// entry moves from the old access time to `now`. The value, count and dedup
// entry are not touched.
// Returns OK, or the status of the first write that failed.
rocksdb::Status StageAccessMove(StagedWrites* writes,
                                const StoreFamilies& families,
                                std::string_view object_id, ObjectMeta meta,
                                uint64_t now, AccessMove move);

// Stages the removal of `object_id`'s records: its value, metadata, count,
// LRU entry (skipped when the LRU family's handle is null or the metadata is
// not set) and its dedup entry (only while that still names this object),
// reading the metadata under lock. Its recorded size goes to
// `*reclaimed_bytes` when that is not null, for the caller to take out of
// the running total once its transaction committed.
// Returns:
//   OK on success.
//   InvalidArgument "txn is null".
//   Corruption "object_meta missing; best-effort cleanup done" when the
//     metadata is missing: the value and count deletions are staged, nothing
//     else is.
//   The status of a failed read or of a failed dedup, value, metadata or
//     count deletion.
rocksdb::Status ReclaimObject(StagedWrites* writes,
                              const StoreFamilies& families,
                              std::string_view object_id,
                              uint64_t* reclaimed_bytes = nullptr);

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_OBJECT_RECORDS_H_
