// Copyright 2026 The Vellamor Authors.
//
// Listing by range: a key is its head and its tail (schema.h), and
// ordering by (key_head, key_tail) is the keys' bytewise order, for the
// bounds of a range too once they are split the same way. So the keys of a
// prefix P after a key A are those from S = max(P, A + "\0") (A + "\0" is
// the first string after A) up to, not including, the end of the prefix,
// and the index on key_head finds the start.

#include "postgres/scans.h"

#include <algorithm>

#include "messages.h"
#include "postgres/pg_messages.h"

namespace vellamor {
namespace internal {
namespace pg {
namespace {

// Parameters: $1 $2 the start's head and tail, $3 $4 the end's head and
// tail (null: no end), $5 the limit (null: none).
std::string ScanStatement(const StoreSql& sql) {
  return "SELECT key_head, key_tail FROM " + sql.schema +
         ".keys WHERE key_head >= $1 AND (key_head > $1 OR key_tail >= $2) "
         "AND ($3::bytea IS NULL OR key_head < $3 OR (key_head = $3 AND "
         "key_tail < $4)) ORDER BY key_head, key_tail LIMIT $5";
}

rocksdb::Status CountOf(Connection* conn, const std::string& statement,
                        int64_t* out) {
  Result r;
  const rocksdb::Status s = conn->Exec(statement.c_str(), {}, &r);
  if (!s.ok()) return s;
  if (r.rows() != 1) return rocksdb::Status::Corruption(msg::kUnexpectedResult);
  *out = r.Int64(0, 0);
  return rocksdb::Status::OK();
}

uint64_t NotBelowZero(int64_t n) {
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}

}  // namespace

bool PrefixEnd(std::string_view prefix, std::string* out) {
  std::string end(prefix);
  while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xff) {
    end.pop_back();
  }
  if (end.empty()) return false;
  end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  *out = std::move(end);
  return true;
}

rocksdb::Status ScanKeys(Connection* conn, const StoreSql& sql,
                         std::string_view prefix, const std::string* after,
                         uint64_t limit, std::vector<std::string>* out_keys) {
  out_keys->clear();
  std::string start(prefix);
  if (after != nullptr && std::string_view(*after) >= prefix) {
    start = *after;
    start.push_back('\0');
  }
  std::string end;
  const bool has_end = PrefixEnd(prefix, &end);
  if (has_end && start >= end) return rocksdb::Status::OK();
  KeyParts from, to;
  if (!SplitKey(start, &from) || !SplitKey(end, &to)) {
    return rocksdb::Status::IOError(internal::msg::kDigestFailed);
  }
  const std::string statement = ScanStatement(sql);
  // A limit past what a bigint holds is no limit.
  const bool limited = limit != 0 && limit <= INT64_MAX;
  Result r;
  const rocksdb::Status s =
      conn->Exec(statement.c_str(),
                 {Param::Bytes(from.head), Param::Bytes(from.tail),
                  has_end ? Param::Bytes(to.head) : Param::Null(),
                  has_end ? Param::Bytes(to.tail) : Param::Null(),
                  limited ? Param::Int64(static_cast<int64_t>(limit))
                          : Param::NullInt64()},
                 &r);
  if (!s.ok()) return s;
  out_keys->reserve(static_cast<size_t>(r.rows()));
  for (int i = 0; i < r.rows(); ++i) {
    std::string key(r.Bytes(i, 0));
    key.append(r.Bytes(i, 1));
    out_keys->push_back(std::move(key));
  }
  return rocksdb::Status::OK();
}

rocksdb::Status CountKeys(Connection* conn, const StoreSql& sql,
                          uint64_t* out_count) {
  int64_t n = 0;
  const rocksdb::Status s =
      CountOf(conn, "SELECT count(*) FROM " + sql.schema + ".keys", &n);
  if (s.ok()) *out_count = NotBelowZero(n);
  return s;
}

rocksdb::Status CountUniqueValues(Connection* conn, const StoreSql& sql,
                                  uint64_t* out_count) {
  int64_t n = 0;
  const rocksdb::Status s = CountOf(
      conn,
      "SELECT count(*) FROM " + sql.schema + ".objects WHERE refcount <> 0",
      &n);
  if (s.ok()) *out_count = NotBelowZero(n);
  return s;
}

rocksdb::Status CountUniqueValuesFromTotals(Connection* conn,
                                            const StoreSql& sql,
                                            bool orphans_possible,
                                            uint64_t* out_count) {
  if (orphans_possible) return CountUniqueValues(conn, sql, out_count);
  StoreTotals totals;
  const rocksdb::Status s = ReadTotals(conn, sql, &totals);
  if (s.ok()) *out_count = NotBelowZero(totals.objects);
  return s;
}

}  // namespace pg
}  // namespace internal
}  // namespace vellamor
