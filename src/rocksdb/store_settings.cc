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
#include "settings_rule.h"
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
  // One seek answers the question: the family holds a record exactly when the iterator lands on
  // one, so nothing is counted.
  it->SeekToFirst();
  *any = it->Valid();
  // An iterator that failed is also not valid, so `*any` may be believed only when this status is
  // OK.
  return it->status();
}

}  // namespace

// The normalization mode is checked first, so when both modes are unknown the message names that
// one alone.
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
  const rocksdb::Status s =
      db->Get(rocksdb::ReadOptions(), default_family, kSettingsKey, &bytes);
  SettingsRecordAccess access;
  // Both callbacks capture by reference and are good only during this call; the family is looked
  // into only if the rule asks.
  access.holds_objects = [&](bool* any) {
    return HoldsObjects(db, object_store, any);
  };
  access.write = [&](const std::string& record) {
    rocksdb::WriteOptions write_options;
    // With sync, an OK from the Put means the record has reached the disk and outlives a machine
    // crash.
    write_options.sync = true;
    return db->Put(write_options, default_family, kSettingsKey, record);
  };
  // Three outcomes of the Get: a record read gives true and its bytes, NotFound gives false and
  // null, and any other failure gives true and null, so that an unreadable record is not taken for
  // an absent one.
  return ReconcileRecordedSettings(!s.IsNotFound(), s.ok() ? &bytes : nullptr,
                                   may_write, access, options, settings);
}

}  // namespace internal

namespace internal {

// Answers from memory with what the open stored, without reading the database.
Status RocksDbBackend::GetSettings(StoreSettings* out_settings) const {
  *out_settings = state_.settings;
  return Status::OK();
}

}  // namespace internal
}  // namespace vellamor
