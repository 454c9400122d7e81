// Copyright 2026 The Vellamor Authors.
//
// The check's rules of the two indexes, the keys that name nothing, and
// the running byte total.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "check/check_text.h"
#include "check/checker.h"
#include "check/record_shape.h"
#include "check/repairer.h"
#include "check/rule_names.h"
#include "internal/coding.h"
#include "internal/lru_key.h"
#include "internal/object_meta.h"
#include "messages.h"
#include "names.h"

namespace vellamor {
namespace internal {

using namespace check_rules;  // NOLINT: the rules' short names

bool Checker::ResolveDedupConflicts() {
  for (const DedupConflict& conflict : conflicts_) {
    bool holds = false;
    if (!HoldsHash(conflict.mapped_to, conflict.hash, &holds)) return false;
    if (holds) {
      AddProblem(Kind::kDuplicateObject,
                 Concat({cmsg::kObject, Hex(conflict.id), cmsg::kHasContentHash,
                         Hex(conflict.hash), cmsg::kWhichDedupMapsTo,
                         Hex(conflict.mapped_to), cmsg::kWithTheSameHash}));
    } else {
      // The entry is stray (found by the dedup walk); this object takes it.
      claimants_.emplace(conflict.hash, conflict.id);
    }
  }
  conflicts_.clear();
  return true;
}

bool Checker::CountEntries(Family family, std::string_view phase,
                           uint64_t* count) {
  const uint64_t estimate = Estimate(family);
  if (!Progress(phase, 0, estimate)) return false;
  const std::unique_ptr<rocksdb::Iterator> it = NewIterator(family);
  uint64_t done = 0;
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    if (++done % kProgressEvery == 0 && !Progress(phase, done, estimate)) {
      return false;
    }
  }
  if (!it->status().ok()) return ReadFailed(family, it->status());
  *count = done;
  return Progress(phase, done, estimate);
}

bool Checker::WalkDedup() {
  // Each object whose hash maps back to it accounts for one entry of its
  // own; when they account for every entry, none is stray and the entries
  // need no closer look.
  uint64_t entries = 0;
  if (!CountEntries(Family::kDedupIndex, check::kPhaseDedupIndex, &entries)) {
    return false;
  }
  report_->dedup_entries_checked = entries;
  if (entries == indexed_objects_) return true;
  const std::unique_ptr<rocksdb::Iterator> it =
      NewIterator(Family::kDedupIndex);
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    const std::string hash(it->key().ToStringView());
    const std::string id(it->value().ToStringView());
    std::string meta_bytes;
    bool found = false;
    if (!SnapshotGet(Family::kObjectMeta, id, &meta_bytes, &found)) {
      return false;
    }
    std::string_view why;
    std::string other_hash;
    if (valueless_ids_.count(id) != 0) {
      why = cmsg::kWhichHasNoValue;
    } else if (!found) {
      // An object with a value but no metadata waits for its rebuild.
      why = rebuild_times_.count(id) != 0 ? cmsg::kWhichHasNoMetadata
                                          : cmsg::kWhichDoesNotExist;
    } else if (!IsWellFormedMeta(meta_bytes)) {
      why = cmsg::kWhoseMetadataIsMalformed;
    } else {
      ObjectMeta meta;
      ObjectMeta::Deserialize(meta_bytes, &meta);
      if (meta.content_hash != hash) {
        why = cmsg::kWhichHasContentHash;
        other_hash = Hex(meta.content_hash);
      }
    }
    if (!why.empty()) {
      const size_t p =
          AddProblem(Kind::kStrayDedupEntry,
                     Concat({cmsg::kDedupEntry, Hex(hash), cmsg::kNamesObject,
                             Hex(id), why, other_hash}));
      const auto claimant = claimants_.find(hash);
      Plan(p, check::FixDedup{hash, id,
                              claimant == claimants_.end() ? std::string()
                                                           : claimant->second});
    }
  }
  if (!it->status().ok()) {
    return ReadFailed(Family::kDedupIndex, it->status());
  }
  return true;
}

bool Checker::WalkLru() {
  // As for the dedup index: the entries found at the objects' access times
  // are distinct, so when they are all there is, none is stray.
  uint64_t entries = 0;
  if (!CountEntries(Family::kLruIndex, check::kPhaseLruIndex, &entries)) {
    return false;
  }
  report_->lru_entries_checked = entries;
  if (entries == listed_objects_) return true;
  const std::unique_ptr<rocksdb::Iterator> it = NewIterator(Family::kLruIndex);
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    const std::string lru_key(it->key().ToStringView());
    std::string detail;
    if (lru_key.size() < kLRUTimeBytes) {
      detail =
          Concat({cmsg::kLruEntry, Hex(lru_key), cmsg::kIsShorterThanTime});
    } else {
      const std::string id = lru_key.substr(kLRUTimeBytes);
      const uint64_t micros = LruKeyTime(lru_key);
      const auto rebuilt = rebuild_times_.find(id);
      if (rebuilt != rebuild_times_.end()) {
        rebuilt->second = std::max(rebuilt->second, micros);
      }
      std::string meta_bytes;
      bool found = false;
      if (!SnapshotGet(Family::kObjectMeta, id, &meta_bytes, &found)) {
        return false;
      }
      const std::string head =
          Concat({cmsg::kLruEntryAtTime, std::to_string(micros),
                  cmsg::kNamesObject, Hex(id)});
      if (valueless_ids_.count(id) != 0) {
        detail = Concat({head, cmsg::kWhichHasNoValue});
      } else if (!found) {
        detail = Concat({head, rebuilt != rebuild_times_.end()
                                   ? cmsg::kWhichHasNoMetadata
                                   : cmsg::kWhichDoesNotExist});
      } else if (!IsWellFormedMeta(meta_bytes)) {
        detail = Concat({head, cmsg::kWhoseMetadataIsMalformed});
      } else {
        ObjectMeta meta;
        ObjectMeta::Deserialize(meta_bytes, &meta);
        if (!meta.IsSet()) {
          detail = Concat({head, cmsg::kWhichRecordsNoAccess});
        } else if (meta.last_access_us != micros) {
          detail = Concat({head, cmsg::kWhoseLastAccessIs,
                           std::to_string(meta.last_access_us)});
        }
      }
    }
    if (!detail.empty()) {
      const size_t p = AddProblem(Kind::kStrayLruEntry, std::move(detail));
      Plan(p, check::DropLru{lru_key});
    }
  }
  if (!it->status().ok()) {
    return ReadFailed(Family::kLruIndex, it->status());
  }
  return true;
}

bool Checker::WalkDanglingKeys() {
  if (missing_ids_.empty() && valueless_ids_.empty()) return true;
  const uint64_t estimate = report_->keys_checked;
  if (!Progress(check::kPhaseDanglingKeys, 0, estimate)) return false;
  const std::unique_ptr<rocksdb::Iterator> it = NewIterator(Family::kUserKv);
  uint64_t done = 0;
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    const std::string id(it->value().ToStringView());
    const bool missing = missing_ids_.count(id) != 0;
    if (missing || valueless_ids_.count(id) != 0) {
      const std::string_view key = it->key().ToStringView();
      const size_t p = AddProblem(
          Kind::kDanglingKey,
          Concat(
              {cmsg::kKey, ShowKey(key), cmsg::kNamesObject, Hex(id),
               missing ? cmsg::kWhichDoesNotExist : cmsg::kWhichHasNoValue}));
      Plan(p, check::DropKey{std::string(key), id});
    }
    if (++done % kProgressEvery == 0 &&
        !Progress(check::kPhaseDanglingKeys, done, estimate)) {
      return false;
    }
  }
  if (!it->status().ok()) return ReadFailed(Family::kUserKv, it->status());
  return Progress(check::kPhaseDanglingKeys, done, estimate);
}

bool Checker::CheckByteTotal(const QuietMark& before) {
  // The total is compared only when the store was quiet from before the
  // snapshot to the end of the walk (see quiet_mark.h). A difference counts
  // only when it is seen again after a pause, over a fresh scan of the
  // sizes, with the store still quiet: the moments between a commit and its
  // total adjustment cannot last that long.
  const QuietMark after = Mark();
  if (!before.Same(after)) return true;
  uint64_t expected = expected_total_;
  if (expected != after.total) {
    std::this_thread::sleep_for(kByteTotalRecheckPause);
    uint64_t sum = 0;
    if (!SumRecordedSizes(t_.db, t_.families[Family::kObjectMeta], &sum) ||
        !before.Same(Mark()) || sum != expected) {
      return true;
    }
  }
  report_->byte_total_checked = true;
  report_->byte_total_running = after.total;
  report_->byte_total_expected = expected;
  if (expected != after.total) {
    const size_t p =
        AddProblem(Kind::kByteTotalMismatch,
                   Concat({cmsg::kRunningTotalIs, std::to_string(after.total),
                           cmsg::kButMetadataRecords, std::to_string(expected),
                           cmsg::kBytes}));
    // Set from the snapshot's figure, if the total has not moved since: the
    // other repairs then adjust it for the sizes they change.
    Plan(p, check::SetByteTotal{after.total, expected});
  }
  return true;
}

}  // namespace internal
}  // namespace vellamor
