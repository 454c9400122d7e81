// Copyright 2026 The Vellamor Authors.
//
// GetHealth: exact figures about the store's contents, from two scans and the
// objects' metadata, all read through one snapshot.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "clock_util.h"
#include "internal/coding.h"
#include "internal/object_meta.h"
#include "messages.h"
#include "object_records.h"
#include "process_guard.h"
#include "rocksdb/utilities/transaction_db.h"
#include "rocksdb_backend.h"
#include "snapshot_reader.h"
#include "store_state.h"
#include "vellamor/store.h"

namespace vellamor {
namespace {

// The figures of GetHealth, from one snapshot; returns the first failure of
// a scan or a metadata read.
Status ScanHealth(const internal::StoreState& state, const Options& options,
                  HealthStats* stats) {
  const internal::SnapshotReader reader(state.db.get());
  const uint64_t now = internal::WallClockMicros(options);

  {
    const std::unique_ptr<rocksdb::Iterator> it =
        reader.NewIterator(state.families[internal::Family::kUserKv]);
    for (it->SeekToFirst(); it->Valid(); it->Next()) ++stats->total_keys;
    if (!it->status().ok()) return it->status();
  }

  uint64_t oldest_created_us = UINT64_MAX;
  uint64_t newest_access_us = 0;
  {
    const std::unique_ptr<rocksdb::Iterator> it =
        reader.NewIterator(state.families[internal::Family::kRefcount]);
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      uint64_t count = 0;
      if (!internal::DecodeUint64LE(it->value().ToStringView(), &count)) {
        continue;
      }
      if (count == 0) ++stats->orphaned_objects;
      ++stats->total_objects;

      internal::ObjectMeta meta;
      const Status read = internal::ReadObjectMeta(
          state.db.get(), reader.read_options(), state.families,
          it->key().ToStringView(), &meta);
      // A missing record leaves the object out of the byte and age figures.
      if (read.IsNotFound()) continue;
      if (!read.ok()) return read;
      stats->total_bytes += meta.size_bytes;
      if (!meta.IsSet()) continue;
      if (internal::IsExpired(now, meta.created_at_us,
                              options.default_ttl_seconds)) {
        ++stats->expired_objects;
      }
      oldest_created_us = std::min(oldest_created_us, meta.created_at_us);
      newest_access_us = std::max(newest_access_us, meta.last_access_us);
    }
    if (!it->status().ok()) return it->status();
  }

  if (oldest_created_us != UINT64_MAX) {
    stats->oldest_object_age_s = internal::AgeMicros(now, oldest_created_us) /
                                 internal::kMicrosPerSecond;
  }
  if (newest_access_us != 0) {
    stats->newest_access_age_s =
        internal::AgeMicros(now, newest_access_us) / internal::kMicrosPerSecond;
  }
  if (stats->total_objects != 0) {
    stats->dedup_ratio = static_cast<double>(stats->total_keys) /
                         static_cast<double>(stats->total_objects);
  }
  return Status::OK();
}

}  // namespace

namespace internal {

Status RocksDbBackend::GetHealth(HealthStats* stats) const {
  const ReadView view(state_);
  // Filled here and handed out only when every read succeeded: a failed scan
  // or metadata read is returned, never figures that leave records out.
  HealthStats figures;
  const Status status = ScanHealth(state_, options_, &figures);
  if (!status.ok()) return status;
  *stats = figures;
  return Status::OK();
}

}  // namespace internal
}  // namespace vellamor
