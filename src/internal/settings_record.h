// Copyright 2026 The Vellamor Authors.
//
// The settings record: its key in the default column family and its bytes.

#ifndef VELLAMOR_SRC_INTERNAL_SETTINGS_RECORD_H_
#define VELLAMOR_SRC_INTERNAL_SETTINGS_RECORD_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "vellamor/options.h"
#include "vellamor/store_settings.h"

namespace vellamor {
namespace internal {

// The record's key. It lives in the database's default family, which holds
// no user data (user keys live in a family of their own), so no user key can
// meet it, and every store of every version has that family.
inline constexpr std::string_view kSettingsKey = "vellamor.settings";

// The version this build writes. A later version may only append fields, so
// every reader takes the fields it knows from the front of the record.
inline constexpr uint32_t kSettingsRecordVersion = 1;

// Length of a version 1 record:
//   u32 version, i32 normalization_mode, i32 dedup_mode,
//   u64 normalization_max_bytes, u64 default_ttl_seconds, u8 enable_gc,
//   u8 track_access_time, u64 lru_update_interval_seconds;
// all little-endian, no padding.
inline constexpr size_t kSettingsRecordBytes = 38;

// True for the values the enumerations declare.
bool IsKnownNormalizationMode(NormalizationMode mode);
bool IsKnownDedupMode(DedupMode mode);

// The name of a mode as the enumeration spells it ("WHITESPACE"), or its
// number for a value the enumeration does not declare.
std::string NormalizationModeName(NormalizationMode mode);

// The settings of `options` that a store records; `recorded` false.
StoreSettings SettingsOf(const Options& options);

// Copies the recorded settings into `*options` (the normalization mode and
// limit and the policies); the dedup mode is left, being always EXACT.
void ApplySettings(const StoreSettings& settings, Options* options);

// True when the two hold the same values in every recorded field (the
// `recorded` flag and the version are not compared).
bool SameSettings(const StoreSettings& a, const StoreSettings& b);

// The version 1 record of `settings`.
std::string EncodeSettings(const StoreSettings& settings);

// Reads a record into `*out`, with `recorded` true and `record_version` set.
// Returns false, leaving `*out` untouched, for a record that is shorter than
// version 1 requires, has version 0, or holds a value that no field takes
// (an unknown mode, a flag other than 0 or 1).
bool DecodeSettings(std::string_view bytes, StoreSettings* out);

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_INTERNAL_SETTINGS_RECORD_H_
