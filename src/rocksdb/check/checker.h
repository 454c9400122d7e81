// Copyright 2026 The Vellamor Authors.
//
// Checker: one run of the integrity check of the rules that tie the six
// column families together, and of its repairs.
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
// Repairs come after the walk: the walks plan them (repair.h) and a Repairer
// (repairer.h) runs them, each in a transaction of its own that looks at the
// problem again under the locks of the records it changes.
//
// Whether a value is sound is ValueHasher's question (value_hasher.h). The
// dedup index tells a damaged value from a damaged recorded hash when it maps
// the value's actual hash to the object.
//
// The walks are in checker.cc, the rules of one object in object_rules.cc,
// the index walks and the byte total in index_rules.cc.

#ifndef VELLAMOR_SRC_CHECK_CHECKER_H_
#define VELLAMOR_SRC_CHECK_CHECKER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "check/check_target.h"
#include "check/quiet_mark.h"
#include "check/repair.h"
#include "check/value_hasher.h"
#include "families.h"
#include "internal/object_meta.h"
#include "rocksdb/utilities/transaction_db.h"
#include "snapshot_reader.h"
#include "vellamor/check_options.h"
#include "vellamor/check_report.h"

namespace vellamor {
namespace internal {

struct ProblemState {
  CheckProblemKind kind;
  std::optional<size_t> example;  // index into the report's examples
  int pending = 0;                // planned repairs not yet done
  bool failed = false;            // a planned repair did not succeed
};

class Checker {
 public:
  // Records handled between two progress reports within a step.
  static constexpr uint64_t kProgressEvery = 4096;
  // Objects recounted together, by one scan of the keys under their count
  // locks.
  static constexpr size_t kRecountBatch = 1024;
  // How long a difference in the byte total must last to count.
  static constexpr std::chrono::milliseconds kByteTotalRecheckPause{20};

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

  size_t AddProblem(CheckProblemKind kind, std::string detail);
  // Plans a repair of the problem `problem` (an index AddProblem gave).
  void Plan(size_t problem, check::RepairPayload payload);
  // Records a read error of `family` (then `more`, if any, in the detail)
  // and returns false, which ends the walks.
  bool ReadFailed(Family family, const Status& status,
                  std::string_view more = {});

  // The walks; each returns false when the check must stop (a read failure,
  // a failed digest or a stop from the callback).
  bool WalkKeys();
  bool WalkObjects();
  // The rules of one object, given its records (each missing or not) and
  // the number of keys that name it; false when the check must stop.
  bool CheckObject(const std::string& id,
                   const std::optional<rocksdb::Slice>& value,
                   const std::optional<rocksdb::Slice>& count,
                   const std::optional<rocksdb::Slice>& meta, uint64_t refs);
  // The rules CheckObject applies, in order (object_rules.cc). Each records
  // what it finds and plans its repair; a bool result of a rule that reads
  // is false when the check must stop.
  // An object has all three records; false when it has no value, which ends
  // its rules (only remnants are left).
  bool CheckComplete(const std::string& id,
                     const std::optional<rocksdb::Slice>& value,
                     const std::optional<rocksdb::Slice>& count,
                     const std::optional<rocksdb::Slice>& meta);
  // Its count is 8 bytes and the number of keys that name it.
  void CheckCount(const std::string& id, const rocksdb::Slice& count,
                  uint64_t refs);
  // Its metadata is framed (`meta` is what it parses to); false when not,
  // which ends its rules.
  bool CheckFramedMeta(const std::string& id, const rocksdb::Slice& meta_bytes,
                       const ObjectMeta& meta);
  // Its value bears out the recorded hash; `*sound` tells whether it does.
  bool CheckHash(const std::string& id, const rocksdb::Slice& value,
                 const ObjectMeta& meta, bool* sound);
  // The recorded size is the value's.
  void CheckSize(const std::string& id, const rocksdb::Slice& value,
                 const ObjectMeta& meta, bool sound);
  // The dedup index maps a sound object's hash to it.
  bool CheckDedupEntry(const std::string& id, const ObjectMeta& meta,
                       bool sound);
  // The LRU index lists it at its access time.
  bool CheckLruEntry(const std::string& id, const ObjectMeta& meta);
  bool ResolveDedupConflicts();
  // Counts the entries of `family`, reporting progress as `phase`.
  bool CountEntries(Family family, std::string_view phase, uint64_t* count);
  bool WalkDedup();
  bool WalkLru();
  bool WalkDanglingKeys();
  // The store's running figures now (see quiet_mark.h).
  check::QuietMark Mark() const {
    return check::MarkNow(t_.db, *t_.total_store_bytes);
  }
  bool CheckByteTotal(const check::QuietMark& before);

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
  const check::ValueHasher hasher_;

  std::unique_ptr<SnapshotReader> reader_;
  bool stopped_ = false;  // the callback asked to stop
  bool digest_failed_ = false;
  bool read_failed_ = false;

  std::vector<ProblemState> problems_;
  std::vector<uint64_t> examples_per_kind_ =
      std::vector<uint64_t>(kCheckProblemKindCount, 0);
  std::vector<check::Repair> repairs_;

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

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_CHECK_CHECKER_H_
