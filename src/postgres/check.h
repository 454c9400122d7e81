// Copyright 2026 The Vellamor Authors.
//
// The PostgreSQL backend's integrity check, and its repairs.
//
// The check reads one snapshot (a read-only REPEATABLE READ transaction):
// the keys, then the objects in pages of ids, each with the number of keys
// naming it (its value hashed here, under the store's normalization
// settings), then the keys that name no object (an anti-join), then the
// counter stripes against the totals the rows make. The rules of the
// embedded store's check that the tables make impossible (an object lacking
// a part, a count that is not a number, the dedup and LRU indexes, which
// are PostgreSQL's own indexes) have nothing to find here; the problem kinds
// and texts of the rest are the same:
//   dangling_key       a key names an object that does not exist; repair
//                      removes the key.
//   count_mismatch     refcount differs from the keys naming the object;
//                      repair recounts.
//   bad_metadata       the recorded content hash is not 32 bytes; repair
//                      rewrites it from the value, unless another object
//                      holds that hash.
//   hash_mismatch      the value does not hash to its recorded hash under
//                      any normalization setting. Not repairable: the hash
//                      column is both the record and the dedup index, so
//                      nothing tells a damaged value from a damaged hash.
//   size_mismatch      the recorded size differs from the value's length;
//                      repair rewrites it when the value is sound.
//   byte_total_mismatch  a running total of the counter stripes (bytes,
//                      keys or objects) differs from what the rows hold;
//                      repair sets the totals.
// Each repair is a transaction of its own that locks what it changes (in
// the data path's order) and looks at the problem again first. The totals
// are repaired last, counted afresh under the locks of every stripe.

#ifndef VELLAMOR_SRC_POSTGRES_CHECK_H_
#define VELLAMOR_SRC_POSTGRES_CHECK_H_

#include "postgres/connection.h"
#include "postgres/schema.h"
#include "rocksdb/status.h"
#include "vellamor/check_options.h"
#include "vellamor/check_report.h"
#include "vellamor/options.h"

namespace vellamor {
namespace internal {
namespace pg {

// Checks the store, and repairs with `check_options.repair`; `*report` is
// replaced. Options read: the normalization settings, max_retries and the
// backoff (for the repairs). Returns: OK when the check ran to its end,
// whatever it found (a table that cannot be read is a read_error problem,
// and nothing is repaired then); Aborted "Check stopped by the progress
// callback"; Aborted with the digest failure.
rocksdb::Status Check(Connection* conn, const StoreSql& sql,
                      const Options& options, const CheckOptions& check_options,
                      CheckReport* report);

}  // namespace pg
}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_POSTGRES_CHECK_H_
