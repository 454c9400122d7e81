// Copyright 2026 The Vellamor Authors.
//
// The settings record at open, and GetSettings.

#include "store_settings.h"

#include <memory>
#include <string>

#include "internal/settings_record.h"
#include "messages.h"
#include "process_guard.h"
#include "rocksdb_backend.h"
#include "store_state.h"
#include "vellamor/store.h"

namespace vellamor {
namespace internal {
namespace {

// Whether the family holds any record, into `*any`.
rocksdb::Status HoldsObjects(rocksdb::DB* db,
                             rocksdb::ColumnFamilyHandle* object_store,
                             bool* any) {
  const std::unique_ptr<rocksdb::Iterator> it(
      db->NewIterator(rocksdb::ReadOptions(), object_store));
  it->SeekToFirst();
  *any = it->Valid();
  return it->status();
}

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

rocksdb::Status CheckKnownModes(const Options& options) {
  if (!IsKnownNormalizationMode(options.normalization_mode)) {
    std::string message(msg::kNormalizationModePrefix);
    message
        .append(
            std::to_string(static_cast<int32_t>(options.normalization_mode)))
        .append(msg::kNotKnownNormalizationMode);
    return rocksdb::Status::InvalidArgument(message);
  }
  if (!IsKnownDedupMode(options.dedup_mode)) {
    std::string message(msg::kDedupModePrefix);
    message.append(std::to_string(static_cast<int32_t>(options.dedup_mode)))
        .append(msg::kNotKnownDedupMode);
    return rocksdb::Status::InvalidArgument(message);
  }
  return rocksdb::Status::OK();
}

rocksdb::Status ReconcileSettings(rocksdb::DB* db,
                                  rocksdb::ColumnFamilyHandle* default_family,
                                  rocksdb::ColumnFamilyHandle* object_store,
                                  bool may_write, Options* options,
                                  StoreSettings* settings) {
  std::string bytes;
  rocksdb::Status s =
      db->Get(rocksdb::ReadOptions(), default_family, kSettingsKey, &bytes);
  // A record that cannot be read (a damaged table, say) is treated as a
  // damaged one: the open goes on, so that the store can be checked.
  const bool present = !s.IsNotFound();
  StoreSettings recorded;
  const bool readable = s.ok() && DecodeSettings(bytes, &recorded);

  if (readable) {
    if (options->use_recorded_settings) {
      ApplySettings(recorded, options);
    } else if (options->normalization_mode != recorded.normalization_mode) {
      bool has_objects = false;
      s = HoldsObjects(db, object_store, &has_objects);
      if (!s.ok()) return s;
      // With nothing stored under the recorded mode, the new one is simply
      // recorded below.
      if (has_objects) {
        return ModeRefusal(recorded.normalization_mode,
                           options->normalization_mode);
      }
    }
  }

  const StoreSettings wanted = SettingsOf(*options);
  if (readable && SameSettings(recorded, wanted)) {
    *settings = recorded;
    return rocksdb::Status::OK();
  }
  const bool writable =
      may_write && (!present || (readable && recorded.record_version <=
                                                 kSettingsRecordVersion));
  if (!writable) {
    // Nothing new is recorded; the policies in use are this open's.
    if (readable) {
      *settings = recorded;
    } else {
      *settings = wanted;
    }
    return rocksdb::Status::OK();
  }
  rocksdb::WriteOptions write_options;
  write_options.sync = true;
  s = db->Put(write_options, default_family, kSettingsKey,
              EncodeSettings(wanted));
  if (!s.ok()) return s;
  *settings = wanted;
  settings->recorded = true;
  settings->record_version = kSettingsRecordVersion;
  return rocksdb::Status::OK();
}

}  // namespace internal

namespace internal {

Status RocksDbBackend::GetSettings(StoreSettings* out_settings) const {
  *out_settings = state_.settings;
  return Status::OK();
}

}  // namespace internal
}  // namespace vellamor
