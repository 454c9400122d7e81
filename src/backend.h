// Copyright 2026 The Vellamor Authors.
//
// Backend: what holds a store's data, below Store.
//
// Store keeps what every backend shares: the closed-store and process rules,
// the read-only refusal, option validation, normalization and the content
// hash, the reporting of each operation (its TracedOp: metrics and spans),
// and the retry policy (retry_policy.h), which a backend's writers run their
// attempts under. A backend carries the operations themselves, on input that
// Store has already checked and hashed: every pointer it is given is not
// null, it is open (is_open) when an operation but Close, the byte total,
// the salvage record and the cache report is called, and a writer is never
// called on a read-only one. A traced operation's backend call reports its
// outcomes (dedup hit or miss, renewals, reclaimed bytes, attempts, staged
// writes, keys removed) through the op it is given and returns
// `op->Finish(status)`; the other calls report under the same names as they
// always have. Statuses, messages and outputs are those of the Store call of
// the same name (see vellamor/store.h), which the backend's method answers.
//
// Thread safety: as Store's; Close never overlaps another call.

#ifndef VELLAMOR_SRC_BACKEND_H_
#define VELLAMOR_SRC_BACKEND_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vellamor/store.h"

namespace vellamor {
namespace internal {

class BlockingHook;
class TracedOp;

class Backend {
 public:
  virtual ~Backend() = default;

  // State. True while the store is open (after a successful open, until
  // Close).
  virtual bool is_open() const = 0;
  // True for a store opened read-only (Options::read_only).
  virtual bool read_only() const = 0;
  // The status of a call on a closed store: InvalidArgument "db is closed",
  // or the forked child's refusal (see vellamor/store.h, Processes).
  virtual Status ClosedStatus() const = 0;

  // Writers. `content_hash` (`content_hashes[i]`) is the content hash of the
  // value (of the i-th pair or operation; empty for a delete), computed once
  // for every attempt. Batches are not empty.
  virtual Status Put(std::string_view key, std::string_view value,
                     std::string_view content_hash, TracedOp* op) = 0;
  virtual Status PutMany(const std::vector<KeyValueView>& pairs,
                         const std::vector<std::string>& content_hashes,
                         TracedOp* op) = 0;
  virtual Status Write(const WriteBatch& batch,
                       const std::vector<std::string>& content_hashes,
                       TracedOp* op) = 0;
  virtual Status Delete(std::string_view key, TracedOp* op) = 0;
  // `*existed_count` is written only on OK.
  virtual Status DeleteMany(const std::vector<std::string_view>& keys,
                            uint64_t* existed_count, TracedOp* op) = 0;

  // Readers. `hook`, when not null, is told once before the first step that
  // may block (see blocking_hook.h).
  virtual Status Get(std::string_view key, std::string* value_bytes_out,
                     BlockingHook* hook, TracedOp* op) const = 0;
  virtual Status GetMany(const std::vector<std::string_view>& keys,
                         std::vector<std::string>* values_out,
                         std::vector<Status>* statuses_out, BlockingHook* hook,
                         TracedOp* op) const = 0;
  virtual Status GetObjectId(std::string_view key, std::string* out_object_id,
                             BlockingHook* hook) const = 0;

  // Scans and counts.
  virtual Status ListKeys(std::vector<std::string>* out_keys, uint64_t limit,
                          std::string_view prefix) const = 0;
  virtual Status ScanKeys(std::string_view prefix, const std::string* after,
                          uint64_t limit, std::vector<std::string>* out_keys,
                          BlockingHook* hook) const = 0;
  virtual Status CountKeys(uint64_t* out_key_count) const = 0;
  virtual Status CountUniqueValues(uint64_t* out_unique_value_count) const = 0;
  virtual Status CountKeysApprox(uint64_t* out_key_count) const = 0;
  virtual Status CountUniqueValuesApprox(
      uint64_t* out_unique_value_count) const = 0;
  virtual Status GetTotalStoreBytesApprox(uint64_t* out_bytes) const = 0;
  // Answers on a closed store too, with the last value reached.
  virtual uint64_t GetTotalStoreBytes() const = 0;

  // Maintenance, health and the check.
  virtual Status Sweep(uint64_t* deleted_count) = 0;
  virtual Status Prune(uint64_t max_age_seconds, uint64_t max_idle_seconds,
                       uint64_t* deleted_count) = 0;
  virtual Status EvictLRU(uint64_t target_bytes, uint64_t* evicted_count) = 0;
  virtual Status GetHealth(HealthStats* stats) const = 0;
  virtual Status Check(const CheckOptions& options, CheckReport* report) = 0;

  // Copies, catch-up and settings.
  virtual Status Backup(const std::string& dest_dir) = 0;
  virtual Status Refresh() = 0;
  virtual Status GetSettings(StoreSettings* out_settings) const = 0;

  // Durability and the end. Flush on a read-only store returns OK. Close
  // does nothing on a closed store or in a forked child.
  virtual Status Flush() = 0;
  virtual void Close() = 0;

  // Reports that answer on a closed store too.
  virtual void EmitCacheMetrics() = 0;
  virtual LogSalvage GetLogSalvage() const = 0;
};

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_BACKEND_H_
