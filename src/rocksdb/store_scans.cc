// Copyright 2026 The Vellamor Authors.
//
// Counting, listing and sizes: read-only questions about the store as a
// whole or about one key. The exact counts and the listing scan one snapshot
// each; none of these operations writes or reports metrics.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "blocking_hook.h"
#include "internal/coding.h"
#include "messages.h"
#include "process_guard.h"
#include "read_reach.h"
#include "rocksdb/utilities/transaction_db.h"
#include "rocksdb_backend.h"
#include "snapshot_reader.h"
#include "store_state.h"
#include "vellamor/store.h"

namespace vellamor {
namespace {

namespace msg = internal::msg;

// Appends to `*out_keys` the keys of `family` that begin with `prefix` and
// sort after `*after` (from the first such key when `after` is null), in
// bytewise order, until it holds `limit` keys (0 = no limit), read with
// `read_options`. Returns OK or the iterator's failure, with the keys read so
// far left in `*out_keys`.
Status ScanKeyRange(rocksdb::DB* db, const rocksdb::ReadOptions& read_options,
                    rocksdb::ColumnFamilyHandle* family,
                    std::string_view prefix, const std::string* after,
                    uint64_t limit, std::vector<std::string>* out_keys) {
  // An empty view may carry no data pointer; the empty Slice has one, as the
  // comparisons below need.
  const rocksdb::Slice prefix_slice =
      prefix.empty() ? rocksdb::Slice()
                     : rocksdb::Slice(prefix.data(), prefix.size());
  const std::unique_ptr<rocksdb::Iterator> it(
      db->NewIterator(read_options, family));
  // The first key that may qualify: the prefix itself, or the key after
  // `*after` when that sorts later.
  if (after != nullptr && rocksdb::Slice(*after).compare(prefix_slice) >= 0) {
    it->Seek(*after);
    if (it->Valid() && it->key() == rocksdb::Slice(*after)) it->Next();
  } else {
    it->Seek(prefix_slice);
  }
  // Bytewise order puts every key that begins with `prefix` in one run from
  // the seek position on, so the first key outside it ends the scan.
  for (; it->Valid(); it->Next()) {
    const rocksdb::Slice key = it->key();
    if (!key.starts_with(prefix_slice)) break;
    out_keys->push_back(key.ToString());
    if (limit != 0 && out_keys->size() >= limit) break;
  }
  return it->status();
}

// Replaces `*out_keys` with what ScanKeyRange gives from one snapshot; with
// `hook`, a scan that first tries memory alone (see blocking_hook.h). An
// iterator stops at the first block that memory lacks, so the keys it gave
// until then are the first of the range: the scan goes on from the files
// after the last of them instead of reading them again.
Status ReadKeyRange(rocksdb::DB* db, rocksdb::ColumnFamilyHandle* family,
                    std::string_view prefix, const std::string* after,
                    uint64_t limit, std::vector<std::string>* out_keys,
                    internal::BlockingHook* hook = nullptr) {
  const internal::SnapshotReader reader(db);
  internal::ReadReach reach(reader.read_options(), hook);
  out_keys->clear();
  Status status =
      ScanKeyRange(db, reach.options(), family, prefix, after, limit, out_keys);
  if (status.IsIncomplete() && reach.memory_only()) {
    reach.AllowBlocking();
    std::string last;
    if (!out_keys->empty()) {
      last = out_keys->back();
      after = &last;
    }
    status = ScanKeyRange(db, reach.options(), family, prefix, after, limit,
                          out_keys);
  }
  return status;
}

}  // namespace

namespace internal {

Status RocksDbBackend::CountKeys(uint64_t* out_key_count) const {
  const ReadView view(state_);
  uint64_t count = 0;
  Status status;
  {
    const SnapshotReader reader(state_.db.get());
    const std::unique_ptr<rocksdb::Iterator> it =
        reader.NewIterator(state_.families[Family::kUserKv]);
    for (it->SeekToFirst(); it->Valid(); it->Next()) ++count;
    status = it->status();
  }
  if (!status.ok()) return status;
  *out_key_count = count;
  return Status::OK();
}

Status RocksDbBackend::CountUniqueValues(
    uint64_t* out_unique_value_count) const {
  const ReadView view(state_);
  uint64_t count = 0;
  bool malformed = false;
  Status status;
  {
    const SnapshotReader reader(state_.db.get());
    const std::unique_ptr<rocksdb::Iterator> it =
        reader.NewIterator(state_.families[Family::kRefcount]);
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      uint64_t refcount = 0;
      if (!DecodeUint64LE(it->value().ToStringView(), &refcount)) {
        malformed = true;
        break;
      }
      if (refcount != 0) ++count;
    }
    status = it->status();
  }
  // A malformed count is the more specific failure and wins over the
  // iterator's status.
  if (malformed) return Status::Corruption(msg::kRefcountNotUint64);
  if (!status.ok()) return status;
  *out_unique_value_count = count;
  return Status::OK();
}

Status RocksDbBackend::CountKeysApprox(uint64_t* out_key_count) const {
  // A read-only store follows another process's writes, which its running
  // counts do not see: it counts by a scan.
  if (state_.reader != nullptr) return CountKeys(out_key_count);
  *out_key_count = state_.counts.keys();
  return Status::OK();
}

Status RocksDbBackend::CountUniqueValuesApprox(
    uint64_t* out_unique_value_count) const {
  if (state_.reader != nullptr) {
    return CountUniqueValues(out_unique_value_count);
  }
  *out_unique_value_count = state_.counts.referenced_objects();
  return Status::OK();
}

Status RocksDbBackend::GetTotalStoreBytesApprox(uint64_t* out_bytes) const {
  const ReadView view(state_);
  uint64_t total = 0;
  for (rocksdb::ColumnFamilyHandle* family :
       {state_.families[Family::kObjectStore],
        state_.families[Family::kObjectMeta],
        state_.families[Family::kUserKv]}) {
    uint64_t estimate = 0;
    if (state_.db->GetIntProperty(
            family, rocksdb::DB::Properties::kEstimateLiveDataSize,
            &estimate)) {
      total += estimate;
    }
  }
  *out_bytes = total;
  return Status::OK();
}

uint64_t RocksDbBackend::GetTotalStoreBytes() const {
  const ReadView view(state_, /*fresh_total=*/true);
  return state_.total_store_bytes.load(std::memory_order_acquire);
}

Status RocksDbBackend::ListKeys(std::vector<std::string>* out_keys,
                                uint64_t limit, std::string_view prefix) const {
  const ReadView view(state_);
  return ReadKeyRange(state_.db.get(), state_.families[Family::kUserKv], prefix,
                      nullptr, limit, out_keys);
}

Status RocksDbBackend::GetObjectId(std::string_view key,
                                   std::string* out_object_id,
                                   BlockingHook* hook) const {
  const ReadView view(state_);
  std::string object_id;
  ReadReach reach(rocksdb::ReadOptions(), hook);
  const Status status =
      reach.Run([&](const rocksdb::ReadOptions& read_options) {
        return state_.db->Get(read_options, state_.families[Family::kUserKv],
                              key, &object_id);
      });
  if (status.ok()) *out_object_id = std::move(object_id);
  return status;
}

Status RocksDbBackend::ScanKeys(std::string_view prefix,
                                const std::string* after, uint64_t limit,
                                std::vector<std::string>* out_keys,
                                BlockingHook* hook) const {
  const ReadView view(state_);
  const Status status =
      ReadKeyRange(state_.db.get(), state_.families[Family::kUserKv], prefix,
                   after, limit, out_keys, hook);
  if (!status.ok()) out_keys->clear();
  return status;
}

}  // namespace internal
}  // namespace vellamor
