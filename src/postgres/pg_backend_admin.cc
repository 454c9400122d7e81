// Copyright 2026 The Vellamor Authors.
//
// The PostgreSQL backend's scans, counts, maintenance, health and check:
// each one step on a pooled connection, made again on a new connection
// when the connection was lost (WithConnection). The statements are in
// scans.h, maintenance.h, health.h and check.h.

#include <string>
#include <string_view>
#include <vector>

#include "blocking_hook.h"
#include "postgres/check.h"
#include "postgres/health.h"
#include "postgres/maintenance.h"
#include "postgres/pg_backend.h"
#include "postgres/scans.h"

namespace vellamor {
namespace internal {
namespace {

uint64_t NotBelowZero(int64_t n) {
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}

}  // namespace

Status PgBackend::ListKeys(std::vector<std::string>* out_keys, uint64_t limit,
                           std::string_view prefix) const {
  return WithConnection([&](pg::Connection* conn) {
    return pg::ScanKeys(conn, sql(), prefix, nullptr, limit, out_keys);
  });
}

Status PgBackend::ScanKeys(std::string_view prefix, const std::string* after,
                           uint64_t limit, std::vector<std::string>* out_keys,
                           BlockingHook* hook) const {
  if (hook != nullptr) hook->BeforeBlocking();
  return WithConnection([&](pg::Connection* conn) {
    return pg::ScanKeys(conn, sql(), prefix, after, limit, out_keys);
  });
}

Status PgBackend::CountKeys(uint64_t* out_key_count) const {
  return WithConnection([&](pg::Connection* conn) {
    return pg::CountKeys(conn, sql(), out_key_count);
  });
}

Status PgBackend::CountUniqueValues(uint64_t* out_unique_value_count) const {
  return WithConnection([&](pg::Connection* conn) {
    return pg::CountUniqueValues(conn, sql(), out_unique_value_count);
  });
}

Status PgBackend::CountKeysApprox(uint64_t* out_key_count) const {
  // The counter stripes: exact, since every writer adds its changes to one
  // in the transaction that makes them.
  return WithConnection([&](pg::Connection* conn) {
    pg::StoreTotals totals;
    const Status s = pg::ReadTotals(conn, sql(), &totals);
    if (s.ok()) *out_key_count = NotBelowZero(totals.keys);
    return s;
  });
}

Status PgBackend::CountUniqueValuesApprox(
    uint64_t* out_unique_value_count) const {
  // Without garbage collection the stripes count orphans too: the count is
  // then the exact one.
  return WithConnection([&](pg::Connection* conn) {
    return pg::CountUniqueValuesFromTotals(conn, sql(), !options_.enable_gc,
                                           out_unique_value_count);
  });
}

Status PgBackend::GetTotalStoreBytesApprox(uint64_t* out_bytes) const {
  return WithConnection([&](pg::Connection* conn) {
    pg::StoreTotals totals;
    const Status s = pg::ReadTotals(conn, sql(), &totals);
    if (s.ok()) {
      *out_bytes = NotBelowZero(totals.bytes);
      last_total_bytes_.store(*out_bytes, std::memory_order_relaxed);
    }
    return s;
  });
}

uint64_t PgBackend::GetTotalStoreBytes() const {
  // The stripes' total as the server has it now; on a closed store, or
  // when the server cannot be asked, the last value read.
  if (is_open()) {
    uint64_t bytes = 0;
    if (GetTotalStoreBytesApprox(&bytes).ok()) return bytes;
  }
  return last_total_bytes_.load(std::memory_order_relaxed);
}

// A maintenance operation made again on a new connection goes on from
// where the lost one left it: the removals already committed are counted.
Status PgBackend::Sweep(uint64_t* deleted_count) {
  uint64_t total = 0;
  const Status s = WithConnection([&](pg::Connection* conn) {
    uint64_t removed = 0;
    const Status step = pg::Sweep(conn, sql(), options_, NowMicros(), &removed);
    total += removed;
    return step;
  });
  *deleted_count = total;
  return s;
}

Status PgBackend::Prune(uint64_t max_age_seconds, uint64_t max_idle_seconds,
                        uint64_t* deleted_count) {
  uint64_t total = 0;
  const Status s = WithConnection([&](pg::Connection* conn) {
    uint64_t removed = 0;
    const Status step = pg::Prune(conn, sql(), options_, NowMicros(),
                                  max_age_seconds, max_idle_seconds, &removed);
    total += removed;
    return step;
  });
  *deleted_count = total;
  return s;
}

Status PgBackend::EvictLRU(uint64_t target_bytes, uint64_t* evicted_count) {
  uint64_t total = 0;
  const Status s = WithConnection([&](pg::Connection* conn) {
    uint64_t removed = 0;
    const Status step =
        pg::EvictLRU(conn, sql(), options_, target_bytes, &removed);
    total += removed;
    return step;
  });
  *evicted_count = total;
  return s;
}

Status PgBackend::GetHealth(HealthStats* stats) const {
  return WithConnection([&](pg::Connection* conn) {
    return pg::GetHealth(conn, sql(), options_, NowMicros(), stats);
  });
}

Status PgBackend::Check(const CheckOptions& options, CheckReport* report) {
  const Status s = WithConnection([&](pg::Connection* conn) {
    return pg::Check(conn, sql(), options_, options, report);
  });
  return s;
}

}  // namespace internal
}  // namespace vellamor
