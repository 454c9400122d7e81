// Copyright 2026 The Vellamor Authors.
//
// The PostgreSQL backend's GetHealth: the figures of HealthStats, every one
// of them, from one statement (one snapshot) over the keys and objects.

#ifndef VELLAMOR_SRC_POSTGRES_HEALTH_H_
#define VELLAMOR_SRC_POSTGRES_HEALTH_H_

#include <cstdint>

#include "postgres/connection.h"
#include "postgres/schema.h"
#include "rocksdb/status.h"
#include "vellamor/health_stats.h"
#include "vellamor/options.h"

namespace vellamor {
namespace internal {
namespace pg {

// Fills `*stats` as of one snapshot, ages and expiry from the store's clock
// `now_us` and Options::default_ttl_seconds; `*stats` is written only on
// OK. Returns OK or the statement's failure.
rocksdb::Status GetHealth(Connection* conn, const StoreSql& sql,
                          const Options& options, uint64_t now_us,
                          HealthStats* stats);

}  // namespace pg
}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_POSTGRES_HEALTH_H_
