// Copyright 2026 The Vellamor Authors.
//
// Get and GetMany: resolution, expiry, the object read and access tracking.
// Both follow one rule for an object they found (ReadRule below); GetMany
// runs its reads in stages (ManyRead), each over the keys still in play.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "blocking_hook.h"
#include "clock_util.h"
#include "internal/object_meta.h"
#include "messages.h"
#include "names.h"
#include "object_records.h"
#include "process_guard.h"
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

using internal::ObjectMeta;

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
  ObjectMeta meta;
  if (!internal::ReadObjectMeta(txn.get(), state.families, object_id,
                                internal::MetaLock::kExclusive, &meta)
           .ok() ||
      !meta.IsSet() || !AccessUpdateDue(options, now, meta.last_access_us)) {
    return;
  }
  internal::StagedWrites writes(txn.get());
  if (internal::StageAccessMove(&writes, state.families, object_id, meta, now,
                                internal::AccessMove::kAccess)
          .ok()) {
    txn->Commit().PermitUncheckedError();
  }
}

// The rule of both reads for an object they found, given its metadata record
// as they read it: a record that is missing, unreadable or unset neither
// expires nor has its access recorded; a set one expires once older than the
// TTL, and has its access recorded once the update interval has passed since
// the access it shows. The access steps taken are counted and sent together.
class ReadRule {
 public:
  ReadRule(const internal::StoreState& state, const Options& options)
      : state_(state), options_(options) {}

  // Parses the metadata record a read found (`status`, `bytes`) into
  // `*meta`. Returns true when the record is there and set.
  static bool Found(const Status& status, std::string_view bytes,
                    ObjectMeta* meta) {
    return internal::ParseObjectMeta(status, bytes, meta).ok() && meta->IsSet();
  }

  // Whether the object of `meta` (a found record) is expired at `now`.
  bool Expired(const ObjectMeta& meta, uint64_t now) const {
    return internal::IsExpired(now, meta.created_at_us,
                               options_.default_ttl_seconds);
  }

  // The access step of a read at `now` of `object_id`, whose found record is
  // `meta`: an update of its access time when due, in a transaction (which
  // may wait for the object's row lock, so `reach` moves to the full tier
  // first); a skip otherwise.
  void Access(internal::ReadReach* reach, std::string_view object_id,
              const ObjectMeta& meta, uint64_t now) {
    if (!AccessUpdateDue(options_, now, meta.last_access_us)) {
      ++skipped_;
      return;
    }
    reach->AllowBlocking();
    RecordAccess(state_, options_, object_id, now);
    ++updated_;
  }

  // Sends the counts of the access steps taken, those that are not 0.
  void SendAccesses(const internal::Metrics& metrics) const {
    if (skipped_ != 0) metrics.Counter(metric::kLruSkipTotal, skipped_);
    if (updated_ != 0) metrics.Counter(metric::kLruUpdateTotal, updated_);
  }

 private:
  const internal::StoreState& state_;
  const Options& options_;
  int64_t skipped_ = 0;
  int64_t updated_ = 0;
};

// Reads the metadata of `object_id` through `reach` into `*meta`. Returns
// whether the record was found (ReadRule::Found).
bool ReadMeta(rocksdb::DB* db, internal::ReadReach* reach,
              const internal::StoreFamilies& families,
              std::string_view object_id, ObjectMeta* meta) {
  const Status s = reach->Run([&](const rocksdb::ReadOptions& read_options) {
    return internal::ReadObjectMeta(db, read_options, families, object_id,
                                    meta);
  });
  return s.ok() && meta->IsSet();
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
  ManyRead(const Store& store, const internal::StoreState& state,
           const Options& options, const std::vector<std::string_view>& keys,
           std::vector<std::string>* values_out,
           std::vector<Status>* statuses_out, internal::BlockingHook* hook)
      : store_(store),
        state_(state),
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
    const uint64_t now = store_.GetWallClockMicros();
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
    ReadKeys(state_.db.get(), &reach_, state_.families.user_kv, n,
             key_slices.data(), ids_.data(), statuses_.data());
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
    ReadKeys(state_.db.get(), &reach_, state_.families.object_meta, objects,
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
    const uint64_t now = store_.GetWallClockMicros();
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
    ReadKeys(state_.db.get(), &reach_, state_.families.object_store,
             live_.size(), live_ids_.data(), values.data(),
             value_statuses.data());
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

  const Store& store_;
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
  ReadRule rule(state, options);

  std::string object_id;
  uint64_t start = internal::SteadyMicros();
  Status s = reach.Run([&](const rocksdb::ReadOptions& read_options) {
    return state.db->Get(read_options, state.families.user_kv, key, &object_id);
  });
  metrics.Histogram(metric::kGetUserLookupUs,
                    static_cast<int64_t>(internal::SteadyMicros() - start));
  if (!s.ok()) return op.Finish(s);

  if (options.default_ttl_seconds != 0) {
    ObjectMeta meta;
    if (ReadMeta(state.db.get(), &reach, state.families, object_id, &meta) &&
        rule.Expired(meta, store.GetWallClockMicros())) {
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
    ObjectMeta meta;
    if (ReadMeta(state.db.get(), &reach, state.families, object_id, &meta)) {
      rule.Access(&reach, object_id, meta, store.GetWallClockMicros());
      rule.SendAccesses(metrics);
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

  ManyRead read(store, state, options, keys, values_out, statuses_out, hook);
  read.ReadFromSnapshot();
  const uint64_t found = read.Report(op.metrics());
  if (options.track_access_time && found != 0) {
    read.RecordAccesses(op.metrics());
  }
  return op.Finish(Status::OK());
}

}  // namespace internal
}  // namespace vellamor
