// Copyright 2026 The Vellamor Authors.

#include <map>
#include <string>
#include <vector>

#include "clock_util.h"
#include "messages.h"
#include "postgres/statements.h"

namespace vellamor {
namespace internal {
namespace pg {
namespace {

constexpr char kSnapshotBegin[] =
    "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY";

}  // namespace

rocksdb::Status GetMany(Connection* conn, const StoreSql& sql,
                        const Options& options,
                        const std::vector<std::string_view>& keys,
                        uint64_t now_us, std::vector<std::string>* values,
                        std::vector<rocksdb::Status>* statuses,
                        int64_t* expired) {
  *expired = 0;
  std::vector<KeyParts> parts(keys.size());
  std::vector<Statement> reads;
  reads.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!SplitKey(keys[i], &parts[i])) {
      return rocksdb::Status::IOError(internal::msg::kDigestFailed);
    }
    reads.push_back(
        {sql.read_value.c_str(),
         {Param::Bytes(parts[i].head), Param::Bytes(parts[i].tail_digest)}});
  }
  std::vector<Result> results;
  {
    // Ended (rolled back: it wrote nothing) when it goes out of scope.
    Transaction snapshot(conn);
    snapshot.Begin(kSnapshotBegin);
    rocksdb::Status s = conn->ExecAll(reads, &results);
    if (!s.ok()) return s;
  }

  values->assign(keys.size(), std::string());
  statuses->assign(keys.size(), rocksdb::Status::OK());
  // Object id -> the access time read, for the objects to touch. The
  // updates run as one implicit transaction, each keeping its row locked to
  // the end of it: they go in id order, the order writers lock objects in,
  // so that they never wait on a writer that waits on them.
  std::map<int64_t, int64_t> touches;
  for (size_t i = 0; i < keys.size(); ++i) {
    const Result& r = results[i];
    if (r.rows() != 1) {
      (*statuses)[i] = rocksdb::Status::NotFound();
      continue;
    }
    const auto created = static_cast<uint64_t>(r.Int64(0, 2));
    if (IsExpired(now_us, created, options.default_ttl_seconds)) {
      (*statuses)[i] = rocksdb::Status::NotFound(internal::msg::kObjectExpired);
      ++*expired;
      continue;
    }
    (*values)[i].assign(r.Bytes(0, 1));
    const int64_t accessed = r.Int64(0, 3);
    if (options.track_access_time &&
        AgeMicros(now_us, static_cast<uint64_t>(accessed)) >=
            SecondsToMicros(options.lru_update_interval_seconds)) {
      touches.emplace(r.Int64(0, 0), accessed);
    }
  }
  if (!touches.empty()) {
    // Advisory, as Get's: a failed update leaves the older time.
    std::vector<Statement> updates;
    for (const auto& [id, accessed] : touches) {
      updates.push_back(
          {sql.touch_object.c_str(),
           {Param::Int64(id), Param::Int64(static_cast<int64_t>(now_us)),
            Param::Int64(accessed)}});
    }
    conn->ExecAll(updates).PermitUncheckedError();
  }
  return rocksdb::Status::OK();
}

rocksdb::Status GetObjectId(Connection* conn, const StoreSql& sql,
                            std::string_view key, std::string* id) {
  KeyParts parts;
  if (!SplitKey(key, &parts)) {
    return rocksdb::Status::IOError(internal::msg::kDigestFailed);
  }
  Result r;
  rocksdb::Status s = conn->Exec(
      sql.read_object_id.c_str(),
      {Param::Bytes(parts.head), Param::Bytes(parts.tail_digest)}, &r);
  if (!s.ok()) return s;
  if (r.rows() != 1) return rocksdb::Status::NotFound();
  const auto bits = static_cast<uint64_t>(r.Int64(0, 0));
  id->resize(8);
  for (int i = 0; i < 8; ++i) {
    (*id)[i] = static_cast<char>(bits >> (56 - 8 * i));
  }
  return rocksdb::Status::OK();
}

}  // namespace pg
}  // namespace internal
}  // namespace vellamor
