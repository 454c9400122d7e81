// Copyright 2026 The Vellamor Authors.
//
// The rule that brings a store's settings record and the options of an
// open together, whatever holds the record: a backend reads the record and
// hands over what it found, with the two things the rule may ask of it.

#ifndef VELLAMOR_SRC_SETTINGS_RULE_H_
#define VELLAMOR_SRC_SETTINGS_RULE_H_

#include <functional>
#include <string>

#include "rocksdb/status.h"
#include "vellamor/options.h"
#include "vellamor/store_settings.h"

namespace vellamor {
namespace internal {

// What the rule may ask of the backend: whether the store holds any object
// (into `*any`), and to write the record's new bytes durably (so that a
// crash leaves the old record or the new one).
struct SettingsRecordAccess {
  std::function<rocksdb::Status(bool* any)> holds_objects;
  std::function<rocksdb::Status(const std::string& bytes)> write;
};

// Brings the record and `*options` (the store's own copy) together.
// `present`: the store has a record, readable or not (one that could not be
// read is treated as a damaged one: the open goes on, so that the store can
// be checked); `bytes`: the record's bytes, null when it was not read.
//   - a recorded store opened with use_recorded_settings takes the recorded
//     normalization mode, limit and policies into `*options`;
//   - otherwise a normalization mode other than the recorded one is refused,
//     unless the store holds no object, whose values another mode would no
//     longer find as duplicates;
//   - when `may_write`, the settings of `*options` are then recorded if the
//     store records none yet, or records others (a policy changed).
// A record that cannot be read or decoded is left as it is, and so is one
// of a later version, which this build would cut short. `*settings`
// receives what the store now records (`recorded` false when nothing
// readable is, with the settings of `*options`).
// Returns OK, InvalidArgument "the store records normalization mode M and
// cannot be opened with N: ..." for the refusal, or the failure of the write
// or of the emptiness test the refusal makes.
rocksdb::Status ReconcileRecordedSettings(bool present,
                                          const std::string* bytes,
                                          bool may_write,
                                          const SettingsRecordAccess& access,
                                          Options* options,
                                          StoreSettings* settings);

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_SETTINGS_RULE_H_
