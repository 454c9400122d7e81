// Copyright 2026 The Vellamor Authors.
//
// The PostgreSQL backend's maintenance: Sweep, Prune and EvictLRU.
//
// Candidates are read in pages without locks; each removal is then a short
// transaction of its own, which locks in the data path's order (key rows
// first, then the object): the keys naming the object, then the object
// row, then it counts the keys naming the object afresh. When that count
// differs from the keys it locked, a writer made another key name the
// object in between, and the attempt starts over (taking the object's lock
// first and a key's after it would invert the order a put takes them in).
// Under the locks the object's condition is decided again from its current
// row; only then are its keys and the object removed, and the totals
// lowered on a counter stripe drawn for the transaction, in one round trip with
// the COMMIT. An object that no longer qualifies, or that is gone, is skipped.
//
// Times are the store's clock (`now_us`), never the server's.

#ifndef VELLAMOR_SRC_POSTGRES_MAINTENANCE_H_
#define VELLAMOR_SRC_POSTGRES_MAINTENANCE_H_

#include <cstdint>

#include "postgres/connection.h"
#include "postgres/schema.h"
#include "rocksdb/status.h"
#include "vellamor/options.h"

namespace vellamor {
namespace internal {
namespace pg {

// Removes orphaned objects (count 0) and, with a time to live
// (Options::default_ttl_seconds), expired ones, with their keys, then every
// key that names no object. `*deleted_count` gets the objects removed.
// Reports "vellamor.sweep.deleted_total" and
// "vellamor.sweep.keys_removed_total". Returns OK, or the failure of a
// candidate read or of a removal's connection (IOError; the objects removed
// until then stay removed and are counted).
rocksdb::Status Sweep(Connection* conn, const StoreSql& sql,
                      const Options& options, uint64_t now_us,
                      uint64_t* deleted_count);

// Removes objects created more than `max_age_seconds` ago or last accessed
// more than `max_idle_seconds` ago (0 ignores a limit), referenced or not,
// with their keys; both 0: nothing is read nor reported. Reports
// "vellamor.prune.deleted_total" and "vellamor.prune.keys_removed_total".
// Returns as Sweep.
rocksdb::Status Prune(Connection* conn, const StoreSql& sql,
                      const Options& options, uint64_t now_us,
                      uint64_t max_age_seconds, uint64_t max_idle_seconds,
                      uint64_t* deleted_count);

// Removes referenced objects, least recently accessed first (the objects_lru
// index), with their keys, until the counter stripes' byte total is at most
// `target_bytes`; a target at or above it returns at once, unreported.
// Reports "vellamor.evict.count" and "vellamor.evict.keys_removed_total".
// Returns as Sweep.
rocksdb::Status EvictLRU(Connection* conn, const StoreSql& sql,
                         const Options& options, uint64_t target_bytes,
                         uint64_t* evicted_count);

}  // namespace pg
}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_POSTGRES_MAINTENANCE_H_
