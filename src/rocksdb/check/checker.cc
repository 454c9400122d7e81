// Copyright 2026 The Vellamor Authors.
//
// The check's run: its bookkeeping of problems and planned repairs, the
// walks of the keys and of the objects, and the run of the repairs.

#include "check/checker.h"

#include <algorithm>
#include <array>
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
namespace {

using namespace check_rules;  // NOLINT: the rules' short names

// The three families keyed by object id, walked side by side through one
// snapshot: the value, count and metadata of one object meet at the same
// position.
class ObjectRecordsWalk {
 public:
  // An object's value, count and metadata, each missing or not.
  using Records = std::array<std::optional<rocksdb::Slice>, 3>;

  ObjectRecordsWalk(const SnapshotReader& reader,
                    const StoreFamilies& families) {
    for (size_t i = 0; i < kWalked.size(); ++i) {
      its_[i] = reader.NewIterator(families[kWalked[i]]);
      its_[i]->SeekToFirst();
    }
  }

  // The family of a walk that a read error stopped, with that error.
  std::optional<Family> Failed(Status* status) const {
    for (size_t i = 0; i < kWalked.size(); ++i) {
      if (its_[i]->Valid() || its_[i]->status().ok()) continue;
      *status = its_[i]->status();
      return kWalked[i];
    }
    return std::nullopt;
  }

  // The smallest id at which one of the walks stands (a view of its key,
  // which the next move of that walk ends).
  std::optional<std::string_view> NextId() const {
    std::optional<std::string_view> next;
    for (const auto& it : its_) {
      if (!it->Valid()) continue;
      const std::string_view id = it->key().ToStringView();
      if (!next.has_value() || id < *next) next = id;
    }
    return next;
  }

  // The records of `id` where the walks stand.
  Records RecordsAt(std::string_view id) const {
    Records records;
    for (size_t i = 0; i < kWalked.size(); ++i) {
      if (its_[i]->Valid() && its_[i]->key().ToStringView() == id) {
        records[i] = its_[i]->value();
      }
    }
    return records;
  }

  // Moves the walks that stood at `records` past them.
  void Pass(const Records& records) {
    for (size_t i = 0; i < kWalked.size(); ++i) {
      if (records[i].has_value()) its_[i]->Next();
    }
  }

  // How many objects the walks that still stand hold from where they stand,
  // each counted once; moves the walks to their ends.
  uint64_t CountLeft() {
    uint64_t left = 0;
    for (std::optional<std::string_view> next = NextId(); next.has_value();
         next = NextId()) {
      ++left;
      Pass(RecordsAt(*next));
    }
    return left;
  }

 private:
  static constexpr std::array<Family, 3> kWalked = {
      Family::kObjectStore, Family::kRefcount, Family::kObjectMeta};
  std::array<std::unique_ptr<rocksdb::Iterator>, 3> its_;
};

}  // namespace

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
  ObjectRecordsWalk walk(*reader_, t_.families);
  size_t ref = 0;
  uint64_t done = 0;
  for (;;) {
    // A walk stopped by a read error ends the object walk: from there on
    // every object would read as lacking that family's record. The error
    // is reported once, with the objects it kept from being examined.
    Status failure;
    if (const std::optional<Family> family = walk.Failed(&failure)) {
      report_->objects_checked = done;
      const uint64_t left = walk.CountLeft();
      return ReadFailed(*family, failure,
                        Concat({cmsg::kNotExaminedBefore, std::to_string(left),
                                cmsg::kNotExaminedAfter}));
    }
    const std::optional<std::string_view> next = walk.NextId();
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
    const ObjectRecordsWalk::Records records = walk.RecordsAt(id);
    uint64_t refs = 0;
    while (ref < key_refs_.size() && key_refs_[ref] == id) {
      ++refs;
      ++ref;
    }
    if (!CheckObject(id, records[0], records[1], records[2], refs)) {
      return false;
    }
    walk.Pass(records);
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

}  // namespace internal
}  // namespace vellamor
