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
// Repairs come after the walk. Each runs in a transaction of its own, locks
// the records it changes, looks at the problem again under those locks (a
// writer may have changed things since the snapshot) and does nothing when it
// is gone. No repair removes a value: an object whose value exists is
// completed, never dropped.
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
#include <vector>

#include "check/check_text.h"
#include "check/quiet_mark.h"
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
#include "object_records.h"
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
using check::MarkNow;
using check::QuietMark;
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
// Bytes of a key shown in a problem description.
constexpr size_t kShownKeyBytes = 64;

// True when `bytes` is a metadata record in the framed form with a hash of
// SHA-256 length. Records that fail this parse, but with made-up numbers.
bool IsWellFormedMeta(std::string_view bytes) {
  if (bytes.size() != ObjectMeta::kFixedBytes + kSha256Bytes) return false;
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) {
    n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  }
  return n == kSha256Bytes;
}

// The time part of an LRU key of at least kLRUTimeBytes bytes.
uint64_t LruKeyTime(std::string_view lru_key) {
  uint64_t micros = 0;
  for (size_t i = 0; i < kLRUTimeBytes; ++i) {
    micros = (micros << 8) | static_cast<unsigned char>(lru_key[i]);
  }
  return micros;
}

// The repairs, in the order they run: first what makes objects whole (so
// that later steps see complete objects), then the counts, the keys and the
// two indexes.
enum class RepairOp {
  kSetByteTotal,
  kDropRemnants,
  kRebuildMeta,
  kRewriteHash,
  kRewriteSize,
  kRecount,
  kDropKey,
  kFixDedup,
  kAddDedup,
  kAddLru,
  kDropLru,
};

struct Repair {
  RepairOp op;
  size_t problem;           // index into Checker::problems_
  std::string id;           // the object concerned, when there is one
  std::string key;          // user key, content hash or LRU key
  std::string other;        // claimant of a dedup entry
  uint64_t number = 0;      // the byte total to set
  uint64_t from_total = 0;  // ...in place of this one
};

struct ProblemState {
  Kind kind;
  std::optional<size_t> example;  // index into the report's examples
  int pending = 0;                // planned repairs not yet done
  bool failed = false;            // a planned repair did not succeed
};

// What the check needs of the store.
struct CheckTarget {
  const Store* store;
  rocksdb::TransactionDB* db;
  StoreFamilies families;
  std::atomic<uint64_t>* total_store_bytes;
  const Options* options;
  // Taken by each recount (see RecountBatch).
  Mutex* recount_turn;
  // The running counts, which the repairs of keys and counts move.
  StoreCounts* counts;
};

class Checker {
 public:
  Checker(const CheckTarget& target, const CheckOptions& options,
          CheckReport* report)
      : t_(target),
        options_(options),
        report_(report),
        hasher_(*target.options),
        txn_options_(StoreTransactionOptions(*target.options)) {}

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
  void Plan(RepairOp op, size_t problem, std::string id, std::string key = {},
            std::string other = {}, uint64_t number = 0);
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

  bool RunRepairs();
  bool RunRepair(const Repair& repair);
  void FinishRepair(size_t problem, bool ok);
  bool RecountBatch(const std::vector<const Repair*>& batch);

  // Repairs; each true when the problem is gone afterwards.
  bool DropRemnants(const Repair& r);
  bool RebuildMeta(const Repair& r);
  bool RewriteHash(const Repair& r);
  bool RewriteSize(const Repair& r);
  bool DropKey(const Repair& r);
  bool FixDedup(const Repair& r);
  bool AddDedup(const Repair& r);
  bool AddLru(const Repair& r);
  bool DropLru(const Repair& r);

  std::unique_ptr<rocksdb::Transaction> Begin() const {
    return std::unique_ptr<rocksdb::Transaction>(
        t_.db->BeginTransaction(rocksdb::WriteOptions(), txn_options_));
  }
  // Changes the running total by the difference of two recorded sizes.
  void AdjustTotal(uint64_t old_size, uint64_t new_size) const;

  const CheckTarget t_;
  const CheckOptions& options_;
  CheckReport* report_;
  const ValueHasher hasher_;
  const rocksdb::TransactionOptions txn_options_;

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

void Checker::Plan(RepairOp op, size_t problem, std::string id, std::string key,
                   std::string other, uint64_t number) {
  ++problems_[problem].pending;
  repairs_.push_back(Repair{op, problem, std::move(id), std::move(key),
                            std::move(other), number});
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
      Plan(RepairOp::kDropRemnants, p, id);
      return true;
    }
    if (!meta_bytes.has_value()) {
      rebuild_times_.emplace(id, 0);
      Plan(RepairOp::kRebuildMeta, p, id);
    }
    if (!count.has_value()) Plan(RepairOp::kRecount, p, id);
  }

  if (count.has_value()) {
    uint64_t stored = 0;
    if (!DecodeUint64LE(count->ToStringView(), &stored)) {
      const size_t p =
          AddProblem(Kind::kBadCount,
                     Concat({cmsg::kObject, Hex(id), cmsg::kHasCountOf,
                             std::to_string(count->size()), cmsg::kBytes}));
      Plan(RepairOp::kRecount, p, id);
    } else if (stored != refs) {
      const size_t p =
          AddProblem(Kind::kCountMismatch,
                     Concat({cmsg::kObject, Hex(id), cmsg::kHasCount,
                             std::to_string(stored), cmsg::kBut,
                             std::to_string(refs), cmsg::kKeysNameIt}));
      Plan(RepairOp::kRecount, p, id);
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
    Plan(RepairOp::kRebuildMeta, p, id);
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
      Plan(RepairOp::kRewriteHash, p, id, verdict.store_hash);
    }
  }

  if (meta.size_bytes != value->size()) {
    const size_t p =
        AddProblem(Kind::kSizeMismatch,
                   Concat({cmsg::kObject, Hex(id), cmsg::kRecordsSize,
                           std::to_string(meta.size_bytes), cmsg::kButHolds,
                           std::to_string(value->size()), cmsg::kBytes}));
    if (sound) Plan(RepairOp::kRewriteSize, p, id);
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
    Plan(RepairOp::kAddDedup, p, id, meta.content_hash);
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
      Plan(RepairOp::kAddLru, p, id);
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
      Plan(RepairOp::kFixDedup, p, id, hash,
           claimant == claimants_.end() ? std::string() : claimant->second);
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
      Plan(RepairOp::kDropLru, p, std::string(), lru_key);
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
      Plan(RepairOp::kDropKey, p, id, std::string(key));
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
    Plan(RepairOp::kSetByteTotal, p, std::string(), std::string(),
         std::string(), expected);
    repairs_.back().from_total = after.total;
  }
  return true;
}

void Checker::AdjustTotal(uint64_t old_size, uint64_t new_size) const {
  if (new_size > old_size) {
    t_.total_store_bytes->fetch_add(new_size - old_size,
                                    std::memory_order_acq_rel);
  } else {
    SubtractClamped(t_.total_store_bytes, old_size - new_size);
  }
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
  std::stable_sort(
      repairs_.begin(), repairs_.end(),
      [](const Repair& a, const Repair& b) { return a.op < b.op; });
  const uint64_t total = repairs_.size();
  uint64_t done = 0;
  if (total != 0 && !Progress(check::kPhaseRepair, 0, total)) return false;
  std::vector<const Repair*> batch;
  auto flush_batch = [&] {
    if (batch.empty()) return;
    // A batch fails as a whole when one of its objects cannot be recounted
    // (its value went meanwhile, say): the others are then recounted one at
    // a time.
    const bool ok = RecountBatch(batch);
    for (const Repair* r : batch) {
      FinishRepair(r->problem, ok || RecountBatch({r}));
    }
    done += batch.size();
    batch.clear();
  };
  for (const Repair& repair : repairs_) {
    if (repair.op == RepairOp::kRecount) {
      batch.push_back(&repair);
      if (batch.size() == kRecountBatch) flush_batch();
    } else {
      flush_batch();
      FinishRepair(repair.problem, RunRepair(repair));
      ++done;
    }
    if (done % 256 == 0 && !Progress(check::kPhaseRepair, done, total)) {
      return false;
    }
  }
  flush_batch();
  return total == 0 || Progress(check::kPhaseRepair, done, total);
}

bool Checker::RunRepair(const Repair& r) {
  switch (r.op) {
    case RepairOp::kSetByteTotal: {
      uint64_t from = r.from_total;
      return t_.total_store_bytes->compare_exchange_strong(
          from, r.number, std::memory_order_acq_rel);
    }
    case RepairOp::kDropRemnants:
      return DropRemnants(r);
    case RepairOp::kRebuildMeta:
      return RebuildMeta(r);
    case RepairOp::kRewriteHash:
      return RewriteHash(r);
    case RepairOp::kRewriteSize:
      return RewriteSize(r);
    case RepairOp::kRecount:
      return RecountBatch({&r});
    case RepairOp::kDropKey:
      return DropKey(r);
    case RepairOp::kFixDedup:
      return FixDedup(r);
    case RepairOp::kAddDedup:
      return AddDedup(r);
    case RepairOp::kAddLru:
      return AddLru(r);
    case RepairOp::kDropLru:
      return DropLru(r);
  }
  return false;
}

// Reads `key` of `family` with an exclusive lock held to the end of `txn`.
Status LockedGet(rocksdb::Transaction* txn, rocksdb::ColumnFamilyHandle* family,
                 std::string_view key, std::string* value) {
  return txn->GetForUpdate(rocksdb::ReadOptions(), family, key, value,
                           /*exclusive=*/true);
}

// Reads and parses well-formed metadata under lock: OK with `*meta` filled,
// NotFound when the record is missing, Corruption when it is malformed, or
// the read's failure.
Status LockedMeta(rocksdb::Transaction* txn, const StoreFamilies& families,
                  std::string_view id, ObjectMeta* meta,
                  std::string* raw = nullptr) {
  std::string bytes;
  const Status s =
      ReadObjectMeta(txn, families, id, MetaLock::kExclusive, meta, &bytes);
  if (!s.ok()) return s;
  if (raw != nullptr) *raw = bytes;
  if (!IsWellFormedMeta(bytes)) return Status::Corruption(cmsg::kMetadata);
  return Status::OK();
}

bool Checker::DropRemnants(const Repair& r) {
  const auto txn = Begin();
  if (txn == nullptr) return false;
  std::string value;
  if (!LockedGet(txn.get(), t_.families[Family::kObjectStore], r.id, &value)
           .IsNotFound()) {
    return false;
  }
  ObjectMeta meta;
  Status s =
      ReadObjectMeta(txn.get(), t_.families, r.id, MetaLock::kExclusive, &meta);
  uint64_t recorded = 0;
  if (s.ok()) {
    recorded = meta.size_bytes;
    if (!txn->Delete(t_.families[Family::kObjectMeta], r.id).ok()) return false;
  } else if (!s.IsNotFound()) {
    return false;
  }
  std::string bytes;
  s = LockedGet(txn.get(), t_.families[Family::kRefcount], r.id, &bytes);
  uint64_t references = 0;
  const bool referenced =
      s.ok() && DecodeUint64LE(bytes, &references) && references != 0;
  if (s.ok()) {
    if (!txn->Delete(t_.families[Family::kRefcount], r.id).ok()) return false;
  } else if (!s.IsNotFound()) {
    return false;
  }
  if (!txn->Commit().ok()) return false;
  AdjustTotal(recorded, 0);
  if (referenced) t_.counts->Add(0, -1);
  return true;
}

bool Checker::RebuildMeta(const Repair& r) {
  const auto txn = Begin();
  if (txn == nullptr) return false;
  ObjectMeta meta;
  std::string raw;
  Status s = LockedMeta(txn.get(), t_.families, r.id, &meta, &raw);
  if (s.ok()) return true;  // rebuilt, or mended, since the snapshot
  if (!s.IsNotFound() && !s.IsCorruption()) return false;
  uint64_t old_size = 0;
  if (s.IsCorruption()) {
    ObjectMeta old;
    ObjectMeta::Deserialize(raw, &old);
    old_size = old.size_bytes;
  }
  std::string value;
  if (!LockedGet(txn.get(), t_.families[Family::kObjectStore], r.id, &value)
           .ok()) {
    return false;
  }
  std::string hash;
  if (!hasher_.StoreHash(value, &hash)) return false;
  // The latest LRU entry of the object keeps its access time; without one
  // the object counts from now.
  const auto rebuilt = rebuild_times_.find(r.id);
  uint64_t when = rebuilt == rebuild_times_.end() ? 0 : rebuilt->second;
  if (when == 0) when = t_.store->GetWallClockMicros();
  ObjectMeta fresh;
  fresh.content_hash = hash;
  fresh.created_at_us = when;
  fresh.last_access_us = when;
  fresh.size_bytes = value.size();
  if (!txn->Put(t_.families[Family::kObjectMeta], r.id, fresh.Serialize())
           .ok()) {
    return false;
  }
  std::string mapped;
  s = LockedGet(txn.get(), t_.families[Family::kDedupIndex], hash, &mapped);
  if (s.IsNotFound()) {
    if (!txn->Put(t_.families[Family::kDedupIndex], hash, r.id).ok())
      return false;
  } else if (!s.ok()) {
    return false;
  }
  if (!txn->Put(t_.families[Family::kLruIndex], MakeLRUKey(when, r.id),
                rocksdb::Slice())
           .ok() ||
      !txn->Commit().ok()) {
    return false;
  }
  AdjustTotal(old_size, fresh.size_bytes);
  return true;
}

bool Checker::RewriteHash(const Repair& r) {
  const auto txn = Begin();
  if (txn == nullptr) return false;
  ObjectMeta meta;
  if (!LockedMeta(txn.get(), t_.families, r.id, &meta).ok()) return false;
  if (meta.content_hash == r.key) return true;
  std::string value;
  std::string hash;
  std::string mapped;
  if (!LockedGet(txn.get(), t_.families[Family::kObjectStore], r.id, &value)
           .ok() ||
      !hasher_.StoreHash(value, &hash) || hash != r.key ||
      !LockedGet(txn.get(), t_.families[Family::kDedupIndex], hash, &mapped)
           .ok() ||
      mapped != r.id) {
    return false;
  }
  // The entry of the damaged hash, if it names this object, goes with it.
  const Status s = LockedGet(txn.get(), t_.families[Family::kDedupIndex],
                             meta.content_hash, &mapped);
  if (s.ok() && mapped == r.id) {
    if (!txn->Delete(t_.families[Family::kDedupIndex], meta.content_hash)
             .ok()) {
      return false;
    }
  } else if (!s.ok() && !s.IsNotFound()) {
    return false;
  }
  meta.content_hash = hash;
  return txn->Put(t_.families[Family::kObjectMeta], r.id, meta.Serialize())
             .ok() &&
         txn->Commit().ok();
}

bool Checker::RewriteSize(const Repair& r) {
  const auto txn = Begin();
  if (txn == nullptr) return false;
  ObjectMeta meta;
  std::string value;
  if (!LockedMeta(txn.get(), t_.families, r.id, &meta).ok() ||
      !LockedGet(txn.get(), t_.families[Family::kObjectStore], r.id, &value)
           .ok()) {
    return false;
  }
  if (meta.size_bytes == value.size()) return true;
  if (!hasher_.Sound(value, meta.content_hash)) return false;
  const uint64_t old_size = meta.size_bytes;
  meta.size_bytes = value.size();
  if (!txn->Put(t_.families[Family::kObjectMeta], r.id, meta.Serialize())
           .ok() ||
      !txn->Commit().ok()) {
    return false;
  }
  AdjustTotal(old_size, meta.size_bytes);
  return true;
}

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

bool Checker::RecountBatch(const std::vector<const Repair*>& batch) {
  // Two steps, so that no writer waits for the check while it reads every
  // key: first each object's references and count as of one snapshot,
  // without a lock; then one short transaction locks the counts (in id
  // order, as writers lock them), and sets each to the references now (see
  // CurrentReferences). That rule holds for every writer but another
  // recount, so recounts of one store take turns.
  const MutexLock turn(t_.recount_turn);
  std::vector<std::string> ids;
  for (const Repair* r : batch) ids.push_back(r->id);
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

bool Checker::DropKey(const Repair& r) {
  const auto txn = Begin();
  if (txn == nullptr) return false;
  std::string id;
  const Status s =
      LockedGet(txn.get(), t_.families[Family::kUserKv], r.key, &id);
  if (s.IsNotFound() || (s.ok() && id != r.id)) return true;  // rewritten
  if (!s.ok()) return false;
  std::string ignored;
  for (rocksdb::ColumnFamilyHandle* family :
       {t_.families[Family::kRefcount], t_.families[Family::kObjectStore],
        t_.families[Family::kObjectMeta]}) {
    if (!LockedGet(txn.get(), family, r.id, &ignored).IsNotFound()) {
      return false;
    }
  }
  if (!txn->Delete(t_.families[Family::kUserKv], r.key).ok() ||
      !txn->Commit().ok()) {
    return false;
  }
  t_.counts->Add(-1, 0);
  return true;
}

bool Checker::FixDedup(const Repair& r) {
  const auto txn = Begin();
  if (txn == nullptr) return false;
  // The entry first, then the metadata: the writers' order (refcount.h).
  std::string mapped;
  const Status entry =
      LockedGet(txn.get(), t_.families[Family::kDedupIndex], r.key, &mapped);
  if (!entry.ok() && !entry.IsNotFound()) return false;
  ObjectMeta meta;
  Status s = LockedMeta(txn.get(), t_.families, r.id, &meta);
  std::string ignored;
  const bool named_holds =
      s.ok() && meta.content_hash == r.key &&
      LockedGet(txn.get(), t_.families[Family::kObjectStore], r.id, &ignored)
          .ok();
  if (!s.ok() && !s.IsNotFound() && !s.IsCorruption()) return false;
  std::string claimant = r.other;
  if (!claimant.empty()) {
    ObjectMeta claimant_meta;
    if (!LockedMeta(txn.get(), t_.families, claimant, &claimant_meta).ok() ||
        claimant_meta.content_hash != r.key) {
      claimant.clear();
    }
  }
  if (entry.IsNotFound()) {
    if (claimant.empty()) return true;
  } else if (mapped != r.id || named_holds) {
    return true;  // changed since the snapshot, or sound again
  }
  s = claimant.empty()
          ? txn->Delete(t_.families[Family::kDedupIndex], r.key)
          : txn->Put(t_.families[Family::kDedupIndex], r.key, claimant);
  return s.ok() && txn->Commit().ok();
}

bool Checker::AddDedup(const Repair& r) {
  const auto txn = Begin();
  if (txn == nullptr) return false;
  // The entry first, then the metadata: the writers' order (refcount.h).
  std::string mapped;
  const Status s =
      LockedGet(txn.get(), t_.families[Family::kDedupIndex], r.key, &mapped);
  if (!s.ok() && !s.IsNotFound()) return false;
  ObjectMeta meta;
  if (!LockedMeta(txn.get(), t_.families, r.id, &meta).ok() ||
      meta.content_hash != r.key) {
    return false;
  }
  if (s.ok()) return mapped == r.id;
  if (!s.IsNotFound()) return false;
  return txn->Put(t_.families[Family::kDedupIndex], r.key, r.id).ok() &&
         txn->Commit().ok();
}

bool Checker::AddLru(const Repair& r) {
  const auto txn = Begin();
  if (txn == nullptr) return false;
  ObjectMeta meta;
  if (!LockedMeta(txn.get(), t_.families, r.id, &meta).ok() || !meta.IsSet()) {
    return false;
  }
  const std::string lru_key = MakeLRUKey(meta.last_access_us, r.id);
  std::string ignored;
  const Status s =
      LockedGet(txn.get(), t_.families[Family::kLruIndex], lru_key, &ignored);
  if (s.ok()) return true;
  if (!s.IsNotFound()) return false;
  return txn->Put(t_.families[Family::kLruIndex], lru_key, rocksdb::Slice())
             .ok() &&
         txn->Commit().ok();
}

bool Checker::DropLru(const Repair& r) {
  const auto txn = Begin();
  if (txn == nullptr) return false;
  if (r.key.size() >= kLRUTimeBytes) {
    const std::string id = r.key.substr(kLRUTimeBytes);
    ObjectMeta meta;
    const Status s = LockedMeta(txn.get(), t_.families, id, &meta);
    if (s.ok() && meta.IsSet() && meta.last_access_us == LruKeyTime(r.key)) {
      return true;  // the entry of the object's access time after all
    }
    if (!s.ok() && !s.IsNotFound() && !s.IsCorruption()) return false;
  }
  std::string ignored;
  const Status s =
      LockedGet(txn.get(), t_.families[Family::kLruIndex], r.key, &ignored);
  if (s.IsNotFound()) return true;
  if (!s.ok()) return false;
  return txn->Delete(t_.families[Family::kLruIndex], r.key).ok() &&
         txn->Commit().ok();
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
