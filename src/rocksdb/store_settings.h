// Copyright 2026 The Vellamor Authors.
//
// The open's part in the settings record: checks the options' modes before
// anything is created, and reconciles the options with the record once the
// database is open.

#ifndef VELLAMOR_SRC_STORE_SETTINGS_H_
#define VELLAMOR_SRC_STORE_SETTINGS_H_

#include "rocksdb/db.h"
#include "rocksdb/status.h"
#include "vellamor/options.h"
#include "vellamor/store_settings.h"

namespace vellamor {
namespace internal {

// InvalidArgument "normalization_mode N is not a known NormalizationMode" or
// "dedup_mode N is not a known DedupMode" for a value that the enumeration
// does not declare; OK otherwise.
rocksdb::Status CheckKnownModes(const Options& options);

// Reads the settings record from `default_family` and brings it and
// `*options` together by the rule of settings_rule.h, `object_store` (the
// value family) telling whether the store holds an object; a new record is
// written in one synced write. Returns what that rule returns.
rocksdb::Status ReconcileSettings(rocksdb::DB* db,
                                  rocksdb::ColumnFamilyHandle* default_family,
                                  rocksdb::ColumnFamilyHandle* object_store,
                                  bool may_write, Options* options,
                                  StoreSettings* settings);

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_STORE_SETTINGS_H_
