// Copyright 2026 The Vellamor Authors.
//
// Maintenance: Sweep, Prune and EvictLRU. Candidates are chosen from a
// snapshot; each removal is its own transaction, which locks the object's
// records, checks again that the object still qualifies and only then
// reclaims it. Objects that cannot be removed are skipped.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "clock_util.h"
#include "internal/coding.h"
#include "internal/lru_key.h"
#include "internal/object_meta.h"
#include "messages.h"
#include "names.h"
#include "object_records.h"
#include "process_guard.h"
#include "refcount.h"
#include "reporting.h"
#include "rocksdb/utilities/transaction_db.h"
#include "rocksdb_backend.h"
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
  const std::function<void(std::string_view)>* before_locks;
  internal::StoreCounts* counts;
};

Reclaimer MakeReclaimer(internal::StoreState& state, const Options& options) {
  return Reclaimer{state.db.get(),
                   internal::StoreTransactionOptions(options),
                   state.families,
                   &state.total_store_bytes,
                   &state.before_removal_locks,
                   &state.counts};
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
// follow the writers' order (refcount.h): the object's hash entry, learnt
// from a plain read of its metadata, then the metadata (whose hash must still
// be that one), then the count.
template <typename StillQualifies>
bool ReclaimIfStillQualifies(const Reclaimer& r, std::string_view object_id,
                             StillQualifies&& still_qualifies) {
  if (*r.before_locks) (*r.before_locks)(object_id);
  const std::unique_ptr<rocksdb::Transaction> txn(
      r.db->BeginTransaction(rocksdb::WriteOptions(), r.txn_options));
  if (txn == nullptr) return false;
  const rocksdb::ReadOptions read_options;

  std::string content_hash;
  if (!internal::ContentHashOf(txn.get(), r.families, object_id, &content_hash)
           .ok()) {
    return false;
  }
  const Status dedup =
      internal::LockContent(txn.get(), r.families, content_hash);
  if (!dedup.ok() && !dedup.IsNotFound()) return false;

  ObjectMeta meta;
  if (!internal::ReadObjectMeta(txn.get(), r.families, object_id,
                                internal::MetaLock::kExclusive, &meta)
           .ok() ||
      meta.content_hash != content_hash) {
    return false;
  }

  // A count that is missing or not 8 bytes is passed on as unknown: it
  // makes no orphan and no evictable object, but does not save an object
  // from Prune, which goes by the metadata alone.
  std::string count_bytes;
  const Status count_status =
      txn->GetForUpdate(read_options, r.families[internal::Family::kRefcount],
                        object_id, &count_bytes, /*exclusive=*/true);
  if (!count_status.ok() && !count_status.IsNotFound()) return false;
  std::optional<uint64_t> count;
  uint64_t decoded = 0;
  if (count_status.ok() && internal::DecodeUint64LE(count_bytes, &decoded)) {
    count = decoded;
  }
  if (!still_qualifies(meta, count)) return false;

  // The running total follows committed removals only.
  uint64_t reclaimed_bytes = 0;
  internal::StagedWrites writes(txn.get());
  if (!internal::ReclaimObject(&writes, r.families, object_id, &reclaimed_bytes)
           .ok() ||
      !txn->Commit().ok()) {
    return false;
  }
  internal::SubtractClamped(r.total_store_bytes, reclaimed_bytes);
  if (count.has_value() && *count != 0) r.counts->Add(0, -1);
  return true;
}

// Removes the keys that still name an object that is gone: those naming one
// of `removed` (the objects this operation reclaimed) and, when
// `every_gone_object`, those naming any object of which nothing is left.
// Keys are chosen from one snapshot of the key family and each is removed in
// a transaction of its own that locks it and checks again that it still
// names that object: a writer that re-pointed the key in between wins. Ids
// are never reused, so an object that is gone stays gone. `*removed_keys`
// receives the number of keys removed. Returns OK, or the failure of the key
// scan or of a read it needed (then no key has been removed).
Status RemoveKeysOfGoneObjects(const Reclaimer& r,
                               const std::unordered_set<std::string>& removed,
                               bool every_gone_object, uint64_t* removed_keys) {
  *removed_keys = 0;
  if (removed.empty() && !every_gone_object) return Status::OK();
  std::vector<std::pair<std::string, std::string>> dangling;  // key, id
  {
    const internal::SnapshotReader reader(r.db);
    const std::unique_ptr<rocksdb::Iterator> it =
        reader.NewIterator(r.families[internal::Family::kUserKv]);
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      const std::string_view object_id = it->value().ToStringView();
      bool gone = removed.count(std::string(object_id)) != 0;
      if (!gone && every_gone_object) {
        const Status found = internal::FindObjectRecords(
            r.db, reader.read_options(), r.families, object_id);
        if (!found.ok() && !found.IsNotFound()) return found;
        gone = found.IsNotFound();
      }
      if (gone) dangling.emplace_back(it->key().ToString(), object_id);
    }
    if (!it->status().ok()) return it->status();
  }
  for (const auto& [key, object_id] : dangling) {
    const std::unique_ptr<rocksdb::Transaction> txn(
        r.db->BeginTransaction(rocksdb::WriteOptions(), r.txn_options));
    if (txn == nullptr) continue;
    std::string current;
    if (!txn->GetForUpdate(rocksdb::ReadOptions(),
                           r.families[internal::Family::kUserKv], key, &current,
                           /*exclusive=*/true)
             .ok() ||
        current != object_id) {
      continue;
    }
    if (txn->Delete(r.families[internal::Family::kUserKv], key).ok() &&
        txn->Commit().ok()) {
      ++*removed_keys;
      r.counts->Add(-1, 0);
    }
  }
  return Status::OK();
}

// The two counters of one maintenance operation: objects removed, and keys
// removed with them.
struct MaintenanceMetrics {
  std::string_view deleted;
  std::string_view keys;
};

// One maintenance operation's removals and its tail. Each Remove takes out
// one object that still qualifies under the removal's locks (see
// ReclaimIfStillQualifies); Finish then removes the keys that name a removed
// object (and, with `every_gone_object`, any object that is gone), and sends
// the two counts.
class Removals {
 public:
  // `*removed_count` counts the objects removed; it must outlive this.
  Removals(const Reclaimer& r, const Options& options,
           MaintenanceMetrics metrics, uint64_t* removed_count)
      : r_(r), options_(options), metrics_(metrics), count_(removed_count) {}

  Removals(const Removals&) = delete;
  Removals& operator=(const Removals&) = delete;

  // Removes `object_id` if `still_qualifies` under the removal's locks.
  template <typename StillQualifies>
  void Remove(std::string_view object_id, StillQualifies&& still_qualifies) {
    if (ReclaimIfStillQualifies(r_, object_id, still_qualifies)) {
      ++*count_;
      removed_.emplace(object_id);
    }
  }

  // The tail, after a walk that ended with `walk` (the keys of what was
  // removed go also when the walk failed part way). Returns the walk's
  // failure, else the status of the key removal.
  Status Finish(const Status& walk, bool every_gone_object) {
    uint64_t removed_keys = 0;
    const Status keys =
        RemoveKeysOfGoneObjects(r_, removed_, every_gone_object, &removed_keys);
    const internal::Metrics metrics(options_.metrics_sink.get());
    metrics.Counter(metrics_.deleted, static_cast<int64_t>(*count_));
    metrics.Counter(metrics_.keys, static_cast<int64_t>(removed_keys));
    return walk.ok() ? keys : walk;
  }

 private:
  const Reclaimer& r_;
  const Options& options_;
  const MaintenanceMetrics metrics_;
  uint64_t* const count_;
  std::unordered_set<std::string> removed_;
};

// What a candidate walk makes of an object from its count alone.
enum class ByCount { kSkip, kChoose, kAskMeta };

// Walks the objects of the count family as of one snapshot and appends to
// `*candidates` those that `by_count` chooses from their count (an optional:
// unknown when the count is not 8 bytes) or, when it asks, that `by_meta`
// chooses from their metadata (an object without metadata is not chosen).
// Returns OK, or the failure of the walk or of a metadata read.
template <typename ByCountFn, typename ByMetaFn>
Status WalkCandidates(const Reclaimer& r, ByCountFn&& by_count,
                      ByMetaFn&& by_meta,
                      std::vector<std::string>* candidates) {
  const internal::SnapshotReader reader(r.db);
  const std::unique_ptr<rocksdb::Iterator> it =
      reader.NewIterator(r.families[internal::Family::kRefcount]);
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    std::optional<uint64_t> count;
    uint64_t decoded = 0;
    if (internal::DecodeUint64LE(it->value().ToStringView(), &decoded)) {
      count = decoded;
    }
    const std::string_view object_id = it->key().ToStringView();
    const ByCount decision = by_count(count);
    if (decision == ByCount::kSkip) continue;
    if (decision == ByCount::kChoose) {
      candidates->emplace_back(object_id);
      continue;
    }
    ObjectMeta meta;
    const Status read = internal::ReadObjectMeta(r.db, reader.read_options(),
                                                 r.families, object_id, &meta);
    if (!read.ok() && !read.IsNotFound()) return read;
    if (read.ok() && by_meta(meta)) candidates->emplace_back(object_id);
  }
  return it->status();
}

}  // namespace

namespace internal {

Status RocksDbBackend::Sweep(uint64_t* deleted_count) {
  const uint64_t now = WallClockMicros(options_);
  const bool has_ttl = options_.default_ttl_seconds != 0;
  auto expired = [&](const ObjectMeta& meta) {
    return meta.IsSet() && internal::IsExpired(now, meta.created_at_us,
                                               options_.default_ttl_seconds);
  };

  const Reclaimer reclaimer = MakeReclaimer(state_, options_);
  std::vector<std::string> candidates;
  const Status walk = WalkCandidates(
      reclaimer,
      [&](std::optional<uint64_t> count) {
        if (!count.has_value()) return ByCount::kSkip;
        if (*count == 0) return ByCount::kChoose;
        return has_ttl ? ByCount::kAskMeta : ByCount::kSkip;
      },
      expired, &candidates);
  if (!walk.ok()) return walk;

  Removals removals(
      reclaimer, options_,
      {metric::kSweepDeletedTotal, metric::kSweepKeysRemovedTotal},
      deleted_count);
  for (const std::string& object_id : candidates) {
    removals.Remove(
        object_id, [&](const ObjectMeta& meta, std::optional<uint64_t> count) {
          return (count.has_value() && *count == 0) || expired(meta);
        });
  }
  return removals.Finish(Status::OK(), /*every_gone_object=*/true);
}

Status RocksDbBackend::Prune(uint64_t max_age_seconds,
                             uint64_t max_idle_seconds,
                             uint64_t* deleted_count) {
  const uint64_t now = WallClockMicros(options_);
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

  const Reclaimer reclaimer = MakeReclaimer(state_, options_);
  std::vector<std::string> candidates;
  const Status walk = WalkCandidates(
      reclaimer,
      [](std::optional<uint64_t> /*count*/) { return ByCount::kAskMeta; },
      too_old_or_idle, &candidates);
  if (!walk.ok()) return walk;

  Removals removals(
      reclaimer, options_,
      {metric::kPruneDeletedTotal, metric::kPruneKeysRemovedTotal},
      deleted_count);
  for (const std::string& object_id : candidates) {
    removals.Remove(object_id, [&](const ObjectMeta& meta,
                                   std::optional<uint64_t> /*count*/) {
      return too_old_or_idle(meta);
    });
  }
  return removals.Finish(Status::OK(), /*every_gone_object=*/false);
}

Status RocksDbBackend::EvictLRU(uint64_t target_bytes,
                                uint64_t* evicted_count) {
  auto above_target = [&] {
    return target_bytes <
           state_.total_store_bytes.load(std::memory_order_acquire);
  };
  if (!above_target()) return Status::OK();

  const Reclaimer reclaimer = MakeReclaimer(state_, options_);
  const rocksdb::ReadOptions read_options;
  Removals removals(reclaimer, options_,
                    {metric::kEvictCount, metric::kEvictKeysRemovedTotal},
                    evicted_count);
  Status walk;
  {
    // The walk goes oldest access first: LRU keys begin with the big-endian
    // access time. Removals commit while it runs; the iterator keeps reading
    // the state of its creation.
    const internal::SnapshotReader reader(state_.db.get());
    const std::unique_ptr<rocksdb::Iterator> it =
        reader.NewIterator(state_.families[Family::kLruIndex]);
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
      const Status read =
          state_.db->Get(read_options, state_.families[Family::kRefcount],
                         object_id, &count_bytes);
      if (!read.ok() && !read.IsNotFound()) {
        walk = read;
        break;
      }
      if (!read.ok() || !internal::DecodeUint64LE(count_bytes, &count) ||
          count == 0) {
        continue;
      }
      removals.Remove(object_id, [](const ObjectMeta& /*meta*/,
                                    std::optional<uint64_t> locked_count) {
        return locked_count.has_value() && *locked_count != 0;
      });
    }
    if (walk.ok()) walk = it->status();
  }
  return removals.Finish(walk, /*every_gone_object=*/false);
}

}  // namespace internal
}  // namespace vellamor
