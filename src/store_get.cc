// Copyright 2026 The Vellamor Authors.
//
// Get and GetMany: resolution, expiry, the object read and access tracking.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "blocking_hook.h"
#include "clock_util.h"
#include "internal/lru_key.h"
#include "internal/object_meta.h"
#include "messages.h"
#include "names.h"
#include "process_guard.h"
#include "read_object_meta.h"
#include "read_reach.h"
#include "reporting.h"
#include "rocksdb/utilities/transaction_db.h"
#include "snapshot_reader.h"
#include "store_state.h"
#include "txn_retry.h"
#include "vellamor/store.h"

namespace vellamor {

namespace metric = internal::metric;

namespace {

// Whether a read at `now` records a new access time for an object last
// accessed at `last_access_us`: not before the update interval has passed.
bool AccessUpdateDue(const Options& options, uint64_t now,
                     uint64_t last_access_us) {
  return internal::AgeMicros(now, last_access_us) >=
         internal::SecondsToMicros(options.lru_update_interval_seconds);
}

// Records a read of `object_id` at wall-clock time `now` in its metadata and
// the LRU index, unless its recorded access is younger than the update
// interval.
void RecordAccess(const internal::StoreState& state, const Options& options,
                  std::string_view object_id, uint64_t now) {
  // Moves the object's LRU entry to the new access time together with its
  // metadata. The metadata is re-read under lock so that an object reclaimed
  // since the read above is not brought back as a stray record, and so that
  // concurrent readers of one object do not leave two LRU entries. A failed
  // update costs only LRU precision; the read stands.
  const std::unique_ptr<rocksdb::Transaction> txn(state.db->BeginTransaction(
      rocksdb::WriteOptions(), internal::StoreTransactionOptions(options)));
  if (txn == nullptr) return;
  std::string meta_bytes;
  internal::ObjectMeta meta;
  if (!txn->GetForUpdate(rocksdb::ReadOptions(), state.families.object_meta,
                         object_id, &meta_bytes, /*exclusive=*/true)
           .ok() ||
      !internal::ObjectMeta::Deserialize(meta_bytes, &meta) || !meta.IsSet() ||
      !AccessUpdateDue(options, now, meta.last_access_us)) {
    return;
  }
  const uint64_t old_access = meta.last_access_us;
  meta.last_access_us = now;
  if (txn->Put(state.families.object_meta, object_id, meta.Serialize()).ok() &&
      txn->Delete(state.families.lru_index,
                  internal::MakeLRUKey(old_access, object_id))
          .ok() &&
      txn->Put(state.families.lru_index, internal::MakeLRUKey(now, object_id),
               rocksdb::Slice())
          .ok()) {
    txn->Commit().PermitUncheckedError();
  }
}

// Reads and parses the metadata of `object_id` through `reach`. Returns
// false when the record cannot be read (missing, or a read failure).
bool ReadMeta(rocksdb::DB* db, internal::ReadReach* reach,
              rocksdb::ColumnFamilyHandle* object_meta_cf,
              std::string_view object_id, internal::ObjectMeta* meta) {
  return reach
      ->Run([&](const rocksdb::ReadOptions& read_options) {
        return internal::LoadObjectMeta(db, read_options, object_meta_cf,
                                        object_id, meta);
      })
      .ok();
}

// Reads the `n` keys of `family` through `reach` into `values` and
// `statuses`, as MultiGet does. While memory alone may serve them, with one
// point read each, since the database's batched read does not keep to the
// memory tier; at the full tier, or once one of them needs a file, with one
// MultiGet of the keys memory did not serve. The reads share the snapshot of
// `reach`, so the keys served from memory need no second read.
void ReadKeys(rocksdb::DB* db, internal::ReadReach* reach,
              rocksdb::ColumnFamilyHandle* family, size_t n,
              const rocksdb::Slice* keys, rocksdb::PinnableSlice* values,
              Status* statuses) {
  size_t served = 0;
  if (reach->memory_only()) {
    for (; served < n; ++served) {
      values[served].Reset();
      statuses[served] =
          db->Get(reach->options(), family, keys[served], &values[served]);
      if (statuses[served].IsIncomplete()) break;
    }
    if (served == n) return;
    reach->AllowBlocking();
    values[served].Reset();
  }
  db->MultiGet(reach->options(), family, n - served, keys + served,
               values + served, statuses + served);
}

}  // namespace

Status Store::Get(std::string_view key, std::string* value_bytes_out) const {
  return internal::HookedReads::Get(*this, key, value_bytes_out, nullptr);
}

Status Store::GetMany(const std::vector<std::string_view>& keys,
                      std::vector<std::string>* values_out,
                      std::vector<Status>* statuses_out) const {
  return internal::HookedReads::GetMany(*this, keys, values_out, statuses_out,
                                        nullptr);
}

namespace internal {

Status HookedReads::Get(const Store& store, std::string_view key,
                        std::string* value_bytes_out, BlockingHook* hook) {
  const internal::StoreState& state = *store.state_;
  const Options& options = store.options_;
  if (state.db == nullptr) return internal::ClosedStatus(state);
  if (value_bytes_out == nullptr) {
    return Status::InvalidArgument(internal::msg::kValueBytesOutNull);
  }
  hook = HookOf(options, hook);
  const internal::ReadView view(*store.state_);
  internal::TracedOp op(internal::TracedOpKind::kGet, options, key);
  const internal::Metrics& metrics = op.metrics();
  ReadReach reach(rocksdb::ReadOptions(), hook);

  std::string object_id;
  uint64_t start = internal::SteadyMicros();
  Status s = reach.Run([&](const rocksdb::ReadOptions& read_options) {
    return state.db->Get(read_options, state.families.user_kv, key, &object_id);
  });
  metrics.Histogram(metric::kGetUserLookupUs,
                    static_cast<int64_t>(internal::SteadyMicros() - start));
  if (!s.ok()) return op.Finish(s);

  if (options.default_ttl_seconds != 0) {
    internal::ObjectMeta meta;
    if (ReadMeta(state.db.get(), &reach, state.families.object_meta, object_id,
                 &meta) &&
        meta.IsSet() &&
        internal::IsExpired(store.GetWallClockMicros(), meta.created_at_us,
                            options.default_ttl_seconds)) {
      metrics.Counter(metric::kGetExpiredTotal, 1);
      return op.Finish(Status::NotFound(internal::msg::kObjectExpired));
    }
  }

  start = internal::SteadyMicros();
  s = reach.Run([&](const rocksdb::ReadOptions& read_options) {
    return state.db->Get(read_options, state.families.object_store, object_id,
                         value_bytes_out);
  });
  metrics.Histogram(metric::kGetObjectLookupUs,
                    static_cast<int64_t>(internal::SteadyMicros() - start));
  if (!s.ok()) return op.Finish(s);
  metrics.Histogram(metric::kGetValueBytes,
                    static_cast<int64_t>(value_bytes_out->size()));

  if (options.track_access_time) {
    // A fresh read: the record may have changed since the expiry test.
    internal::ObjectMeta meta;
    if (ReadMeta(state.db.get(), &reach, state.families.object_meta, object_id,
                 &meta) &&
        meta.IsSet()) {
      const uint64_t now = store.GetWallClockMicros();
      if (!AccessUpdateDue(options, now, meta.last_access_us)) {
        metrics.Counter(metric::kLruSkipTotal, 1);
      } else {
        // A transaction, which may wait for the object's row lock.
        reach.AllowBlocking();
        RecordAccess(state, options, object_id, now);
        metrics.Counter(metric::kLruUpdateTotal, 1);
      }
    }
  }
  return op.Finish(Status::OK());
}

Status HookedReads::GetMany(const Store& store,
                            const std::vector<std::string_view>& keys,
                            std::vector<std::string>* values_out,
                            std::vector<Status>* statuses_out,
                            BlockingHook* hook) {
  const internal::StoreState& state = *store.state_;
  const Options& options = store.options_;
  if (state.db == nullptr) {
    return internal::ClosedStatus(state);
  }
  if (values_out == nullptr) {
    return Status::InvalidArgument(internal::msg::kValuesOutNull);
  }
  if (statuses_out == nullptr) {
    return Status::InvalidArgument(internal::msg::kStatusesOutNull);
  }
  hook = HookOf(options, hook);
  const internal::ReadView view(*store.state_);
  internal::TracedOp::Batch batch;
  batch.items = keys.size();
  for (std::string_view key : keys) batch.key_bytes += key.size();
  internal::TracedOp op(internal::TracedOpKind::kGetMany, options, batch);
  const internal::Metrics& metrics = op.metrics();
  const internal::StoreFamilies& families = state.families;
  const size_t n = keys.size();
  values_out->assign(n, std::string());
  statuses_out->assign(n, Status::OK());
  std::vector<Status>& statuses = *statuses_out;

  // Everything is read from one snapshot: keys, metadata and values agree
  // with each other even while writers commit. Each object's metadata is read
  // once, however many keys name it, and serves both the expiry test and the
  // access-interval test; only an update of the access time reads it again,
  // under lock, as Get's does.
  std::vector<rocksdb::PinnableSlice> ids(n);
  const bool read_metas =
      options.default_ttl_seconds != 0 || options.track_access_time;
  // Per key, the index of its object among the distinct ids (for keys found).
  std::vector<size_t> object_of(n, 0);
  std::vector<rocksdb::Slice> object_ids;
  std::vector<internal::ObjectMeta> metas;
  std::vector<bool> meta_set;
  uint64_t expired = 0;
  uint64_t value_bytes = 0;
  ReadReach reach(rocksdb::ReadOptions(), hook);
  {
    const internal::SnapshotReader reader(state.db.get());
    reach.UseSnapshot(reader.read_options().snapshot);
    std::vector<rocksdb::Slice> key_slices(keys.begin(), keys.end());
    ReadKeys(state.db.get(), &reach, families.user_kv, n, key_slices.data(),
             ids.data(), statuses.data());

    // The keys still to be read, and their object ids.
    std::vector<size_t> live;
    std::vector<rocksdb::Slice> live_ids;
    for (size_t i = 0; i < n; ++i) {
      if (statuses[i].ok()) {
        live.push_back(i);
        live_ids.emplace_back(ids[i]);
      }
    }

    if (read_metas && !live.empty()) {
      std::unordered_map<std::string_view, size_t> index;
      index.reserve(live.size());
      for (size_t i : live) {
        const auto entry =
            index.emplace(ids[i].ToStringView(), object_ids.size());
        if (entry.second) object_ids.emplace_back(ids[i]);
        object_of[i] = entry.first->second;
      }
      std::vector<rocksdb::PinnableSlice> meta_bytes(object_ids.size());
      std::vector<Status> meta_statuses(object_ids.size());
      ReadKeys(state.db.get(), &reach, families.object_meta, object_ids.size(),
               object_ids.data(), meta_bytes.data(), meta_statuses.data());
      metas.resize(object_ids.size());
      meta_set.assign(object_ids.size(), false);
      for (size_t j = 0; j < object_ids.size(); ++j) {
        meta_set[j] = meta_statuses[j].ok() &&
                      internal::ObjectMeta::Deserialize(
                          meta_bytes[j].ToStringView(), &metas[j]) &&
                      metas[j].IsSet();
      }
    }

    if (options.default_ttl_seconds != 0 && !live.empty()) {
      const uint64_t now = store.GetWallClockMicros();
      size_t kept = 0;
      for (size_t j = 0; j < live.size(); ++j) {
        const size_t object = object_of[live[j]];
        if (meta_set[object] &&
            internal::IsExpired(now, metas[object].created_at_us,
                                options.default_ttl_seconds)) {
          statuses[live[j]] = Status::NotFound(internal::msg::kObjectExpired);
          ++expired;
          continue;
        }
        live[kept] = live[j];
        live_ids[kept] = live_ids[j];
        ++kept;
      }
      live.resize(kept);
      live_ids.resize(kept);
    }

    if (!live.empty()) {
      // Values that are not pinned in the block cache are read straight into
      // the caller's strings; pinned ones are copied there.
      std::vector<rocksdb::PinnableSlice> values;
      values.reserve(live.size());
      for (size_t index : live) values.emplace_back(&(*values_out)[index]);
      std::vector<Status> value_statuses(live.size());
      ReadKeys(state.db.get(), &reach, families.object_store, live.size(),
               live_ids.data(), values.data(), value_statuses.data());
      for (size_t j = 0; j < live.size(); ++j) {
        std::string& out = (*values_out)[live[j]];
        statuses[live[j]] = value_statuses[j];
        if (!value_statuses[j].ok()) {
          out.clear();
          continue;
        }
        if (values[j].IsPinned())
          out.assign(values[j].data(), values[j].size());
        value_bytes += out.size();
      }
    }
    reach.UseSnapshot(nullptr);
  }

  uint64_t found = 0;
  uint64_t missing = 0;
  for (const Status& s : statuses) {
    if (s.ok()) {
      ++found;
    } else if (s.IsNotFound()) {
      ++missing;
    }
  }
  // Expired keys are missing keys too; both are counted.
  if (found != 0) {
    metrics.Counter(metric::kGetManyFoundTotal, static_cast<int64_t>(found));
  }
  if (missing != 0) {
    metrics.Counter(metric::kGetManyMissingTotal,
                    static_cast<int64_t>(missing));
  }
  if (expired != 0) {
    metrics.Counter(metric::kGetManyExpiredTotal,
                    static_cast<int64_t>(expired));
  }
  metrics.Histogram(metric::kGetManyValueBytes,
                    static_cast<int64_t>(value_bytes));

  if (options.track_access_time && found != 0) {
    // As Get: an update when the interval has passed since the access the
    // snapshot shows; an object named by several keys is recorded once.
    std::vector<bool> recorded(object_ids.size(), false);
    const uint64_t now = store.GetWallClockMicros();
    int64_t skipped = 0;
    int64_t updated = 0;
    for (size_t i = 0; i < n; ++i) {
      const size_t object = object_of[i];
      if (!statuses[i].ok() || recorded[object]) continue;
      recorded[object] = true;
      if (!meta_set[object]) continue;
      if (!AccessUpdateDue(options, now, metas[object].last_access_us)) {
        ++skipped;
      } else {
        // A transaction, which may wait for the object's row lock.
        reach.AllowBlocking();
        RecordAccess(state, options, object_ids[object].ToStringView(), now);
        ++updated;
      }
    }
    if (skipped != 0) metrics.Counter(metric::kLruSkipTotal, skipped);
    if (updated != 0) metrics.Counter(metric::kLruUpdateTotal, updated);
  }
  return op.Finish(Status::OK());
}

}  // namespace internal
}  // namespace vellamor
