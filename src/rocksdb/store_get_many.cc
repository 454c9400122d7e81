// Copyright 2026 The Vellamor Authors.
//
// GetMany in its stages (ManyRead), following the rule of every read
// (read_rule.h) as Get does.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "blocking_hook.h"
#include "clock_util.h"
#include "internal/object_meta.h"
#include "messages.h"
#include "names.h"
#include "read_reach.h"
#include "read_rule.h"
#include "reporting.h"
#include "rocksdb/db.h"
#include "rocksdb_backend.h"
#include "snapshot_reader.h"
#include "store_state.h"
#include "vellamor/store.h"

namespace vellamor {

namespace metric = internal::metric;

namespace {

using internal::ObjectMeta;
using internal::ReadRule;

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

// One GetMany call in its stages. The first four read from one snapshot, so
// that keys, metadata and values agree with each other even while writers
// commit: the keys' object ids, the metadata of their distinct objects (each
// read once, however many keys name it, serving both the expiry test and the
// access-interval test), the expiry, the values. Each stage works on the
// keys still in play, those found and not expired. Then come the report and
// the access times, where only an update reads the metadata again, under
// lock, as Get's does.
class ManyRead {
 public:
  ManyRead(const internal::StoreState& state, const Options& options,
           const std::vector<std::string_view>& keys,
           std::vector<std::string>* values_out,
           std::vector<Status>* statuses_out, internal::BlockingHook* hook)
      : state_(state),
        options_(options),
        rule_(state, options),
        keys_(keys),
        values_(*values_out),
        statuses_(*statuses_out),
        reach_(rocksdb::ReadOptions(), hook),
        ids_(keys.size()),
        object_of_(keys.size(), 0) {
    values_.assign(keys.size(), std::string());
    statuses_.assign(keys.size(), Status::OK());
  }

  ManyRead(const ManyRead&) = delete;
  ManyRead& operator=(const ManyRead&) = delete;

  // The stages that read from the snapshot.
  void ReadFromSnapshot() {
    const internal::SnapshotReader reader(state_.db.get());
    reach_.UseSnapshot(reader.read_options().snapshot);
    ReadObjectIds();
    if (options_.default_ttl_seconds != 0 || options_.track_access_time) {
      ReadMetas();
    }
    if (options_.default_ttl_seconds != 0) DropExpired();
    ReadValues();
    reach_.UseSnapshot(nullptr);
  }

  // Sends the call's counts and value bytes. Returns the number of keys
  // found.
  uint64_t Report(const internal::Metrics& metrics) const {
    uint64_t found = 0;
    uint64_t missing = 0;
    for (const Status& s : statuses_) {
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
    if (expired_ != 0) {
      metrics.Counter(metric::kGetManyExpiredTotal,
                      static_cast<int64_t>(expired_));
    }
    metrics.Histogram(metric::kGetManyValueBytes,
                      static_cast<int64_t>(value_bytes_));
    return found;
  }

  // The access step of each object a found key names, once per object, with
  // the access the snapshot shows; then the counts of the steps.
  void RecordAccesses(const internal::Metrics& metrics) {
    std::vector<bool> recorded(object_ids_.size(), false);
    const uint64_t now = internal::WallClockMicros(options_);
    for (size_t i = 0; i < keys_.size(); ++i) {
      const size_t object = object_of_[i];
      if (!statuses_[i].ok() || recorded[object]) continue;
      recorded[object] = true;
      if (!meta_found_[object]) continue;
      rule_.Access(&reach_, object_ids_[object].ToStringView(), metas_[object],
                   now);
    }
    rule_.SendAccesses(metrics);
  }

 private:
  // Reads every key's object id; the keys found stay in play.
  void ReadObjectIds() {
    const size_t n = keys_.size();
    std::vector<rocksdb::Slice> key_slices(keys_.begin(), keys_.end());
    ReadKeys(state_.db.get(), &reach_,
             state_.families[internal::Family::kUserKv], n, key_slices.data(),
             ids_.data(), statuses_.data());
    for (size_t i = 0; i < n; ++i) {
      if (statuses_[i].ok()) {
        live_.push_back(i);
        live_ids_.emplace_back(ids_[i]);
      }
    }
  }

  // Reads the metadata of each distinct object of the keys in play.
  void ReadMetas() {
    if (live_.empty()) return;
    std::unordered_map<std::string_view, size_t> index;
    index.reserve(live_.size());
    for (size_t i : live_) {
      const auto entry =
          index.emplace(ids_[i].ToStringView(), object_ids_.size());
      if (entry.second) object_ids_.emplace_back(ids_[i]);
      object_of_[i] = entry.first->second;
    }
    const size_t objects = object_ids_.size();
    std::vector<rocksdb::PinnableSlice> meta_bytes(objects);
    std::vector<Status> meta_statuses(objects);
    ReadKeys(state_.db.get(), &reach_,
             state_.families[internal::Family::kObjectMeta], objects,
             object_ids_.data(), meta_bytes.data(), meta_statuses.data());
    metas_.resize(objects);
    meta_found_.assign(objects, false);
    for (size_t j = 0; j < objects; ++j) {
      meta_found_[j] = ReadRule::Found(
          meta_statuses[j], meta_bytes[j].ToStringView(), &metas_[j]);
    }
  }

  // Takes the keys whose object is expired out of play, as NotFound.
  void DropExpired() {
    if (live_.empty()) return;
    const uint64_t now = internal::WallClockMicros(options_);
    size_t kept = 0;
    for (size_t j = 0; j < live_.size(); ++j) {
      const size_t object = object_of_[live_[j]];
      if (meta_found_[object] && rule_.Expired(metas_[object], now)) {
        statuses_[live_[j]] = Status::NotFound(internal::msg::kObjectExpired);
        ++expired_;
        continue;
      }
      live_[kept] = live_[j];
      live_ids_[kept] = live_ids_[j];
      ++kept;
    }
    live_.resize(kept);
    live_ids_.resize(kept);
  }

  // Reads the values of the keys in play. Values that are not pinned in the
  // block cache are read straight into the caller's strings; pinned ones are
  // copied there.
  void ReadValues() {
    if (live_.empty()) return;
    std::vector<rocksdb::PinnableSlice> values;
    values.reserve(live_.size());
    for (size_t index : live_) values.emplace_back(&values_[index]);
    std::vector<Status> value_statuses(live_.size());
    ReadKeys(state_.db.get(), &reach_,
             state_.families[internal::Family::kObjectStore], live_.size(),
             live_ids_.data(), values.data(), value_statuses.data());
    for (size_t j = 0; j < live_.size(); ++j) {
      std::string& out = values_[live_[j]];
      statuses_[live_[j]] = value_statuses[j];
      if (!value_statuses[j].ok()) {
        out.clear();
        continue;
      }
      if (values[j].IsPinned()) out.assign(values[j].data(), values[j].size());
      value_bytes_ += out.size();
    }
  }

  const internal::StoreState& state_;
  const Options& options_;
  ReadRule rule_;
  const std::vector<std::string_view>& keys_;
  std::vector<std::string>& values_;
  std::vector<Status>& statuses_;
  internal::ReadReach reach_;
  std::vector<rocksdb::PinnableSlice> ids_;  // per key, its object id
  // The keys in play, and their object ids.
  std::vector<size_t> live_;
  std::vector<rocksdb::Slice> live_ids_;
  // Per key, the index of its object among the distinct ids (for keys
  // found, once the metadata stage ran), and per object its id and record.
  std::vector<size_t> object_of_;
  std::vector<rocksdb::Slice> object_ids_;
  std::vector<ObjectMeta> metas_;
  std::vector<bool> meta_found_;
  uint64_t expired_ = 0;
  uint64_t value_bytes_ = 0;
};

}  // namespace

namespace internal {

Status RocksDbBackend::GetMany(const std::vector<std::string_view>& keys,
                               std::vector<std::string>* values_out,
                               std::vector<Status>* statuses_out,
                               BlockingHook* hook, TracedOp* op) const {
  const ReadView view(state_);
  ManyRead read(state_, options_, keys, values_out, statuses_out, hook);
  read.ReadFromSnapshot();
  const uint64_t found = read.Report(op->metrics());
  if (options_.track_access_time && found != 0) {
    read.RecordAccesses(op->metrics());
  }
  return op->Finish(Status::OK());
}

}  // namespace internal
}  // namespace vellamor
