// Copyright 2026 The Vellamor Authors.
//
// Maintenance: Sweep, Prune and EvictLRU. Candidates are chosen from a
// snapshot; each removal is its own transaction, which locks the object's
// records, checks again that the object still qualifies and only then
// reclaims it. Objects that cannot be removed are skipped.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock_util.h"
#include "internal/coding.h"
#include "internal/lru_key.h"
#include "internal/object_meta.h"
#include "messages.h"
#include "names.h"
#include "process_guard.h"
#include "read_object_meta.h"
#include "refcount.h"
#include "reporting.h"
#include "rocksdb/utilities/transaction_db.h"
#include "snapshot_reader.h"
#include "store_state.h"
#include "txn_retry.h"
#include "vellamor/store.h"

namespace vellamor {
namespace {

namespace msg = internal::msg;
namespace metric = internal::metric;
using internal::ObjectMeta;

// What a removal transaction needs of the store.
struct Reclaimer {
  rocksdb::TransactionDB* db;
  rocksdb::TransactionOptions txn_options;
  internal::StoreFamilies families;
  std::atomic<uint64_t>* total_store_bytes;
};

Reclaimer MakeReclaimer(internal::StoreState& state, const Options& options) {
  return Reclaimer{state.db.get(), internal::StoreTransactionOptions(options),
                   state.families, &state.total_store_bytes};
}

// Removes `object_id` in a transaction of its own if, under the locks of that
// transaction, `still_qualifies(meta, count)` holds for the object's current
// metadata and reference count (an optional: unknown when unreadable). Returns
// true only when the removal committed; only then is the running byte total
// lowered.
//
// Between the scan that chose the object and this transaction a writer may
// have changed it (a Put re-referencing an orphan, a Get recording an
// access), so the decision is taken again on the locked records. The locks
// are taken in the order Put takes them on its deduplication path (the
// content-hash entry before the count), after the metadata, which gives the
// hash: metadata, dedup entry, count. A writer that releases a reference
// locks the count before the metadata; should it wait for this transaction
// while this one waits for its count, deadlock detection refuses one of the
// two requests at once: the writer retries, or the object is skipped.
template <typename StillQualifies>
bool ReclaimIfStillQualifies(const Reclaimer& r, std::string_view object_id,
                             StillQualifies&& still_qualifies) {
  const std::unique_ptr<rocksdb::Transaction> txn(
      r.db->BeginTransaction(rocksdb::WriteOptions(), r.txn_options));
  if (txn == nullptr) return false;
  const rocksdb::ReadOptions read_options;

  std::string meta_bytes;
  if (!txn->GetForUpdate(read_options, r.families.object_meta, object_id,
                         &meta_bytes, /*exclusive=*/true)
           .ok()) {
    return false;
  }
  ObjectMeta meta;
  if (!ObjectMeta::Deserialize(meta_bytes, &meta)) return false;

  std::string ignored;
  const Status dedup = txn->GetForUpdate(read_options, r.families.dedup_index,
                                         meta.content_hash, &ignored,
                                         /*exclusive=*/true);
  if (!dedup.ok() && !dedup.IsNotFound()) return false;

  // A count that is missing or not 8 bytes is passed on as unknown: it
  // makes no orphan and no evictable object, but does not save an object
  // from Prune, which goes by the metadata alone.
  std::string count_bytes;
  const Status count_status =
      txn->GetForUpdate(read_options, r.families.refcount, object_id,
                        &count_bytes, /*exclusive=*/true);
  if (!count_status.ok() && !count_status.IsNotFound()) return false;
  std::optional<uint64_t> count;
  uint64_t decoded = 0;
  if (count_status.ok() && internal::DecodeUint64LE(count_bytes, &decoded)) {
    count = decoded;
  }
  if (!still_qualifies(meta, count)) return false;

  // The running total follows committed removals only.
  uint64_t reclaimed_bytes = 0;
  if (!internal::ReclaimObject(txn.get(), r.families,
                               /*total_store_bytes=*/nullptr, object_id,
                               &reclaimed_bytes)
           .ok() ||
      !txn->Commit().ok()) {
    return false;
  }
  internal::SubtractClamped(r.total_store_bytes, reclaimed_bytes);
  return true;
}

}  // namespace

Status Store::Sweep(uint64_t* deleted_count) {
  if (state_->db == nullptr) return internal::ClosedStatus(*state_);
  if (deleted_count == nullptr) {
    return Status::InvalidArgument(msg::kDeletedCountNull);
  }
  *deleted_count = 0;
  const uint64_t now = GetWallClockMicros();
  const bool has_ttl = options_.default_ttl_seconds != 0;
  auto expired = [&](const ObjectMeta& meta) {
    return meta.IsSet() && internal::IsExpired(now, meta.created_at_us,
                                               options_.default_ttl_seconds);
  };

  std::vector<std::string> candidates;
  {
    const internal::SnapshotReader reader(state_->db.get());
    const std::unique_ptr<rocksdb::Iterator> it =
        reader.NewIterator(state_->families.refcount);
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      uint64_t count = 0;
      if (!internal::DecodeUint64LE(it->value().ToStringView(), &count)) {
        continue;
      }
      const std::string_view object_id = it->key().ToStringView();
      ObjectMeta meta;
      if (count == 0 || (has_ttl &&
                         internal::ReadObjectMeta(
                             state_->db.get(), reader.read_options(),
                             state_->families.object_meta, object_id, &meta) &&
                         expired(meta))) {
        candidates.emplace_back(object_id);
      }
    }
  }

  const Reclaimer reclaimer = MakeReclaimer(*state_, options_);
  for (const std::string& object_id : candidates) {
    if (ReclaimIfStillQualifies(
            reclaimer, object_id,
            [&](const ObjectMeta& meta, std::optional<uint64_t> count) {
              return (count.has_value() && *count == 0) || expired(meta);
            })) {
      ++*deleted_count;
    }
  }
  internal::Metrics(options_.metrics_sink.get())
      .Counter(metric::kSweepDeletedTotal,
               static_cast<int64_t>(*deleted_count));
  return Status::OK();
}

Status Store::Prune(uint64_t max_age_seconds, uint64_t max_idle_seconds,
                    uint64_t* deleted_count) {
  if (state_->db == nullptr) return internal::ClosedStatus(*state_);
  if (deleted_count == nullptr) {
    return Status::InvalidArgument(msg::kDeletedCountNull);
  }
  *deleted_count = 0;
  const uint64_t now = GetWallClockMicros();
  if (max_age_seconds == 0 && max_idle_seconds == 0) return Status::OK();
  const uint64_t max_age_us = internal::SecondsToMicros(max_age_seconds);
  const uint64_t max_idle_us = internal::SecondsToMicros(max_idle_seconds);
  auto too_old_or_idle = [&](const ObjectMeta& meta) {
    return meta.IsSet() &&
           ((max_age_seconds != 0 &&
             internal::AgeMicros(now, meta.created_at_us) > max_age_us) ||
            (max_idle_seconds != 0 &&
             internal::AgeMicros(now, meta.last_access_us) > max_idle_us));
  };

  std::vector<std::string> candidates;
  {
    const internal::SnapshotReader reader(state_->db.get());
    const std::unique_ptr<rocksdb::Iterator> it =
        reader.NewIterator(state_->families.refcount);
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      const std::string_view object_id = it->key().ToStringView();
      ObjectMeta meta;
      if (internal::ReadObjectMeta(state_->db.get(), reader.read_options(),
                                   state_->families.object_meta, object_id,
                                   &meta) &&
          too_old_or_idle(meta)) {
        candidates.emplace_back(object_id);
      }
    }
  }

  const Reclaimer reclaimer = MakeReclaimer(*state_, options_);
  for (const std::string& object_id : candidates) {
    if (ReclaimIfStillQualifies(
            reclaimer, object_id,
            [&](const ObjectMeta& meta, std::optional<uint64_t> /*count*/) {
              return too_old_or_idle(meta);
            })) {
      ++*deleted_count;
    }
  }
  internal::Metrics(options_.metrics_sink.get())
      .Counter(metric::kPruneDeletedTotal,
               static_cast<int64_t>(*deleted_count));
  return Status::OK();
}

Status Store::EvictLRU(uint64_t target_bytes, uint64_t* evicted_count) {
  if (state_->db == nullptr) return internal::ClosedStatus(*state_);
  if (evicted_count == nullptr) {
    return Status::InvalidArgument(msg::kEvictedCountNull);
  }
  *evicted_count = 0;
  auto above_target = [&] {
    return target_bytes <
           state_->total_store_bytes.load(std::memory_order_acquire);
  };
  if (!above_target()) return Status::OK();

  const Reclaimer reclaimer = MakeReclaimer(*state_, options_);
  const rocksdb::ReadOptions read_options;
  {
    // The walk goes oldest access first: LRU keys begin with the big-endian
    // access time. Removals commit while it runs; the iterator keeps reading
    // the state of its creation.
    const internal::SnapshotReader reader(state_->db.get());
    const std::unique_ptr<rocksdb::Iterator> it =
        reader.NewIterator(state_->families.lru_index);
    for (it->SeekToFirst(); it->Valid() && above_target(); it->Next()) {
      const rocksdb::Slice lru_key = it->key();
      if (lru_key.size() < internal::kLRUTimeBytes) continue;
      // A view into the iterator's key, valid until the next step.
      const std::string_view object_id(
          lru_key.data() + internal::kLRUTimeBytes,
          lru_key.size() - internal::kLRUTimeBytes);
      // Entries of objects that are gone are stale; orphans are Sweep's.
      std::string count_bytes;
      uint64_t count = 0;
      if (!state_->db
               ->Get(read_options, state_->families.refcount, object_id,
                     &count_bytes)
               .ok() ||
          !internal::DecodeUint64LE(count_bytes, &count) || count == 0) {
        continue;
      }
      if (ReclaimIfStillQualifies(reclaimer, object_id,
                                  [](const ObjectMeta& /*meta*/,
                                     std::optional<uint64_t> locked_count) {
                                    return locked_count.has_value() &&
                                           *locked_count != 0;
                                  })) {
        ++*evicted_count;
      }
    }
  }
  internal::Metrics(options_.metrics_sink.get())
      .Counter(metric::kEvictCount, static_cast<int64_t>(*evicted_count));
  return Status::OK();
}

}  // namespace vellamor
