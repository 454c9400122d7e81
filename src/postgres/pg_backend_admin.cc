// Copyright 2026 The Vellamor Authors.
//
// The PostgreSQL backend's scans, counts, maintenance, health and check.

#include <string>
#include <string_view>
#include <vector>

#include "postgres/pg_backend.h"
#include "postgres/pg_messages.h"

namespace vellamor {
namespace internal {

Status PgBackend::ListKeys(std::vector<std::string>* /*out_keys*/,
                           uint64_t /*limit*/,
                           std::string_view /*prefix*/) const {
  return Status::NotSupported(pg::msg::kNotYet);
}

Status PgBackend::ScanKeys(std::string_view /*prefix*/,
                           const std::string* /*after*/, uint64_t /*limit*/,
                           std::vector<std::string>* /*out_keys*/,
                           BlockingHook* /*hook*/) const {
  return Status::NotSupported(pg::msg::kNotYet);
}

Status PgBackend::CountKeys(uint64_t* /*out_key_count*/) const {
  return Status::NotSupported(pg::msg::kNotYet);
}

Status PgBackend::CountUniqueValues(
    uint64_t* /*out_unique_value_count*/) const {
  return Status::NotSupported(pg::msg::kNotYet);
}

Status PgBackend::CountKeysApprox(uint64_t* /*out_key_count*/) const {
  return Status::NotSupported(pg::msg::kNotYet);
}

Status PgBackend::CountUniqueValuesApprox(
    uint64_t* /*out_unique_value_count*/) const {
  return Status::NotSupported(pg::msg::kNotYet);
}

Status PgBackend::GetTotalStoreBytesApprox(uint64_t* /*out_bytes*/) const {
  return Status::NotSupported(pg::msg::kNotYet);
}

uint64_t PgBackend::GetTotalStoreBytes() const {
  return last_total_bytes_.load(std::memory_order_relaxed);
}

Status PgBackend::Sweep(uint64_t* /*deleted_count*/) {
  return Status::NotSupported(pg::msg::kNotYet);
}

Status PgBackend::Prune(uint64_t /*max_age_seconds*/,
                        uint64_t /*max_idle_seconds*/,
                        uint64_t* /*deleted_count*/) {
  return Status::NotSupported(pg::msg::kNotYet);
}

Status PgBackend::EvictLRU(uint64_t /*target_bytes*/,
                           uint64_t* /*evicted_count*/) {
  return Status::NotSupported(pg::msg::kNotYet);
}

Status PgBackend::GetHealth(HealthStats* /*stats*/) const {
  return Status::NotSupported(pg::msg::kNotYet);
}

Status PgBackend::Check(const CheckOptions& /*options*/,
                        CheckReport* /*report*/) {
  return Status::NotSupported(pg::msg::kNotYet);
}

}  // namespace internal
}  // namespace vellamor
