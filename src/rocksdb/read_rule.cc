// Copyright 2026 The Vellamor Authors.

#include "read_rule.h"

#include <memory>

#include "clock_util.h"
#include "names.h"
#include "object_records.h"
#include "rocksdb/utilities/transaction_db.h"
#include "txn_retry.h"

namespace vellamor {
namespace internal {
namespace {

// Whether a read at `now` records a new access time for an object last
// accessed at `last_access_us`: not before the update interval has passed.
bool AccessUpdateDue(const Options& options, uint64_t now,
                     uint64_t last_access_us) {
  return AgeMicros(now, last_access_us) >=
         SecondsToMicros(options.lru_update_interval_seconds);
}

// Records a read of `object_id` at wall-clock time `now` in its metadata and
// the LRU index, unless its recorded access is younger than the update
// interval.
void RecordAccess(const StoreState& state, const Options& options,
                  std::string_view object_id, uint64_t now) {
  // The metadata is re-read under lock so that an object reclaimed since the
  // caller's read is not brought back as a stray record, and so that
  // concurrent readers of one object do not leave two LRU entries.
  const std::unique_ptr<rocksdb::Transaction> txn(state.db->BeginTransaction(
      rocksdb::WriteOptions(), StoreTransactionOptions(options)));
  if (txn == nullptr) return;
  ObjectMeta meta;
  if (!ReadObjectMeta(txn.get(), state.families, object_id,
                      MetaLock::kExclusive, &meta)
           .ok() ||
      !meta.IsSet() || !AccessUpdateDue(options, now, meta.last_access_us)) {
    return;
  }
  StagedWrites writes(txn.get());
  if (StageAccessMove(&writes, state.families, object_id, meta, now,
                      AccessMove::kAccess)
          .ok()) {
    txn->Commit().PermitUncheckedError();
  }
}

}  // namespace

bool ReadRule::Found(const rocksdb::Status& status, std::string_view bytes,
                     ObjectMeta* meta) {
  return ParseObjectMeta(status, bytes, meta).ok() && meta->IsSet();
}

bool ReadRule::Expired(const ObjectMeta& meta, uint64_t now) const {
  return IsExpired(now, meta.created_at_us, options_.default_ttl_seconds);
}

void ReadRule::Access(ReadReach* reach, std::string_view object_id,
                      const ObjectMeta& meta, uint64_t now) {
  if (!AccessUpdateDue(options_, now, meta.last_access_us)) {
    ++skipped_;
    return;
  }
  reach->AllowBlocking();
  RecordAccess(state_, options_, object_id, now);
  ++updated_;
}

void ReadRule::SendAccesses(const Metrics& metrics) const {
  if (skipped_ != 0) metrics.Counter(metric::kLruSkipTotal, skipped_);
  if (updated_ != 0) metrics.Counter(metric::kLruUpdateTotal, updated_);
}

}  // namespace internal
}  // namespace vellamor
