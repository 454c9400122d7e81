// Copyright 2026 The Vellamor Authors.

#include "postgres/maintenance.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clock_util.h"
#include "names.h"
#include "postgres/locked_object.h"
#include "postgres/pg_messages.h"
#include "postgres/statements.h"
#include "reporting.h"

namespace vellamor {
namespace internal {
namespace pg {
namespace {

// Candidates read per statement.
constexpr int64_t kCandidatePage = 512;

// What makes an object removable; any one of the set parts does.
struct Condition {
  bool orphan = false;                     // its count is 0
  bool referenced = false;                 // its count is above 0
  std::optional<int64_t> created_before;   // created earlier than this
  std::optional<int64_t> accessed_before;  // last accessed earlier than this

  bool Holds(int64_t refcount, int64_t created, int64_t accessed) const {
    return (orphan && refcount == 0) || (referenced && refcount != 0) ||
           (created_before.has_value() && created < *created_before) ||
           (accessed_before.has_value() && accessed < *accessed_before);
  }
};

// The time before which a stored time is older than `limit_us` at `now_us`
// (AgeMicros > limit): none when no stored time can be that old.
std::optional<int64_t> Cutoff(uint64_t now_us, uint64_t limit_us) {
  if (now_us <= limit_us || now_us - limit_us > INT64_MAX) return std::nullopt;
  return static_cast<int64_t>(now_us - limit_us);
}

Param OptionalInt(const std::optional<int64_t>& value) {
  return value.has_value() ? Param::Int64(*value) : Param::NullInt64();
}

// The statements of the removals, for one store.
struct RemovalSql {
  explicit RemovalSql(const StoreSql& sql) {
    const std::string& s = sql.schema;
    // $1 the id to go on after, $2 the orphan flag (1 or 0), $3 $4 the
    // created and accessed cutoffs (null: none), $5 the page size.
    candidates = "SELECT id FROM " + s +
                 ".objects WHERE id > $1 AND (($2 = 1 AND refcount = 0) OR "
                 "created < $3 OR accessed < $4) ORDER BY id LIMIT $5";
    lru_candidates = "SELECT id, accessed FROM " + s +
                     ".objects WHERE (accessed, id) > ($1, $2) AND refcount "
                     "<> 0 ORDER BY accessed, id LIMIT $3";
    dangling_keys = "SELECT key_head, key_tail_digest FROM " + s +
                    ".keys k WHERE NOT EXISTS (SELECT 1 FROM " + s +
                    ".objects o WHERE o.id = k.object_id)";
    object_exists = "SELECT count(*) FROM " + s + ".objects WHERE id = $1";
  }

  std::string candidates, lru_candidates, dangling_keys, object_exists;
};

// What one removal attempt came to.
enum class Removal { kRemoved, kSkipped };

// The removals of one maintenance operation, and its figures.
class Remover {
 public:
  Remover(Connection* conn, const StoreSql& sql, const Options& options)
      : conn_(conn),
        sql_(sql),
        options_(options),
        removal_sql_(sql),
        lock_sql_(sql) {}

  const RemovalSql& statements() const { return removal_sql_; }
  uint64_t objects_removed() const { return objects_; }
  uint64_t keys_removed() const { return keys_; }
  // Bytes of the objects removed so far.
  int64_t bytes_removed() const { return bytes_; }

  // Removes `id` with its keys when `condition` holds under the removal's
  // locks. Returns OK (removed or skipped), or the connection's failure.
  rocksdb::Status RemoveObject(int64_t id, const Condition& condition) {
    return Retried([&] { return AttemptObject(id, condition); });
  }

  // Removes the key (`head`, `digest`) when, under its lock, it still names
  // no object.
  rocksdb::Status RemoveDanglingKey(std::string_view head,
                                    std::string_view digest) {
    return Retried([&] { return AttemptDanglingKey(head, digest); });
  }

  // Sends the operation's two counters.
  void Report(std::string_view objects_metric, std::string_view keys_metric) {
    const Metrics metrics(options_.metrics_sink.get());
    metrics.Counter(objects_metric, static_cast<int64_t>(objects_));
    metrics.Counter(keys_metric, static_cast<int64_t>(keys_));
  }

 private:
  // A removal whose every attempt was refused is left for a later run.
  template <typename Attempt>
  rocksdb::Status Retried(Attempt&& attempt) {
    const rocksdb::Status s = RunAttempts(options_, attempt);
    return IsRetryable(s) ? rocksdb::Status::OK() : s;
  }

  rocksdb::Status AttemptObject(int64_t id, const Condition& condition) {
    Transaction txn(conn_);
    txn.Begin();
    LockedObject object;
    const rocksdb::Status s = LockObjectWithKeys(conn_, lock_sql_, id, &object);
    if (!s.ok() || !object.exists) return s;
    if (!condition.Holds(object.refcount, object.created, object.accessed)) {
      return rocksdb::Status::OK();
    }
    std::vector<Statement> tail = {
        {lock_sql_.delete_keys.c_str(), {Param::Int64(id)}},
        {sql_.delete_object.c_str(), {Param::Int64(id)}}};
    AddCounts(sql_, {-object.keys, -1, -object.size}, &tail);
    const CommitResult commit = txn.Commit(object.xid, tail);
    if (!commit.status.ok()) return commit.status;
    ++objects_;
    keys_ += static_cast<uint64_t>(object.keys);
    bytes_ += object.size;
    return rocksdb::Status::OK();
  }

  rocksdb::Status AttemptDanglingKey(std::string_view head,
                                     std::string_view digest) {
    Transaction txn(conn_);
    txn.Begin();
    Result r;
    rocksdb::Status s = conn_->Exec(
        sql_.lock_key.c_str(), {Param::Bytes(head), Param::Bytes(digest)}, &r);
    if (!s.ok()) return s;
    if (r.rows() != 1) return rocksdb::Status::OK();  // gone meanwhile
    const uint64_t xid = static_cast<uint64_t>(r.Int64(0, 1));
    if (!r.IsNull(0, 0)) {
      Result exists;
      s = conn_->Exec(removal_sql_.object_exists.c_str(),
                      {Param::Int64(r.Int64(0, 0))}, &exists);
      if (!s.ok()) return s;
      if (exists.rows() != 1 || exists.Int64(0, 0) != 0) {
        return rocksdb::Status::OK();  // names an object again
      }
    }
    std::vector<Statement> tail = {
        {sql_.delete_key.c_str(), {Param::Bytes(head), Param::Bytes(digest)}}};
    AddCounts(sql_, {-1, 0, 0}, &tail);
    const CommitResult commit = txn.Commit(xid, tail);
    if (!commit.status.ok()) return commit.status;
    ++keys_;
    return rocksdb::Status::OK();
  }

  Connection* conn_;
  const StoreSql& sql_;
  const Options& options_;
  const RemovalSql removal_sql_;
  const LockSql lock_sql_;
  uint64_t objects_ = 0;
  uint64_t keys_ = 0;
  int64_t bytes_ = 0;
};

// Removes every object that `condition` chooses, reading candidates in
// pages of ids. The SQL filter is the condition itself; each candidate is
// decided again under its locks.
rocksdb::Status RemoveWhere(Remover* remover, const Condition& condition,
                            Connection* conn) {
  const RemovalSql& statements = remover->statements();
  int64_t after = INT64_MIN;
  for (;;) {
    Result page;
    const rocksdb::Status s = conn->Exec(
        statements.candidates.c_str(),
        {Param::Int64(after), Param::Int64(condition.orphan ? 1 : 0),
         OptionalInt(condition.created_before),
         OptionalInt(condition.accessed_before), Param::Int64(kCandidatePage)},
        &page);
    if (!s.ok()) return s;
    for (int i = 0; i < page.rows(); ++i) {
      after = page.Int64(i, 0);
      const rocksdb::Status removed = remover->RemoveObject(after, condition);
      if (!removed.ok()) return removed;
    }
    if (page.rows() < kCandidatePage) return rocksdb::Status::OK();
  }
}

// Removes the keys that name no object (damage, or a store whose object
// went without its keys).
rocksdb::Status RemoveDanglingKeys(Remover* remover, Connection* conn) {
  Result keys;
  const rocksdb::Status s =
      conn->Exec(remover->statements().dangling_keys.c_str(), {}, &keys);
  if (!s.ok()) return s;
  for (int i = 0; i < keys.rows(); ++i) {
    const rocksdb::Status removed =
        remover->RemoveDanglingKey(keys.Bytes(i, 0), keys.Bytes(i, 1));
    if (!removed.ok()) return removed;
  }
  return rocksdb::Status::OK();
}

}  // namespace

rocksdb::Status Sweep(Connection* conn, const StoreSql& sql,
                      const Options& options, uint64_t now_us,
                      uint64_t* deleted_count) {
  *deleted_count = 0;
  Condition condition;
  condition.orphan = true;
  if (options.default_ttl_seconds != 0) {
    condition.created_before =
        Cutoff(now_us, SecondsToMicros(options.default_ttl_seconds));
  }
  Remover remover(conn, sql, options);
  rocksdb::Status s = RemoveWhere(&remover, condition, conn);
  if (s.ok()) s = RemoveDanglingKeys(&remover, conn);
  *deleted_count = remover.objects_removed();
  remover.Report(metric::kSweepDeletedTotal, metric::kSweepKeysRemovedTotal);
  return s;
}

rocksdb::Status Prune(Connection* conn, const StoreSql& sql,
                      const Options& options, uint64_t now_us,
                      uint64_t max_age_seconds, uint64_t max_idle_seconds,
                      uint64_t* deleted_count) {
  *deleted_count = 0;
  if (max_age_seconds == 0 && max_idle_seconds == 0) {
    return rocksdb::Status::OK();
  }
  Condition condition;
  if (max_age_seconds != 0) {
    condition.created_before = Cutoff(now_us, SecondsToMicros(max_age_seconds));
  }
  if (max_idle_seconds != 0) {
    condition.accessed_before =
        Cutoff(now_us, SecondsToMicros(max_idle_seconds));
  }
  Remover remover(conn, sql, options);
  rocksdb::Status s;
  if (condition.created_before.has_value() ||
      condition.accessed_before.has_value()) {
    s = RemoveWhere(&remover, condition, conn);
  }
  *deleted_count = remover.objects_removed();
  remover.Report(metric::kPruneDeletedTotal, metric::kPruneKeysRemovedTotal);
  return s;
}

rocksdb::Status EvictLRU(Connection* conn, const StoreSql& sql,
                         const Options& options, uint64_t target_bytes,
                         uint64_t* evicted_count) {
  *evicted_count = 0;
  StoreTotals totals;
  rocksdb::Status s = ReadTotals(conn, sql, &totals);
  if (!s.ok()) return s;
  auto above_target = [&](int64_t total) {
    return total > 0 && static_cast<uint64_t>(total) > target_bytes;
  };
  if (!above_target(totals.bytes)) return rocksdb::Status::OK();

  Condition condition;
  condition.referenced = true;  // orphans are Sweep's
  Remover remover(conn, sql, options);
  int64_t after_accessed = INT64_MIN, after_id = INT64_MIN;
  bool done = false;
  while (!done && s.ok()) {
    Result page;
    s = conn->Exec(remover.statements().lru_candidates.c_str(),
                   {Param::Int64(after_accessed), Param::Int64(after_id),
                    Param::Int64(kCandidatePage)},
                   &page);
    if (!s.ok()) break;
    // The total as of this page, lowered by what this page removes: other
    // writers' changes show at the next page.
    const int64_t removed_before = remover.bytes_removed();
    for (int i = 0; i < page.rows() && s.ok(); ++i) {
      if (!above_target(totals.bytes -
                        (remover.bytes_removed() - removed_before))) {
        done = true;
        break;
      }
      after_id = page.Int64(i, 0);
      after_accessed = page.Int64(i, 1);
      s = remover.RemoveObject(after_id, condition);
    }
    if (page.rows() < kCandidatePage) break;
    if (!done && s.ok()) {
      s = ReadTotals(conn, sql, &totals);
      done = s.ok() && !above_target(totals.bytes);
    }
  }
  *evicted_count = remover.objects_removed();
  remover.Report(metric::kEvictCount, metric::kEvictKeysRemovedTotal);
  return s;
}

}  // namespace pg
}  // namespace internal
}  // namespace vellamor
