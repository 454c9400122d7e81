// Copyright 2026 The Vellamor Authors.
//
// The check's walks over one snapshot, its bookkeeping of problems, and the
// run of its repairs (check_repairs.h).

#include "postgres/check.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "messages.h"
#include "names.h"
#include "postgres/check_repairs.h"
#include "postgres/pg_messages.h"
#include "rocksdb/check/check_text.h"
#include "rocksdb/check/value_hasher.h"

namespace vellamor {
namespace internal {
namespace pg {
namespace {

namespace cmsg = internal::msg::check;
using Kind = CheckProblemKind;
using check::Concat;
using check::Hex;
using check::ShowKey;

// A recorded hash of any other length cannot be compared with a digest, so it is reported as bad
// metadata before the value is hashed.
constexpr size_t kHashBytes = 32;
// Records handled between two progress reports within a step.
constexpr uint64_t kProgressEvery = 4096;
// Objects read per statement: their values come along, to be hashed.
constexpr int64_t kObjectPage = 128;

// These names go into read-error messages only; the queries spell out their tables behind the
// schema name.
constexpr std::string_view kKeysTable = "keys";
constexpr std::string_view kObjectsTable = "objects";
constexpr std::string_view kCountersTable = "counters";

// An object id as the check shows it: its eight bytes, most significant
// first, in hexadecimal.
std::string IdHex(int64_t id) {
  // Taken as unsigned, a negative id shifts in zeros and shows its two's complement bits. Id 258
  // gives six zero bytes, then 1 and 2, shown as 0000000000000102.
  const auto bits = static_cast<uint64_t>(id);
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) {
    bytes[static_cast<size_t>(i)] = static_cast<char>(bits >> (56 - 8 * i));
  }
  return Hex(bytes);
}

// One run of the check. The walks record problems and plan repairs while the snapshot is open, and
// the repairs run after it has closed. Run clears the report but not the members below, so a
// Checker serves for one run.
class Checker {
 public:
  // The statements and both option sets are held by reference and the connection and report by
  // pointer, so all of them must outlive the Checker.
  Checker(Connection* conn, const StoreSql& sql, const Options& options,
          const CheckOptions& check_options, CheckReport* report)
      : conn_(conn),
        sql_(sql),
        options_(options),
        check_options_(check_options),
        report_(report),
        hasher_(options) {}

  // Returns OK even when problems or a read error were found: those are in the report. Aborted
  // means that the callback stopped the check or that a digest failed, and the report then covers
  // only what was reached.
  rocksdb::Status Run() {
    *report_ = CheckReport();
    bool walked = false;
    {
      Transaction snapshot(conn_);
      snapshot.Begin();
      // PostgreSQL accepts a change of isolation level only before the transaction's first query.
      // Repeatable read then gives all the walks one snapshot, without which a commit between two
      // of them would look like a mismatch.
      const rocksdb::Status s = conn_->ExecText(
          "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY");
      // The order matters: WalkObjects takes its progress total from WalkKeys, and CheckTotals
      // compares the counters with sums that both have gathered. The first false ends the chain.
      walked = s.ok() ? WalkKeys() && WalkObjects() && WalkDanglingKeys() &&
                            CheckTotals()
                      : ReadFailed(kKeysTable, s);
    }  // the snapshot's transaction rolls back: it wrote nothing
    if (stopped_) return rocksdb::Status::Aborted(internal::msg::kCheckStopped);
    if (digest_failed_)
      return rocksdb::Status::Aborted(internal::msg::kDigestFailed);
    // After a read error the walks are incomplete, so no repair is attempted on their findings.
    if (!walked || read_failed_ || !check_options_.repair) {
      return rocksdb::Status::OK();
    }
    // Set before the plan is looked at, so it is true even when there was nothing to repair.
    report_->repair_ran = true;
    if (!RunRepairs())
      return rocksdb::Status::Aborted(internal::msg::kCheckStopped);
    return rocksdb::Status::OK();
  }

 private:
  // Kept for every problem, including those past the example limit, because a repair refers to its
  // problem by index. The example is the position in the report's list, if the problem got one.
  struct ProblemState {
    Kind kind;
    std::optional<size_t> example;
  };

  // False means the callback asked to stop; stopped_ then stays set, which is how Run tells a stop
  // from a read error.
  bool Progress(std::string_view phase, uint64_t done, uint64_t total) {
    if (!check_options_.progress) return true;
    CheckProgress progress;
    progress.phase = phase;
    progress.done = done;
    // The total may be an estimate, so it is raised to done when it falls short: 5 done of 3 is
    // reported as 5 of 5.
    progress.total = std::max(total, done);
    if (!check_options_.progress(progress)) stopped_ = true;
    return !stopped_;
  }

  // Counts every problem but keeps the text of only the first max_examples of each kind. With a
  // limit of 2, three dangling keys give a count of 3 and two entries in the report. The index
  // returned is what a planned repair carries.
  size_t AddProblem(Kind kind, std::string detail) {
    const auto index = static_cast<size_t>(kind);
    ++report_->found[index];
    ProblemState state{kind, std::nullopt};
    if (examples_per_kind_[index] < check_options_.max_examples) {
      ++examples_per_kind_[index];
      // Read before the push, the list's size is the position the new entry will take.
      state.example = report_->problems.size();
      CheckProblem problem;
      problem.kind = kind;
      problem.detail = std::move(detail);
      report_->problems.push_back(std::move(problem));
    }
    problems_.push_back(state);
    return problems_.size() - 1;
  }

  // Only queues the repair: the snapshot's transaction is read only, so nothing can be changed
  // while the walks run.
  void Plan(PlannedRepair repair) { repairs_.push_back(std::move(repair)); }

  // Records a read error of `table` and returns false, which ends the walks.
  bool ReadFailed(std::string_view table, const rocksdb::Status& status) {
    read_failed_ = true;
    AddProblem(Kind::kReadError,
               Concat({cmsg::kTheFamily, table, cmsg::kTableCouldNotBeRead,
                       status.ToString()}));
    return false;
  }

  // Counts both tables in one statement and looks at no single key; keys without an object are
  // found later by WalkDanglingKeys.
  bool WalkKeys() {
    if (!Progress(check::kPhaseKeys, 0, 0)) return false;
    // The keys, and the objects for the next step's progress total.
    Result r;
    const std::string count = "SELECT count(*), (SELECT count(*) FROM " +
                              sql_.schema + ".objects) FROM " + sql_.schema +
                              ".keys";
    const rocksdb::Status s = conn_->Exec(count.c_str(), {}, &r);
    if (!s.ok()) return ReadFailed(kKeysTable, s);
    if (r.rows() != 1) {
      return ReadFailed(
          kKeysTable, rocksdb::Status::Corruption(pg::msg::kUnexpectedResult));
    }
    report_->keys_checked = static_cast<uint64_t>(r.Int64(0, 0));
    objects_expected_ = static_cast<uint64_t>(r.Int64(0, 1));
    return Progress(check::kPhaseKeys, report_->keys_checked,
                    report_->keys_checked);
  }

  bool WalkObjects() {
    const uint64_t estimate = objects_expected_;
    if (!Progress(check::kPhaseObjects, 0, estimate)) return false;
    // Pages by id instead of by offset, so each page starts right after the last id seen. The
    // inner count finds the keys that really name the object, to hold against its stored refcount.
    const std::string page_sql =
        "SELECT o.id, o.hash, o.value, o.size, o.refcount, (SELECT count(*) "
        "FROM " +
        sql_.schema + ".keys k WHERE k.object_id = o.id) FROM " + sql_.schema +
        ".objects o WHERE o.id > $1 ORDER BY o.id LIMIT $2";
    int64_t after = INT64_MIN;
    uint64_t done = 0;
    for (;;) {
      Result page;
      const rocksdb::Status s =
          conn_->Exec(page_sql.c_str(),
                      {Param::Int64(after), Param::Int64(kObjectPage)}, &page);
      if (!s.ok()) return ReadFailed(kObjectsTable, s);
      for (int i = 0; i < page.rows(); ++i) {
        after = page.Int64(i, 0);
        if (!CheckObject(page, i)) return false;
        // With pages of 128 objects, the report after 4096 falls at the end of the 32nd page.
        if (++done % kProgressEvery == 0 &&
            !Progress(check::kPhaseObjects, done, estimate)) {
          return false;
        }
      }
      // A short page is the last one. 300 objects come as 128, 128 and 44; exactly 256 need a
      // third, empty page to end the loop.
      if (page.rows() < kObjectPage) break;
    }
    report_->objects_checked = done;
    return Progress(check::kPhaseObjects, done, estimate);
  }

  // The rules of the object at `row` of `page`; false when the check must
  // stop (a failed digest).
  bool CheckObject(const Result& page, int row) {
    const int64_t id = page.Int64(row, 0);
    const std::string_view hash = page.Bytes(row, 1);
    const std::string_view value = page.Bytes(row, 2);
    const int64_t size = page.Int64(row, 3);
    const int64_t refcount = page.Int64(row, 4);
    const int64_t refs = page.Int64(row, 5);
    report_->bytes_checked += value.size();
    // Sums the recorded sizes, not the lengths of the values, because the sum is compared with the
    // running byte total. An object that records 5 bytes but holds 7 adds 5 here and 7 to
    // bytes_checked.
    expected_bytes_ += size;

    if (refcount != refs) {
      const size_t p =
          AddProblem(Kind::kCountMismatch,
                     Concat({cmsg::kObject, IdHex(id), cmsg::kHasCount,
                             std::to_string(refcount), cmsg::kBut,
                             std::to_string(refs), cmsg::kKeysNameIt}));
      Plan({PlannedRepair::kRecount, p, id, {}, {}});
    }
    // Without a usable hash the value cannot be judged, so the object's remaining checks, its size
    // included, are passed over in this run.
    if (hash.size() != kHashBytes) {
      const size_t p =
          AddProblem(Kind::kBadMetadata,
                     Concat({cmsg::kObject, IdHex(id), cmsg::kRecordsHashOf,
                             std::to_string(hash.size()), cmsg::kBytes}));
      Plan({PlannedRepair::kRewriteHash, p, id, {}, {}});
      return true;
    }
    const check::HashVerdict verdict = hasher_.Verify(value, hash);
    if (verdict.digest_failed) {
      digest_failed_ = true;
      return false;
    }
    // A value that hashes correctly under the other setting is intact; it is counted apart and is
    // not a problem.
    const bool sound = verdict.matches || verdict.matches_other_setting;
    if (verdict.matches_other_setting) ++report_->objects_other_mode;
    if (!sound) {
      // No repair is planned: the mismatch does not tell whether the value or the hash is the
      // wrong one.
      AddProblem(Kind::kHashMismatch,
                 Concat({cmsg::kObject, IdHex(id), cmsg::kValueDoesNotHash,
                         Hex(hash), cmsg::kUnderAnyMode}));
    }
    if (size != static_cast<int64_t>(value.size())) {
      const size_t p =
          AddProblem(Kind::kSizeMismatch,
                     Concat({cmsg::kObject, IdHex(id), cmsg::kRecordsSize,
                             std::to_string(size), cmsg::kButHolds,
                             std::to_string(value.size()), cmsg::kBytes}));
      // The size is rewritten from the value only when the hash confirms that value; otherwise its
      // length proves nothing.
      if (sound) Plan({PlannedRepair::kRewriteSize, p, id, {}, {}});
    }
    return true;
  }

  bool WalkDanglingKeys() {
    const std::string dangling =
        "SELECT key_head, key_tail_digest, key_tail, object_id FROM " +
        sql_.schema + ".keys k WHERE NOT EXISTS (SELECT 1 FROM " + sql_.schema +
        ".objects o WHERE o.id = k.object_id)";
    Result r;
    const rocksdb::Status s = conn_->Exec(dangling.c_str(), {}, &r);
    if (!s.ok()) return ReadFailed(kKeysTable, s);
    const auto total = static_cast<uint64_t>(r.rows());
    if (total == 0) return true;
    if (!Progress(check::kPhaseDanglingKeys, 0, total)) return false;
    for (int i = 0; i < r.rows(); ++i) {
      // The message shows the whole key, head and tail joined, while the repair finds the row by
      // head and tail digest.
      std::string key(r.Bytes(i, 0));
      key.append(r.Bytes(i, 2));
      const int64_t id = r.Int64(i, 3);
      const size_t p =
          AddProblem(Kind::kDanglingKey,
                     Concat({cmsg::kKey, ShowKey(key), cmsg::kNamesObject,
                             IdHex(id), cmsg::kWhichDoesNotExist}));
      Plan({PlannedRepair::kDropKey, p, id, std::string(r.Bytes(i, 0)),
            std::string(r.Bytes(i, 1))});
    }
    return Progress(check::kPhaseDanglingKeys, total, total);
  }

  // The counter stripes against the rows, both in the snapshot: a writer
  // updates its stripe in the transaction that changes the rows, so the
  // two always agree in a committed state.
  bool CheckTotals() {
    StoreTotals totals;
    const rocksdb::Status s = ReadTotals(conn_, sql_, &totals);
    if (!s.ok()) return ReadFailed(kCountersTable, s);
    report_->byte_total_checked = true;
    // The report's totals are unsigned, so a negative one is shown as 0. The comparison below uses
    // the signed values, so a running total of -5 is still found and named in the message.
    report_->byte_total_running =
        totals.bytes > 0 ? static_cast<uint64_t>(totals.bytes) : 0;
    report_->byte_total_expected =
        expected_bytes_ > 0 ? static_cast<uint64_t>(expected_bytes_) : 0;
    const auto keys = static_cast<int64_t>(report_->keys_checked);
    const auto objects = static_cast<int64_t>(report_->objects_checked);
    // All three totals are compared, and a difference in the key or object count is also filed
    // under kByteTotalMismatch, so one check can find up to three problems of that kind.
    const std::pair<bool, std::string> mismatches[] = {
        {totals.bytes != expected_bytes_,
         Concat({cmsg::kRunningTotalIs, std::to_string(totals.bytes),
                 cmsg::kButMetadataRecords, std::to_string(expected_bytes_),
                 cmsg::kBytes})},
        {totals.keys != keys,
         Concat({cmsg::kRunningKeyCountIs, std::to_string(totals.keys),
                 cmsg::kButTheStoreHolds, std::to_string(keys), cmsg::kKeys})},
        {totals.objects != objects,
         Concat({cmsg::kRunningObjectCountIs, std::to_string(totals.objects),
                 cmsg::kButTheStoreHolds, std::to_string(objects),
                 cmsg::kObjects})},
    };
    for (const auto& [differs, detail] : mismatches) {
      if (!differs) continue;
      const size_t p = AddProblem(Kind::kByteTotalMismatch, detail);
      // The id is 0 because the totals belong to no single object.
      Plan({PlannedRepair::kSetTotals, p, 0, {}, {}});
    }
    return true;
  }

  // A repair that failed leaves its problem in the report as found but not repaired. One that
  // succeeded is counted even if the problem has no example to mark.
  void FinishRepair(size_t problem, bool ok) {
    if (!ok) return;
    const ProblemState& state = problems_[problem];
    ++report_->repaired[static_cast<size_t>(state.kind)];
    if (state.example.has_value()) {
      report_->problems[*state.example].repaired = true;
    }
  }

  // False when the callback asked to stop.
  bool RunRepairs() {
    // Repairs run in the order in which PlannedRepair declares its kinds, and within a kind in the
    // order found. Reordering those enumerators changes the order of the repairs.
    std::stable_sort(repairs_.begin(), repairs_.end(),
                     [](const PlannedRepair& a, const PlannedRepair& b) {
                       return a.kind < b.kind;
                     });
    const uint64_t total = repairs_.size();
    if (total == 0) return true;
    if (!Progress(check::kPhaseRepair, 0, total)) return false;
    Repairs repairs(conn_, sql_, options_);
    uint64_t done = 0;
    for (const PlannedRepair& repair : repairs_) {
      // A failed repair does not end the loop; the ones after it still run.
      FinishRepair(repair.problem, repairs.Run(repair));
      // 600 repairs are reported at 256 and 512, then at 600 by the last call. A stop in between
      // leaves the repairs already done marked in the report.
      if (++done % 256 == 0 && !Progress(check::kPhaseRepair, done, total)) {
        return false;
      }
    }
    return Progress(check::kPhaseRepair, done, total);
  }

  Connection* conn_;
  const StoreSql& sql_;
  const Options& options_;
  const CheckOptions& check_options_;
  CheckReport* report_;
  const check::ValueHasher hasher_;

  bool stopped_ = false;
  bool digest_failed_ = false;
  bool read_failed_ = false;
  // Planned repairs hold indexes into this list, so it may only grow.
  std::vector<ProblemState> problems_;
  // One slot for each kind. The vector is built with parentheses because braces would make a list
  // of two elements, the count and 0.
  std::vector<uint64_t> examples_per_kind_ =
      std::vector<uint64_t>(kCheckProblemKindCount, 0);
  std::vector<PlannedRepair> repairs_;
  // Signed, like the stored totals it is compared with.
  int64_t expected_bytes_ = 0;
  uint64_t objects_expected_ = 0;
};

}  // namespace

// The connection must have no transaction open, since the check begins its own and, when asked to
// repair, uses the same connection again afterwards.
rocksdb::Status Check(Connection* conn, const StoreSql& sql,
                      const Options& options, const CheckOptions& check_options,
                      CheckReport* report) {
  Checker checker(conn, sql, options, check_options, report);
  return checker.Run();
}

}  // namespace pg
}  // namespace internal
}  // namespace vellamor
