// Copyright 2026 The Vellamor Authors.
//
// The RocksDB backend: a store in one transactional RocksDB database of six
// column families, embedded in the process that opened it (see backend.h for
// what a backend is given and answers). Its state record, StoreState, holds
// the database and the figures kept about it.

#ifndef VELLAMOR_SRC_ROCKSDB_BACKEND_H_
#define VELLAMOR_SRC_ROCKSDB_BACKEND_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend.h"
#include "rocksdb/file_system.h"
#include "rocksdb/system_clock.h"
#include "store_state.h"
#include "vellamor/options.h"
#include "vellamor/store.h"

namespace vellamor {
namespace internal {

class RocksDbBackend final : public Backend {
 public:
  // A closed backend working with `options`, the store's own copy, which
  // must outlive it (the open may still adjust it).
  explicit RocksDbBackend(const Options& options) : options_(options) {}

  // The store's state record, which lives as long as the backend.
  StoreState& state() const { return state_; }

  bool is_open() const override { return state_.db != nullptr; }
  bool read_only() const override { return state_.reader != nullptr; }
  Status ClosedStatus() const override;

  Status Put(std::string_view key, std::string_view value,
             std::string_view content_hash, TracedOp* op) override;
  Status PutMany(const std::vector<KeyValueView>& pairs,
                 const std::vector<std::string>& content_hashes,
                 TracedOp* op) override;
  Status Write(const WriteBatch& batch,
               const std::vector<std::string>& content_hashes,
               TracedOp* op) override;
  Status Delete(std::string_view key, TracedOp* op) override;
  Status DeleteMany(const std::vector<std::string_view>& keys,
                    uint64_t* existed_count, TracedOp* op) override;

  Status Get(std::string_view key, std::string* value_bytes_out,
             BlockingHook* hook, TracedOp* op) const override;
  Status GetMany(const std::vector<std::string_view>& keys,
                 std::vector<std::string>* values_out,
                 std::vector<Status>* statuses_out, BlockingHook* hook,
                 TracedOp* op) const override;
  Status GetObjectId(std::string_view key, std::string* out_object_id,
                     BlockingHook* hook) const override;

  Status ListKeys(std::vector<std::string>* out_keys, uint64_t limit,
                  std::string_view prefix) const override;
  Status ScanKeys(std::string_view prefix, const std::string* after,
                  uint64_t limit, std::vector<std::string>* out_keys,
                  BlockingHook* hook) const override;
  Status CountKeys(uint64_t* out_key_count) const override;
  Status CountUniqueValues(uint64_t* out_unique_value_count) const override;
  Status CountKeysApprox(uint64_t* out_key_count) const override;
  Status CountUniqueValuesApprox(
      uint64_t* out_unique_value_count) const override;
  Status GetTotalStoreBytesApprox(uint64_t* out_bytes) const override;
  uint64_t GetTotalStoreBytes() const override;

  Status Sweep(uint64_t* deleted_count) override;
  Status Prune(uint64_t max_age_seconds, uint64_t max_idle_seconds,
               uint64_t* deleted_count) override;
  Status EvictLRU(uint64_t target_bytes, uint64_t* evicted_count) override;
  Status GetHealth(HealthStats* stats) const override;
  Status Check(const CheckOptions& options, CheckReport* report) override;

  Status Backup(const std::string& dest_dir) override;
  Status Refresh() override;
  Status GetSettings(StoreSettings* out_settings) const override;

  Status Flush() override;
  void Close() override;

  void EmitCacheMetrics() override;
  LogSalvage GetLogSalvage() const override { return state_.log_salvage; }

 private:
  const Options& options_;
  // Mutable: the reads, const calls, still take the catch-up lock of a
  // read-only store and may bring its byte total up to date (ReadView).
  mutable StoreState state_;
};

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_ROCKSDB_BACKEND_H_
