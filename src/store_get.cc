// Copyright 2026 The Vellamor Authors.
//
// Get: resolution, expiry, the object read and access tracking.

#include <memory>
#include <string>

#include "clock_util.h"
#include "internal/lru_key.h"
#include "internal/object_meta.h"
#include "messages.h"
#include "names.h"
#include "read_object_meta.h"
#include "reporting.h"
#include "rocksdb/utilities/transaction_db.h"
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

}  // namespace

Status Store::Get(std::string_view key, std::string* value_bytes_out) const {
  const internal::StoreState& state = *state_;
  if (state.db == nullptr)
    return Status::InvalidArgument(internal::msg::kDbClosed);
  if (value_bytes_out == nullptr) {
    return Status::InvalidArgument(internal::msg::kValueBytesOutNull);
  }
  internal::TracedOp op(internal::TracedOpKind::kGet, options_, key);
  const internal::Metrics& metrics = op.metrics();
  const rocksdb::ReadOptions read_options;

  std::string object_id;
  uint64_t start = internal::SteadyMicros();
  Status s =
      state.db->Get(read_options, state.families.user_kv, key, &object_id);
  metrics.Histogram(metric::kGetUserLookupUs,
                    static_cast<int64_t>(internal::SteadyMicros() - start));
  if (!s.ok()) return op.Finish(s);

  if (options_.default_ttl_seconds != 0) {
    internal::ObjectMeta meta;
    if (internal::ReadObjectMeta(state.db.get(), read_options,
                                 state.families.object_meta, object_id,
                                 &meta) &&
        meta.IsSet() &&
        internal::IsExpired(GetWallClockMicros(), meta.created_at_us,
                            options_.default_ttl_seconds)) {
      metrics.Counter(metric::kGetExpiredTotal, 1);
      return op.Finish(Status::NotFound(internal::msg::kObjectExpired));
    }
  }

  start = internal::SteadyMicros();
  s = state.db->Get(read_options, state.families.object_store, object_id,
                    value_bytes_out);
  metrics.Histogram(metric::kGetObjectLookupUs,
                    static_cast<int64_t>(internal::SteadyMicros() - start));
  if (!s.ok()) return op.Finish(s);
  metrics.Histogram(metric::kGetValueBytes,
                    static_cast<int64_t>(value_bytes_out->size()));

  if (options_.track_access_time) {
    // A fresh read: the record may have changed since the expiry test.
    internal::ObjectMeta meta;
    if (internal::ReadObjectMeta(state.db.get(), read_options,
                                 state.families.object_meta, object_id,
                                 &meta) &&
        meta.IsSet()) {
      const uint64_t now = GetWallClockMicros();
      if (!AccessUpdateDue(options_, now, meta.last_access_us)) {
        metrics.Counter(metric::kLruSkipTotal, 1);
      } else {
        RecordAccess(state, options_, object_id, now);
        metrics.Counter(metric::kLruUpdateTotal, 1);
      }
    }
  }
  return op.Finish(Status::OK());
}

}  // namespace vellamor
