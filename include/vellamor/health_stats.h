// Copyright 2026 The Vellamor Authors.
//
// HealthStats is the record that Store::GetHealth fills.

#ifndef VELLAMOR_INCLUDE_VELLAMOR_HEALTH_STATS_H_
#define VELLAMOR_INCLUDE_VELLAMOR_HEALTH_STATS_H_

#include <cstdint>

namespace vellamor {

// Exact figures about a store's contents, as of one snapshot.
struct HealthStats {
  uint64_t total_keys = 0;           // number of user keys
  uint64_t total_objects = 0;        // distinct stored objects, orphans too
  uint64_t total_bytes = 0;          // sum of the objects' recorded sizes
  uint64_t expired_objects = 0;      // objects past their time to live
  uint64_t orphaned_objects = 0;     // objects whose reference count is 0
  uint64_t oldest_object_age_s = 0;  // age of the oldest object
  uint64_t newest_access_age_s = 0;  // seconds since the latest access
  double dedup_ratio = 0.0;          // total_keys / total_objects
};

}  // namespace vellamor

#endif  // VELLAMOR_INCLUDE_VELLAMOR_HEALTH_STATS_H_
