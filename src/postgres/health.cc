// Copyright 2026 The Vellamor Authors.

#include "postgres/health.h"

#include <string>

#include "clock_util.h"
#include "postgres/pg_messages.h"

namespace vellamor {
namespace internal {
namespace pg {
namespace {

// Lets the server aggregate the keys and objects, then turns the one row that comes back into
// health figures. Columns are read by position, so the select list and the indices 0 to 6 must
// change together. Count reads the counts and the sum, giving 0 for a null or negative value.
uint64_t Count(const Result& r, int column) {
  const int64_t n = r.Int64(0, column);
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}

}  // namespace

rocksdb::Status GetHealth(Connection* conn, const StoreSql& sql,
                          const Options& options, uint64_t now_us,
                          HealthStats* stats) {
  // $1: objects created before it have expired (null: none can have).
  const std::string statement =
      "SELECT (SELECT count(*) FROM " + sql.schema +
      ".keys), count(*), coalesce(sum(size), 0)::bigint, count(*) FILTER "
      "(WHERE created < $1), count(*) FILTER (WHERE refcount = 0), "
      "min(created), max(accessed) FROM " +
      sql.schema + ".objects";
  const uint64_t ttl_us = SecondsToMicros(options.default_ttl_seconds);
  // Guards the unsigned subtraction from wrapping and the cutoff from overflowing a bigint. With a
  // clock at 100 s and a TTL of 60 s, objects created before 40 s count as expired.
  const bool any_expired = options.default_ttl_seconds != 0 &&
                           now_us > ttl_us && now_us - ttl_us <= INT64_MAX;
  Result r;
  // A null $1 makes the comparison null, so the filter counts no row.
  const rocksdb::Status s = conn->Exec(
      statement.c_str(),
      {any_expired ? Param::Int64(static_cast<int64_t>(now_us - ttl_us))
                   : Param::NullInt64()},
      &r);
  if (!s.ok()) return s;
  // Aggregates without GROUP BY give one row even over empty tables.
  if (r.rows() != 1) return rocksdb::Status::Corruption(msg::kUnexpectedResult);

  HealthStats figures;
  figures.total_keys = Count(r, 0);
  figures.total_objects = Count(r, 1);
  figures.total_bytes = Count(r, 2);
  figures.expired_objects = Count(r, 3);
  figures.orphaned_objects = Count(r, 4);
  // min(created) is null when there are no objects.
  if (!r.IsNull(0, 5)) {
    figures.oldest_object_age_s =
        AgeMicros(now_us, static_cast<uint64_t>(r.Int64(0, 5))) /
        kMicrosPerSecond;
  }
  // A negative time would become a huge unsigned one in the cast.
  if (!r.IsNull(0, 6) && r.Int64(0, 6) > 0) {
    figures.newest_access_age_s =
        AgeMicros(now_us, static_cast<uint64_t>(r.Int64(0, 6))) /
        kMicrosPerSecond;
  }
  // Avoids dividing by zero; 6 keys over 4 objects give 1.5.
  if (figures.total_objects != 0) {
    figures.dedup_ratio = static_cast<double>(figures.total_keys) /
                          static_cast<double>(figures.total_objects);
  }
  *stats = figures;
  return rocksdb::Status::OK();
}

}  // namespace pg
}  // namespace internal
}  // namespace vellamor
