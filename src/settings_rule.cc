// Copyright 2026 The Vellamor Authors.

#include "settings_rule.h"

#include <string>

#include "internal/settings_record.h"
#include "messages.h"

namespace vellamor {
namespace internal {
namespace {

// Both modes go into the message in the order recorded, then wanted, so swapping the arguments
// would still compile but tell the caller the reverse of what happened.
rocksdb::Status ModeRefusal(NormalizationMode recorded,
                            NormalizationMode wanted) {
  std::string message(msg::kStoreRecordsMode);
  message.append(NormalizationModeName(recorded))
      .append(msg::kCannotBeOpenedWith)
      .append(NormalizationModeName(wanted))
      .append(msg::kModesNeverMeet);
  return rocksdb::Status::InvalidArgument(message);
}

}  // namespace

rocksdb::Status ReconcileRecordedSettings(bool present,
                                          const std::string* bytes,
                                          bool may_write,
                                          const SettingsRecordAccess& access,
                                          Options* options,
                                          StoreSettings* settings) {
  StoreSettings recorded;
  // The null test comes first, so a record that was not read is never decoded. `recorded` is used
  // below only where `readable` is true.
  const bool readable = bytes != nullptr && DecodeSettings(*bytes, &recorded);

  if (readable) {
    if (options->use_recorded_settings) {
      ApplySettings(recorded, options);
    } else if (options->normalization_mode != recorded.normalization_mode) {
      bool has_objects = false;
      // Asked only when the modes differ, so an open whose mode matches the record does not make
      // this test. A failure of the test ends the open before anything is written.
      rocksdb::Status s = access.holds_objects(&has_objects);
      if (!s.ok()) return s;
      // With nothing stored under the recorded mode, the new one is simply
      // recorded below.
      if (has_objects) {
        return ModeRefusal(recorded.normalization_mode,
                           options->normalization_mode);
      }
    }
  }

  // Taken after ApplySettings, so settings adopted from the record are compared as adopted and
  // normally need no new write.
  const StoreSettings wanted = SettingsOf(*options);
  if (readable && SameSettings(recorded, wanted)) {
    *settings = recorded;
    return rocksdb::Status::OK();
  }
  // No record at all may be written, and a readable one of this version or an earlier one may be
  // replaced. A record that is present but not decoded, or one of version kSettingsRecordVersion +
  // 1, stays untouched.
  const bool writable =
      may_write && (!present || (readable && recorded.record_version <=
                                                 kSettingsRecordVersion));
  if (!writable) {
    // Nothing new is recorded; the policies in use are this open's.
    *settings = readable ? recorded : wanted;
    return rocksdb::Status::OK();
  }
  rocksdb::Status s = access.write(EncodeSettings(wanted));
  // `*settings` is assigned only once the write succeeded, so a failed write never reports
  // settings the store does not hold.
  if (!s.ok()) return s;
  *settings = wanted;
  // `wanted` was derived from the options, so the two fields that describe the record itself are
  // filled in here.
  settings->recorded = true;
  settings->record_version = kSettingsRecordVersion;
  return rocksdb::Status::OK();
}

}  // namespace internal
}  // namespace vellamor
