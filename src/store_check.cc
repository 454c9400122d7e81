// Copyright 2026 The Vellamor Authors.
//
// Check: the integrity check of the rules that tie the six column families
// together, and its repairs.
//
// The check reads one snapshot. It walks the user keys (collecting the ids
// they name), then the three families keyed by object id side by side (the
// values, counts and metadata of one object meet at the same position), then
// the dedup index and the LRU index, each entry of which it checks against
// the object it names with point reads through the same snapshot. Every
// committed transaction leaves the families consistent, so concurrent writers
// cannot make a sound store look damaged; only the running byte total lives
// outside the snapshot, and it is compared only while it holds still.
//
// Repairs come after the walk: the walks plan them (check/repair.h) and a
// Repairer (check/repairer.h) runs them, each in a transaction of its own
// that looks at the problem again under the locks of the records it changes.
//
// Whether a value is sound is ValueHasher's question (value_hasher.h). The
// dedup index tells a damaged value from a damaged recorded hash when it maps
// the value's actual hash to the object.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "check/check_target.h"
#include "check/check_text.h"
#include "check/quiet_mark.h"
#include "check/record_shape.h"
#include "check/repair.h"
#include "check/repairer.h"
#include "check/value_hasher.h"
#include "families.h"
#include "internal/coding.h"
#include "internal/lru_key.h"
#include "internal/normalize.h"
#include "internal/object_meta.h"
#include "internal/sha256.h"
#include "messages.h"
#include "mutex.h"
#include "names.h"
#include "process_guard.h"
#include "refcount.h"
#include "rocksdb/utilities/transaction_db.h"
#include "snapshot_reader.h"
#include "store_state.h"
#include "txn_retry.h"
#include "vellamor/check_options.h"
#include "vellamor/check_report.h"
#include "vellamor/store.h"

namespace vellamor {

std::string_view CheckProblemKindName(CheckProblemKind kind) {
  const auto index = static_cast<size_t>(kind);
  if (index >= kCheckProblemKindCount) return internal::check::kUnknownKind;
  return internal::check::kKindNames[index];
}

namespace internal {
namespace {

static_assert(std::size(check::kKindNames) == kCheckProblemKindCount,
              "every problem kind has a name");

namespace cmsg = msg::check;
using Kind = CheckProblemKind;
using check::Concat;
using check::HashVerdict;
using check::Hex;
using check::IsWellFormedMeta;
using check::LruKeyTime;
using check::MarkNow;
using check::QuietMark;
using check::Repair;
using check::RepairPayload;
using check::ShowKey;
using check::SumRecordedSizes;
using check::ValueHasher;

// Records handled between two progress reports within a step.
constexpr uint64_t kProgressEvery = 4096;
// Objects recounted together, by one scan of the keys under their count
// locks.
constexpr size_t kRecountBatch = 1024;
// How long a difference in the byte total must last to count.
constexpr std::chrono::milliseconds kByteTotalRecheckPause{20};
struct ProblemState {
  Kind kind;
  std::optional<size_t> example;  // index into the report's examples
  int pending = 0;                // planned repairs not yet done
  bool failed = false;            // a planned repair did not succeed
};

class Checker {
 public:
  Checker(const CheckTarget& target, const CheckOptions& options,
          CheckReport* report)
      : t_(target),
        options_(options),
        report_(report),
        hasher_(*target.options) {}

  Status Run();

 private:
  // Reports progress; false when the callback asked to stop.
  bool Progress(std::string_view phase, uint64_t done, uint64_t total);
  uint64_t Estimate(Family family) const;
  // A walk of `family` through the snapshot.
  std::unique_ptr<rocksdb::Iterator> NewIterator(Family family) const {
    return reader_->NewIterator(t_.families[family]);
  }

  size_t AddProblem(Kind kind, std::string detail);
  // Plans a repair of the problem `problem` (an index AddProblem gave).
  void Plan(size_t problem, RepairPayload payload);
  // Records a read error of `family` (then `more`, if any, in the detail)
  // and returns false, which ends the walks.
  bool ReadFailed(Family family, const Status& status,
                  std::string_view more = {});

  // The walks; each returns false when the check must stop (a read failure,
  // a failed digest or a stop from the callback).
  bool WalkKeys();
  bool WalkObjects();
  bool CheckObject(const std::string& id,
                   const std::optional<rocksdb::Slice>& value,
                   const std::optional<rocksdb::Slice>& count,
                   const std::optional<rocksdb::Slice>& meta, uint64_t refs);
  bool ResolveDedupConflicts();
  // Counts the entries of `family`, reporting progress as `phase`.
  bool CountEntries(Family family, std::string_view phase, uint64_t* count);
  bool WalkDedup();
  bool WalkLru();
  bool WalkDanglingKeys();
  // The store's running figures now (see quiet_mark.h).
  QuietMark Mark() const { return MarkNow(t_.db, *t_.total_store_bytes); }
  bool CheckByteTotal(const QuietMark& before);

  // Reads `key` of `family` through the snapshot; false for a failure other
  // than NotFound (recorded), with `*found` telling whether it exists.
  bool SnapshotGet(Family family, std::string_view key, std::string* value,
                   bool* found);
  // Whether `id` names an object whose metadata is well formed and records
  // `hash`, through the snapshot.
  bool HoldsHash(std::string_view id, std::string_view hash, bool* holds);

  // Runs the planned repairs; false when the callback asked to stop.
  bool RunRepairs();
  void FinishRepair(size_t problem, bool ok);

  const CheckTarget t_;
  const CheckOptions& options_;
  CheckReport* report_;
  const ValueHasher hasher_;

  std::unique_ptr<SnapshotReader> reader_;
  bool stopped_ = false;  // the callback asked to stop
  bool digest_failed_ = false;
  bool read_failed_ = false;

  std::vector<ProblemState> problems_;
  std::vector<uint64_t> examples_per_kind_ =
      std::vector<uint64_t>(kCheckProblemKindCount, 0);
  std::vector<Repair> repairs_;

  // The ids the keys name, sorted (one entry per key).
  // Kept compact, as there is one per key: the ids side by side in one
  // string, and views of them once the walk has ended (the string no longer
  // moves then).
  std::string key_ref_bytes_;
  std::vector<std::pair<uint64_t, uint32_t>> key_ref_spans_;
  std::vector<std::string_view> key_refs_;
  // Ids that keys name but that have nothing at all, and ids that have a
  // count or metadata but no value; the keys naming either are dangling.
  std::set<std::string> missing_ids_;
  std::set<std::string> valueless_ids_;
  // Objects whose metadata is rebuilt, with the latest time of an LRU entry
  // naming them (0 when none), which becomes their access time.
  std::unordered_map<std::string, uint64_t> rebuild_times_;
  // Sound objects whose hash the dedup index maps to something else.
  struct DedupConflict {
    std::string id;
    std::string hash;
    std::string mapped_to;
  };
  std::vector<DedupConflict> conflicts_;
  // Content hash -> the sound object that should own its stray dedup entry.
  std::unordered_map<std::string, std::string> claimants_;
  uint64_t expected_total_ = 0;
  // Objects whose dedup entry maps back to them, and objects found in the
  // LRU index at their access time.
  uint64_t indexed_objects_ = 0;
  uint64_t listed_objects_ = 0;
};

bool Checker::Progress(std::string_view phase, uint64_t done, uint64_t total) {
  if (!options_.progress) return true;
  CheckProgress progress;
  progress.phase = phase;
  progress.done = done;
  progress.total = std::max(total, done);
  if (!options_.progress(progress)) stopped_ = true;
  return !stopped_;
}

uint64_t Checker::Estimate(Family family) const {
  uint64_t estimate = 0;
  if (!t_.db->GetIntProperty(t_.families[family],
                             rocksdb::DB::Properties::kEstimateNumKeys,
                             &estimate)) {
    return 0;
  }
  return estimate;
}

size_t Checker::AddProblem(Kind kind, std::string detail) {
  const auto index = static_cast<size_t>(kind);
  ++report_->found[index];
  ProblemState state{kind, std::nullopt, 0, false};
  if (examples_per_kind_[index] < options_.max_examples) {
    ++examples_per_kind_[index];
    state.example = report_->problems.size();
    CheckProblem problem;
    problem.kind = kind;
    problem.detail = std::move(detail);
    report_->problems.push_back(std::move(problem));
  }
  problems_.push_back(state);
  return problems_.size() - 1;
}

void Checker::Plan(size_t problem, RepairPayload payload) {
  ++problems_[problem].pending;
  repairs_.push_back(Repair{problem, std::move(payload)});
}

bool Checker::ReadFailed(Family family, const Status& status,
                         std::string_view more) {
  read_failed_ = true;
  AddProblem(Kind::kReadError,
             Concat({cmsg::kTheFamily, FamilyName(family),
                     cmsg::kCouldNotBeRead, status.ToString(), more}));
  return false;
}

bool Checker::SnapshotGet(Family family, std::string_view key,
                          std::string* value, bool* found) {
  const Status s =
      t_.db->Get(reader_->read_options(), t_.families[family], key, value);
  *found = s.ok();
  if (s.ok() || s.IsNotFound()) return true;
  return ReadFailed(family, s);
}

bool Checker::HoldsHash(std::string_view id, std::string_view hash,
                        bool* holds) {
  std::string meta_bytes;
  bool found = false;
  if (!SnapshotGet(Family::kObjectMeta, id, &meta_bytes, &found)) {
    return false;
  }
  *holds = false;
  if (found && valueless_ids_.count(std::string(id)) == 0 &&
      IsWellFormedMeta(meta_bytes)) {
    ObjectMeta meta;
    ObjectMeta::Deserialize(meta_bytes, &meta);
    *holds = meta.content_hash == hash;
  }
  return true;
}

Status Checker::Run() {
  *report_ = CheckReport();
  const QuietMark before = Mark();
  reader_ = std::make_unique<SnapshotReader>(t_.db);
  bool walked = WalkKeys() && WalkObjects() && ResolveDedupConflicts() &&
                WalkDedup() && WalkLru() && WalkDanglingKeys();
  if (walked) walked = CheckByteTotal(before);
  reader_.reset();
  if (stopped_) return Status::Aborted(msg::kCheckStopped);
  if (digest_failed_) return Status::Aborted(msg::kDigestFailed);
  if (!walked || read_failed_ || !options_.repair) return Status::OK();

  report_->repair_ran = true;
  if (!RunRepairs()) return Status::Aborted(msg::kCheckStopped);
  return Status::OK();
}

bool Checker::WalkKeys() {
  const uint64_t estimate = Estimate(Family::kUserKv);
  if (!Progress(check::kPhaseKeys, 0, estimate)) return false;
  const std::unique_ptr<rocksdb::Iterator> it = NewIterator(Family::kUserKv);
  uint64_t done = 0;
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    const std::string_view id = it->value().ToStringView();
    key_ref_spans_.emplace_back(key_ref_bytes_.size(),
                                static_cast<uint32_t>(id.size()));
    key_ref_bytes_.append(id);
    if (++done % kProgressEvery == 0 &&
        !Progress(check::kPhaseKeys, done, estimate)) {
      return false;
    }
  }
  if (!it->status().ok()) return ReadFailed(Family::kUserKv, it->status());
  report_->keys_checked = done;
  key_refs_.reserve(key_ref_spans_.size());
  for (const auto& [offset, size] : key_ref_spans_) {
    key_refs_.emplace_back(key_ref_bytes_.data() + offset, size);
  }
  key_ref_spans_.clear();
  key_ref_spans_.shrink_to_fit();
  std::sort(key_refs_.begin(), key_refs_.end());
  return Progress(check::kPhaseKeys, done, estimate);
}

bool Checker::WalkObjects() {
  const uint64_t estimate = Estimate(Family::kObjectMeta);
  if (!Progress(check::kPhaseObjects, 0, estimate)) return false;
  struct Walk {
    Family family;
    std::unique_ptr<rocksdb::Iterator> it;
  };
  Walk walks[] = {
      {Family::kObjectStore, NewIterator(Family::kObjectStore)},
      {Family::kRefcount, NewIterator(Family::kRefcount)},
      {Family::kObjectMeta, NewIterator(Family::kObjectMeta)},
  };
  for (Walk& walk : walks) walk.it->SeekToFirst();
  // The smallest id at which one of the walks stands (a view of its key,
  // which the next move of that walk ends).
  const auto next_id = [&walks]() {
    std::optional<std::string_view> next;
    for (Walk& walk : walks) {
      if (!walk.it->Valid()) continue;
      const std::string_view id = walk.it->key().ToStringView();
      if (!next.has_value() || id < *next) next = id;
    }
    return next;
  };
  // How many objects the walks that still stand hold from where they stand,
  // each counted once.
  const auto objects_left = [&walks, &next_id]() {
    uint64_t left = 0;
    for (std::optional<std::string_view> next = next_id(); next.has_value();
         next = next_id()) {
      ++left;
      bool at_next[std::size(walks)];
      for (size_t i = 0; i < std::size(walks); ++i) {
        at_next[i] =
            walks[i].it->Valid() && walks[i].it->key().ToStringView() == *next;
      }
      for (size_t i = 0; i < std::size(walks); ++i) {
        if (at_next[i]) walks[i].it->Next();
      }
    }
    return left;
  };
  size_t ref = 0;
  uint64_t done = 0;
  for (;;) {
    // A walk stopped by a read error ends the object walk: from there on
    // every object would read as lacking that family's record. The error
    // is reported once, with the objects it kept from being examined.
    for (Walk& walk : walks) {
      if (walk.it->Valid() || walk.it->status().ok()) continue;
      const Status failure = walk.it->status();
      const Family family = walk.family;
      report_->objects_checked = done;
      const uint64_t left = objects_left();
      return ReadFailed(family, failure,
                        Concat({cmsg::kNotExaminedBefore, std::to_string(left),
                                cmsg::kNotExaminedAfter}));
    }
    const std::optional<std::string_view> next = next_id();
    // Ids named by keys that come before it exist nowhere.
    if (ref < key_refs_.size() &&
        (!next.has_value() || key_refs_[ref] < *next)) {
      const std::string_view id = key_refs_[ref];
      missing_ids_.emplace(id);
      while (ref < key_refs_.size() && key_refs_[ref] == id) ++ref;
      continue;
    }
    if (!next.has_value()) break;
    const std::string id(*next);
    std::optional<rocksdb::Slice> parts[3];
    for (size_t i = 0; i < 3; ++i) {
      if (walks[i].it->Valid() && walks[i].it->key().ToStringView() == id) {
        parts[i] = walks[i].it->value();
      }
    }
    uint64_t refs = 0;
    while (ref < key_refs_.size() && key_refs_[ref] == id) {
      ++refs;
      ++ref;
    }
    if (!CheckObject(id, parts[0], parts[1], parts[2], refs)) return false;
    for (size_t i = 0; i < 3; ++i) {
      if (parts[i].has_value()) walks[i].it->Next();
    }
    if (++done % kProgressEvery == 0 &&
        !Progress(check::kPhaseObjects, done, estimate)) {
      return false;
    }
  }
  report_->objects_checked = done;
  key_refs_.clear();
  key_refs_.shrink_to_fit();
  key_ref_bytes_.clear();
  key_ref_bytes_.shrink_to_fit();
  return Progress(check::kPhaseObjects, done, estimate);
}

bool Checker::CheckObject(const std::string& id,
                          const std::optional<rocksdb::Slice>& value,
                          const std::optional<rocksdb::Slice>& count,
                          const std::optional<rocksdb::Slice>& meta_bytes,
                          uint64_t refs) {
  if (value.has_value()) report_->bytes_checked += value->size();
  ObjectMeta meta;
  const bool meta_well_formed =
      meta_bytes.has_value() && IsWellFormedMeta(meta_bytes->ToStringView());
  if (meta_bytes.has_value()) {
    // A record in the unframed form reads with size 0.
    ObjectMeta::Deserialize(meta_bytes->ToStringView(), &meta);
    expected_total_ += meta.size_bytes;
  }

  if (!value.has_value() || !count.has_value() || !meta_bytes.has_value()) {
    std::string missing;
    for (auto [present, name] :
         {std::pair<bool, std::string_view>{value.has_value(), cmsg::kValue},
          {count.has_value(), cmsg::kCount},
          {meta_bytes.has_value(), cmsg::kMetadata}}) {
      if (present) continue;
      if (!missing.empty()) missing.append(cmsg::kAnd);
      missing.append(name);
    }
    const size_t p =
        AddProblem(Kind::kIncompleteObject,
                   Concat({cmsg::kObject, Hex(id), cmsg::kLacksIts, missing}));
    if (!value.has_value()) {
      // Only remnants are left: they go, and the keys naming the object are
      // dangling.
      valueless_ids_.insert(id);
      Plan(p, check::DropRemnants{id});
      return true;
    }
    if (!meta_bytes.has_value()) {
      rebuild_times_.emplace(id, 0);
      Plan(p, check::RebuildMeta{id});
    }
    if (!count.has_value()) Plan(p, check::Recount{id});
  }

  if (count.has_value()) {
    uint64_t stored = 0;
    if (!DecodeUint64LE(count->ToStringView(), &stored)) {
      const size_t p =
          AddProblem(Kind::kBadCount,
                     Concat({cmsg::kObject, Hex(id), cmsg::kHasCountOf,
                             std::to_string(count->size()), cmsg::kBytes}));
      Plan(p, check::Recount{id});
    } else if (stored != refs) {
      const size_t p =
          AddProblem(Kind::kCountMismatch,
                     Concat({cmsg::kObject, Hex(id), cmsg::kHasCount,
                             std::to_string(stored), cmsg::kBut,
                             std::to_string(refs), cmsg::kKeysNameIt}));
      Plan(p, check::Recount{id});
    }
  }

  if (!meta_bytes.has_value()) return true;
  if (!meta_well_formed) {
    const std::string detail =
        meta_bytes->size() >= ObjectMeta::kFixedBytes &&
                meta.content_hash.size() + ObjectMeta::kFixedBytes ==
                    meta_bytes->size()
            ? Concat({cmsg::kObject, Hex(id), cmsg::kRecordsHashOf,
                      std::to_string(meta.content_hash.size()), cmsg::kBytes})
            : Concat({cmsg::kObject, Hex(id), cmsg::kHasMetadataOf,
                      std::to_string(meta_bytes->size()), cmsg::kNotFramed});
    const size_t p = AddProblem(Kind::kBadMetadata, detail);
    rebuild_times_.emplace(id, 0);
    Plan(p, check::RebuildMeta{id});
    return true;
  }

  const HashVerdict verdict =
      hasher_.Verify(value->ToStringView(), meta.content_hash);
  if (verdict.digest_failed) {
    digest_failed_ = true;
    return false;
  }
  const bool sound = verdict.matches || verdict.matches_other_setting;
  if (verdict.matches_other_setting) ++report_->objects_other_mode;
  if (!sound) {
    const size_t p =
        AddProblem(Kind::kHashMismatch,
                   Concat({cmsg::kObject, Hex(id), cmsg::kValueDoesNotHash,
                           Hex(meta.content_hash), cmsg::kUnderAnyMode}));
    // When the dedup index maps the value's actual hash to this object, the
    // recorded hash is the damaged part.
    std::string mapped;
    bool found = false;
    if (!SnapshotGet(Family::kDedupIndex, verdict.store_hash, &mapped,
                     &found)) {
      return false;
    }
    if (found && mapped == id) {
      Plan(p, check::RewriteHash{id, verdict.store_hash});
    }
  }

  if (meta.size_bytes != value->size()) {
    const size_t p =
        AddProblem(Kind::kSizeMismatch,
                   Concat({cmsg::kObject, Hex(id), cmsg::kRecordsSize,
                           std::to_string(meta.size_bytes), cmsg::kButHolds,
                           std::to_string(value->size()), cmsg::kBytes}));
    if (sound) Plan(p, check::RewriteSize{id});
  }

  // The dedup entry of a recorded hash that the value does not bear out is
  // not looked for: that hash is itself in doubt.
  std::string mapped;
  bool found = false;
  if (sound &&
      !SnapshotGet(Family::kDedupIndex, meta.content_hash, &mapped, &found)) {
    return false;
  }
  if (found && mapped == id) ++indexed_objects_;
  if (sound && !found) {
    const size_t p =
        AddProblem(Kind::kMissingDedupEntry,
                   Concat({cmsg::kContentHash, Hex(meta.content_hash),
                           cmsg::kOfObject, Hex(id), cmsg::kHasNoDedupEntry}));
    Plan(p, check::AddDedup{id, meta.content_hash});
  } else if (sound && mapped != id) {
    // Decided once every object is known: a duplicate when the other object
    // holds the hash too, a stray entry otherwise.
    conflicts_.push_back(DedupConflict{id, meta.content_hash, mapped});
  }

  if (meta.IsSet()) {
    std::string ignored;
    if (!SnapshotGet(Family::kLruIndex, MakeLRUKey(meta.last_access_us, id),
                     &ignored, &found)) {
      return false;
    }
    if (found) ++listed_objects_;
    if (!found) {
      const size_t p =
          AddProblem(Kind::kMissingLruEntry,
                     Concat({cmsg::kObject, Hex(id), cmsg::kHasNoLruEntryAt,
                             std::to_string(meta.last_access_us)}));
      Plan(p, check::AddLru{id});
    }
  }
  return true;
}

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

void Checker::FinishRepair(size_t problem, bool ok) {
  ProblemState& state = problems_[problem];
  --state.pending;
  if (!ok) state.failed = true;
  if (state.pending != 0 || state.failed) return;
  ++report_->repaired[static_cast<size_t>(state.kind)];
  if (state.example.has_value()) {
    report_->problems[*state.example].repaired = true;
  }
}

bool Checker::RunRepairs() {
  std::stable_sort(repairs_.begin(), repairs_.end(),
                   [](const Repair& a, const Repair& b) {
                     return a.payload.index() < b.payload.index();
                   });
  check::Repairer repairer(t_, hasher_, rebuild_times_);
  const uint64_t total = repairs_.size();
  uint64_t done = 0;
  if (total != 0 && !Progress(check::kPhaseRepair, 0, total)) return false;
  std::vector<const Repair*> batch;
  const auto id_of = [](const Repair* r) {
    return std::get<check::Recount>(r->payload).object_id;
  };
  auto flush_batch = [&] {
    if (batch.empty()) return;
    // A batch fails as a whole when one of its objects cannot be recounted
    // (its value went meanwhile, say): the others are then recounted one at
    // a time.
    std::vector<std::string> ids;
    for (const Repair* r : batch) ids.push_back(id_of(r));
    const bool ok = repairer.RecountBatch(std::move(ids));
    for (const Repair* r : batch) {
      FinishRepair(r->problem, ok || repairer.RecountBatch({id_of(r)}));
    }
    done += batch.size();
    batch.clear();
  };
  for (const Repair& repair : repairs_) {
    if (std::holds_alternative<check::Recount>(repair.payload)) {
      batch.push_back(&repair);
      if (batch.size() == kRecountBatch) flush_batch();
    } else {
      flush_batch();
      FinishRepair(repair.problem, repairer.Run(repair));
      ++done;
    }
    if (done % 256 == 0 && !Progress(check::kPhaseRepair, done, total)) {
      return false;
    }
  }
  flush_batch();
  return total == 0 || Progress(check::kPhaseRepair, done, total);
}

}  // namespace
}  // namespace internal

Status Store::Check(const CheckOptions& options, CheckReport* report) {
  internal::StoreState& state = *state_;
  if (state.db == nullptr) {
    return internal::ClosedStatus(*state_);
  }
  if (report == nullptr) {
    return Status::InvalidArgument(internal::msg::kReportNull);
  }
  if (options.repair && state.reader != nullptr) {
    return internal::ReadOnlyStatus();
  }
  // A read-only store's byte total is summed afresh when it is stale, so
  // that the check compares it with the state it walks.
  const internal::ReadView view(state, /*fresh_total=*/true);
  const internal::CheckTarget target{
      this,      state.db.get(),      state.families, &state.total_store_bytes,
      &options_, &state.recount_turn, &state.counts};
  internal::Checker checker(target, options, report);
  return checker.Run();
}

}  // namespace vellamor
