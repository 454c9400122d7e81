// Copyright 2026 The Vellamor Authors.
//
// Get: resolution, expiry, the object read and access tracking, following
// the rule of every read (read_rule.h).

#include <cstdint>
#include <string>

#include "blocking_hook.h"
#include "clock_util.h"
#include "internal/object_meta.h"
#include "messages.h"
#include "names.h"
#include "object_records.h"
#include "read_reach.h"
#include "read_rule.h"
#include "reporting.h"
#include "rocksdb_backend.h"
#include "store_state.h"
#include "vellamor/store.h"

namespace vellamor {

namespace metric = internal::metric;

namespace {

using internal::ObjectMeta;
using internal::ReadRule;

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

}  // namespace

namespace internal {

Status RocksDbBackend::Get(std::string_view key, std::string* value_bytes_out,
                           BlockingHook* hook, TracedOp* op) const {
  const StoreState& state = state_;
  const Options& options = options_;
  const ReadView view(state_);
  const Metrics& metrics = op->metrics();
  ReadReach reach(rocksdb::ReadOptions(), hook);
  ReadRule rule(state, options);

  std::string object_id;
  uint64_t start = SteadyMicros();
  Status s = reach.Run([&](const rocksdb::ReadOptions& read_options) {
    return state.db->Get(read_options, state.families[Family::kUserKv], key,
                         &object_id);
  });
  metrics.Histogram(metric::kGetUserLookupUs,
                    static_cast<int64_t>(SteadyMicros() - start));
  if (!s.ok()) return op->Finish(s);

  // Read once for the expiry test and the access step: the step reads the
  // record again under its lock before it writes (ReadRule::Access).
  ObjectMeta meta;
  const bool found_meta =
      (options.default_ttl_seconds != 0 || options.track_access_time) &&
      ReadMeta(state.db.get(), &reach, state.families, object_id, &meta);
  if (options.default_ttl_seconds != 0 && found_meta &&
      rule.Expired(meta, WallClockMicros(options))) {
    metrics.Counter(metric::kGetExpiredTotal, 1);
    return op->Finish(Status::NotFound(msg::kObjectExpired));
  }

  start = SteadyMicros();
  s = reach.Run([&](const rocksdb::ReadOptions& read_options) {
    return state.db->Get(read_options, state.families[Family::kObjectStore],
                         object_id, value_bytes_out);
  });
  metrics.Histogram(metric::kGetObjectLookupUs,
                    static_cast<int64_t>(SteadyMicros() - start));
  if (!s.ok()) return op->Finish(s);
  metrics.Histogram(metric::kGetValueBytes,
                    static_cast<int64_t>(value_bytes_out->size()));

  if (options.track_access_time && found_meta) {
    rule.Access(&reach, object_id, meta, WallClockMicros(options));
    rule.SendAccesses(metrics);
  }
  return op->Finish(Status::OK());
}

}  // namespace internal
}  // namespace vellamor
