// Copyright 2026 The Vellamor Authors.
//
// The PostgreSQL backend's read-only questions about the store as a whole:
// key listings in bytewise order, exact counts, and the totals of the
// counter stripes. Each answer is one statement, so it reads one snapshot.

#ifndef VELLAMOR_SRC_POSTGRES_SCANS_H_
#define VELLAMOR_SRC_POSTGRES_SCANS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "postgres/connection.h"
#include "postgres/schema.h"
#include "rocksdb/status.h"

namespace vellamor {
namespace internal {
namespace pg {

// Replaces `*out_keys` with the keys that begin with `prefix` and sort after
// `*after` (from the first such key when `after` is null), in bytewise
// order, at most `limit` of them (0 = no limit). Returns OK, or the
// statement's failure (then `*out_keys` is empty).
rocksdb::Status ScanKeys(Connection* conn, const StoreSql& sql,
                         std::string_view prefix, const std::string* after,
                         uint64_t limit, std::vector<std::string>* out_keys);

// The number of keys. Returns OK or the statement's failure.
rocksdb::Status CountKeys(Connection* conn, const StoreSql& sql,
                          uint64_t* out_count);

// The number of objects that keys name (a count above 0; orphans left by a
// store without garbage collection are not counted). Returns OK or the
// statement's failure.
rocksdb::Status CountUniqueValues(Connection* conn, const StoreSql& sql,
                                  uint64_t* out_count);

// The same from the counter stripes, one short statement whatever the
// store's size. The stripes count every stored object, orphans too, so
// with `orphans_possible` (a store written without garbage collection) the
// count is CountUniqueValues' instead. Returns OK or the statement's
// failure.
rocksdb::Status CountUniqueValuesFromTotals(Connection* conn,
                                            const StoreSql& sql,
                                            bool orphans_possible,
                                            uint64_t* out_count);

// The byte string that follows every string beginning with `prefix`: the
// prefix without its trailing 0xff bytes, last byte raised by one. False
// when there is none (an empty prefix, or one of 0xff bytes only).
bool PrefixEnd(std::string_view prefix, std::string* out);

}  // namespace pg
}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_POSTGRES_SCANS_H_
