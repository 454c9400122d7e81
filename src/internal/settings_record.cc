// Copyright 2026 The Vellamor Authors.

#include "internal/settings_record.h"

#include "internal/coding.h"

namespace vellamor {
namespace internal {
namespace {

// Moves settings between Options, StoreSettings and a fixed-layout record, and checks and names
// the mode values. DecodeSettings reads at literal offsets that mirror the order and widths in
// which EncodeSettings appends, so the two must change together. A new setting also has to pass
// through SettingsOf, ApplySettings and SameSettings, or it is silently left out of copies and
// comparisons.
bool DecodeFlag(char byte, bool* flag) {
  if (byte != 0 && byte != 1) return false;
  *flag = byte == 1;
  return true;
}

}  // namespace

bool IsKnownNormalizationMode(NormalizationMode mode) {
  switch (mode) {
    case NormalizationMode::NONE:
    case NormalizationMode::WHITESPACE:
    case NormalizationMode::ASCII:
    case NormalizationMode::UNICODE:
      return true;
  }
  // Reached when the enum holds an undeclared number, which is possible because DecodeSettings
  // casts raw integers to the mode types before checking them.
  return false;
}

bool IsKnownDedupMode(DedupMode mode) {
  return mode == DedupMode::EXACT || mode == DedupMode::SEMANTIC;
}

std::string NormalizationModeName(NormalizationMode mode) {
  switch (mode) {
    case NormalizationMode::NONE:
      return "NONE";
    case NormalizationMode::WHITESPACE:
      return "WHITESPACE";
    case NormalizationMode::ASCII:
      return "ASCII";
    case NormalizationMode::UNICODE:
      return "UNICODE";
  }
  return std::to_string(static_cast<int32_t>(mode));
}

StoreSettings SettingsOf(const Options& options) {
  StoreSettings settings;
  settings.normalization_mode = options.normalization_mode;
  settings.dedup_mode = options.dedup_mode;
  settings.normalization_max_bytes = options.normalization_max_bytes;
  settings.default_ttl_seconds = options.default_ttl_seconds;
  settings.enable_gc = options.enable_gc;
  settings.track_access_time = options.track_access_time;
  settings.lru_update_interval_seconds = options.lru_update_interval_seconds;
  return settings;
}

void ApplySettings(const StoreSettings& settings, Options* options) {
  options->normalization_mode = settings.normalization_mode;
  options->normalization_max_bytes = settings.normalization_max_bytes;
  options->default_ttl_seconds = settings.default_ttl_seconds;
  options->enable_gc = settings.enable_gc;
  options->track_access_time = settings.track_access_time;
  options->lru_update_interval_seconds = settings.lru_update_interval_seconds;
}

// The dedup mode counts here although ApplySettings does not copy it, so options filled by
// ApplySettings compare equal only if their own dedup mode already matched.
bool SameSettings(const StoreSettings& a, const StoreSettings& b) {
  return a.normalization_mode == b.normalization_mode &&
         a.dedup_mode == b.dedup_mode &&
         a.normalization_max_bytes == b.normalization_max_bytes &&
         a.default_ttl_seconds == b.default_ttl_seconds &&
         a.enable_gc == b.enable_gc &&
         a.track_access_time == b.track_access_time &&
         a.lru_update_interval_seconds == b.lru_update_interval_seconds;
}

// The version written is the constant, not settings.record_version, so a longer record that is
// decoded and encoded again comes out as version 1 without its extra bytes. The fields start at
// offsets 0, 4, 8, 12, 20, 28, 29 and 30, and the last ends at 38.
std::string EncodeSettings(const StoreSettings& settings) {
  std::string out;
  out.reserve(kSettingsRecordBytes);
  AppendUint32LE(&out, kSettingsRecordVersion);
  AppendUint32LE(&out, static_cast<uint32_t>(settings.normalization_mode));
  AppendUint32LE(&out, static_cast<uint32_t>(settings.dedup_mode));
  AppendUint64LE(&out, settings.normalization_max_bytes);
  AppendUint64LE(&out, settings.default_ttl_seconds);
  out.push_back(settings.enable_gc ? 1 : 0);
  out.push_back(settings.track_access_time ? 1 : 0);
  AppendUint64LE(&out, settings.lru_update_interval_seconds);
  return out;
}

bool DecodeSettings(std::string_view bytes, StoreSettings* out) {
  // Only a short record fails here; bytes past the known fields are ignored, which lets fields be
  // appended later.
  if (bytes.size() < kSettingsRecordBytes) return false;
  const char* p = bytes.data();
  // Decoding fills a local copy, since a bad flag at offset 29 is noticed only after earlier
  // fields have been set.
  StoreSettings settings;
  settings.recorded = true;
  settings.record_version = LoadUint32LE(p);
  if (settings.record_version == 0) return false;
  settings.normalization_mode =
      static_cast<NormalizationMode>(static_cast<int32_t>(LoadUint32LE(p + 4)));
  settings.dedup_mode =
      static_cast<DedupMode>(static_cast<int32_t>(LoadUint32LE(p + 8)));
  if (!IsKnownNormalizationMode(settings.normalization_mode) ||
      !IsKnownDedupMode(settings.dedup_mode)) {
    return false;
  }
  settings.normalization_max_bytes = LoadUint64LE(p + 12);
  settings.default_ttl_seconds = LoadUint64LE(p + 20);
  if (!DecodeFlag(p[28], &settings.enable_gc) ||
      !DecodeFlag(p[29], &settings.track_access_time)) {
    return false;
  }
  settings.lru_update_interval_seconds = LoadUint64LE(p + 30);
  *out = settings;
  return true;
}

}  // namespace internal
}  // namespace vellamor
