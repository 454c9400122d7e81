// Copyright 2026 The Vellamor Authors.
//
// StoreSettings: the settings a store records about itself, which
// Store::GetSettings returns.

#ifndef VELLAMOR_INCLUDE_VELLAMOR_STORE_SETTINGS_H_
#define VELLAMOR_INCLUDE_VELLAMOR_STORE_SETTINGS_H_

#include <cstdint>

#include "vellamor/options.h"

namespace vellamor {

// What a store holds in its settings record, kept inside the database and
// written by the first read-write open (of a new store, or of one written
// before stores recorded their settings) and by every later read-write open
// whose options change a policy.
//
// Two settings decide which values are stored once, and stay fixed for the
// life of the store: `normalization_mode` (Store::Open refuses another one)
// and `dedup_mode`. `normalization_max_bytes` also decides it, for values
// near the limit; like the policies below it follows the latest read-write
// open. The policies (time to live, collection, access tracking and its
// interval) may change between opens; the record holds those of the latest
// read-write open, and an open with Options::use_recorded_settings takes
// them from it.
struct StoreSettings {
  // Whether the store holds these settings in a record of its own. False
  // when the record is missing or cannot be read (the integrity check does
  // not look at the record); the other fields then give the options the
  // store was opened with.
  bool recorded = false;
  // Format version of the record read; 0 when nothing was recorded.
  uint32_t record_version = 0;
  NormalizationMode normalization_mode = NormalizationMode::NONE;
  DedupMode dedup_mode = DedupMode::EXACT;
  uint64_t normalization_max_bytes = 1048576;
  uint64_t default_ttl_seconds = 0;
  bool enable_gc = true;
  bool track_access_time = true;
  uint64_t lru_update_interval_seconds = 3600;
};

}  // namespace vellamor

#endif  // VELLAMOR_INCLUDE_VELLAMOR_STORE_SETTINGS_H_
