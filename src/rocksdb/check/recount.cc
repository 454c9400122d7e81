// Copyright 2026 The Vellamor Authors.
//
// The recount of reference counts, for many objects at once.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "check/repairer.h"
#include "internal/coding.h"
#include "mutex.h"
#include "snapshot_reader.h"

namespace vellamor {
namespace internal {
namespace check {
namespace {

// The count an object should have now, from its references and its count
// as of the recount's snapshot (`snapshot_count`, null when missing) and its
// count now (`current_count`, null when missing). A missing count reads as 0.
// Every committed change of an object's references changes its count by the
// same amount, so the references now are the snapshot's plus the change of
// the count since. A count that is not 8 bytes cannot have changed if it
// still has the same bytes (every writer stops at it). False when the two
// counts cannot be compared.
bool CurrentReferences(uint64_t snapshot_refs,
                       const std::optional<std::string>& snapshot_count,
                       const std::optional<std::string>& current_count,
                       uint64_t* refs) {
  uint64_t then = 0;
  uint64_t now = 0;
  const bool then_decoded =
      !snapshot_count.has_value() || DecodeUint64LE(*snapshot_count, &then);
  const bool now_decoded =
      !current_count.has_value() || DecodeUint64LE(*current_count, &now);
  if (!then_decoded) {
    if (current_count != snapshot_count) return false;
    *refs = snapshot_refs;
    return true;
  }
  if (!now_decoded || snapshot_refs + now < then) return false;
  *refs = snapshot_refs + now - then;
  return true;
}
}  // namespace

bool Repairer::RecountBatch(std::vector<std::string> ids) {
  // Two steps, so that no writer waits for the check while it reads every
  // key: first each object's references and count as of one snapshot,
  // without a lock; then one short transaction locks the counts (in id
  // order, as writers lock them), and sets each to the references now (see
  // CurrentReferences). That rule holds for every writer but another
  // recount, so recounts of one store take turns.
  const MutexLock turn(t_.recount_turn);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // Per id, in the order of `ids`.
  struct Counted {
    uint64_t refs = 0;
    std::optional<std::string> count;
  };
  std::vector<Counted> counted(ids.size());
  {
    const SnapshotReader reader(t_.db);
    for (size_t i = 0; i < ids.size(); ++i) {
      std::string bytes;
      const Status s =
          t_.db->Get(reader.read_options(), t_.families[Family::kRefcount],
                     ids[i], &bytes);
      if (!s.ok() && !s.IsNotFound()) return false;
      if (s.ok()) counted[i].count = std::move(bytes);
    }
    // One lookup per key of the store: by a search of the sorted ids, which
    // needs no copy of the key's id.
    const std::unique_ptr<rocksdb::Iterator> it =
        reader.NewIterator(t_.families[Family::kUserKv]);
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      const std::string_view named = it->value().ToStringView();
      const auto found = std::lower_bound(ids.begin(), ids.end(), named);
      if (found != ids.end() && *found == named) {
        ++counted[static_cast<size_t>(found - ids.begin())].refs;
      }
    }
    if (!it->status().ok()) return false;
  }
  const auto txn = Begin();
  if (txn == nullptr) return false;
  // Objects that the recount gives their first reference, less those whose
  // last it takes away, as the running count sees them.
  int64_t referenced = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    std::string bytes;
    const Status s =
        LockedGet(txn.get(), t_.families[Family::kRefcount], id, &bytes);
    if (!s.ok() && !s.IsNotFound()) return false;
    std::optional<std::string> current;
    if (s.ok()) current = std::move(bytes);
    // A count is only written for an object that has a value. Every removal
    // of a value locks its count first, so the value cannot go meanwhile.
    std::string ignored;
    if (!txn->Get(rocksdb::ReadOptions(), t_.families[Family::kObjectStore], id,
                  &ignored)
             .ok()) {
      return false;
    }
    const Counted& entry = counted[i];
    uint64_t refs = 0;
    if (!CurrentReferences(entry.refs, entry.count, current, &refs) ||
        !txn->Put(t_.families[Family::kRefcount], id, EncodeUint64LE(refs))
             .ok()) {
      return false;
    }
    uint64_t was = 0;
    const bool counted_before =
        current.has_value() && DecodeUint64LE(*current, &was) && was != 0;
    referenced += (refs != 0 ? 1 : 0) - (counted_before ? 1 : 0);
  }
  if (!txn->Commit().ok()) return false;
  t_.counts->Add(0, referenced);
  return true;
}

}  // namespace check
}  // namespace internal
}  // namespace vellamor
