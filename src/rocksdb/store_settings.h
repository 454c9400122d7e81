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
// `*options` (the store's own copy) together:
//   - a recorded store opened with use_recorded_settings takes the recorded
//     normalization mode, limit and policies into `*options`;
//   - otherwise a normalization mode other than the recorded one is refused,
//     unless `object_store` (the value family) holds no object, whose
//     values another mode would no longer find as duplicates;
//   - when `may_write`, the settings of `*options` are then recorded if the
//     store records none yet, or records others (a policy changed), in one
//     synced write, so that a crash leaves the old record or the new one.
// A record that cannot be read or decoded is left as it is, and so is one
// of a later version, which this build would cut short.
// `*settings` receives what the store now records (`recorded` false when
// nothing readable is, with the settings of `*options`).
// Returns OK, InvalidArgument naming both modes for the refusal, or the
// failure of the write or of the emptiness test the refusal makes.
rocksdb::Status ReconcileSettings(rocksdb::DB* db,
                                  rocksdb::ColumnFamilyHandle* default_family,
                                  rocksdb::ColumnFamilyHandle* object_store,
                                  bool may_write, Options* options,
                                  StoreSettings* settings);

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_STORE_SETTINGS_H_
