// Copyright 2026 The Vellamor Authors.

#include "clock_util.h"
#include "messages.h"
#include "postgres/statements.h"

namespace vellamor {
namespace internal {
namespace pg {

rocksdb::Status Get(Connection* conn, const StoreSql& sql,
                    const Options& options, std::string_view key,
                    uint64_t now_us, std::string* value, ReadOutcome* out) {
  *out = ReadOutcome();
  KeyParts parts;
  if (!SplitKey(key, &parts)) {
    return rocksdb::Status::IOError(internal::msg::kDigestFailed);
  }
  // One statement, outside any transaction: it takes no lock.
  Result r;
  rocksdb::Status s = conn->Exec(
      sql.read_value.c_str(),
      {Param::Bytes(parts.head), Param::Bytes(parts.tail_digest)}, &r);
  if (!s.ok()) return s;
  if (r.rows() != 1) return rocksdb::Status::NotFound();
  const int64_t id = r.Int64(0, 0);
  const auto created = static_cast<uint64_t>(r.Int64(0, 2));
  const int64_t accessed = r.Int64(0, 3);
  if (IsExpired(now_us, created, options.default_ttl_seconds)) {
    out->expired = true;
    return rocksdb::Status::NotFound(internal::msg::kObjectExpired);
  }
  value->assign(r.Bytes(0, 1));
  if (options.track_access_time &&
      AgeMicros(now_us, static_cast<uint64_t>(accessed)) >=
          SecondsToMicros(options.lru_update_interval_seconds)) {
    // Advisory: a failed or lost update leaves the older time, which only
    // makes the object look idler to eviction; the read stands.
    Result touched;
    const rocksdb::Status update = conn->Exec(
        sql.touch_object.c_str(),
        {Param::Int64(id), Param::Int64(static_cast<int64_t>(now_us)),
         Param::Int64(accessed)},
        &touched);
    out->touched = update.ok() && touched.affected() == 1;
  }
  return rocksdb::Status::OK();
}

}  // namespace pg
}  // namespace internal
}  // namespace vellamor
