// Copyright 2026 The Vellamor Authors.
//
// Store: the rules every backend shares, in front of the backend's
// operations (backend.h). Each call here refuses what no backend is asked
// (a closed store, a forked child's store, a write to a read-only store, a
// null output), opens the operation's report, hashes the values once for
// every attempt, and hands the rest to the backend.

#include "vellamor/store.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend.h"
#include "backend_factory.h"
#include "blocking_hook.h"
#include "clock_util.h"
#include "content_hash.h"
#include "messages.h"
#include "reporting.h"
#include "store_access.h"
#include "store_put_hashed.h"
#include "store_rules.h"
#include "vellamor/write_batch.h"

namespace vellamor {

using internal::TracedOp;
using internal::TracedOpKind;

// The closed backend is built from `options_`, not from the argument, so `options_` has to be
// initialized before `backend_`, which depends on their order of declaration in the class. The
// other methods call through `backend_` without a null test, which is why even a store that was
// never opened gets a backend.
Store::Store(const Options& options)
    : options_(options), backend_(internal::NewClosedBackend(options_)) {}

// Runs even when the caller has already closed the store, so the backend's Close() has to accept
// being called twice.
Store::~Store() { Close(); }

// No store exists yet, so the state checks of the other calls have no counterpart here; the path,
// the output and the options go on as given.
Status Store::Open(const std::string& path, std::unique_ptr<Store>* out,
                   const Options& options) {
  return internal::OpenBackendStore(path, out, options);
}

Status Store::Put(std::string_view key, std::string_view value) {
  // The state checks come before the TracedOp, so a refused call opens no report. Once `op`
  // exists, each way out either goes through op.Finish or hands `op` to the backend, and a new
  // return added below has to do the same.
  if (!backend_->is_open()) return backend_->ClosedStatus();
  if (backend_->read_only()) return internal::ReadOnlyStatus();
  TracedOp op(TracedOpKind::kPut, options_, key, value);
  // Computed once for every attempt.
  std::string content_hash;
  // A failed digest ends the put before the backend is asked, so nothing has been written when
  // Aborted is returned.
  if (!internal::ContentHash(options_, value, &op, &content_hash)) {
    return op.Finish(Status::Aborted(internal::msg::kDigestFailed));
  }
  return backend_->Put(key, value, content_hash, &op);
}

namespace internal {
namespace {

// PutMany of `pairs` on `store`, with `given_hashes[i]` as the content hash
// of `pairs[i].second` when `given_hashes` is not null, and the hashes
// computed otherwise.
Status PutManyOf(const Options& options, Backend* backend,
                 const std::vector<KeyValueView>& pairs,
                 const std::vector<std::string>* given_hashes) {
  // PutMany and PutManyWithHashes both pass through these checks, so bringing ready-made hashes
  // does not get round a closed or read-only store.
  if (!backend->is_open()) return backend->ClosedStatus();
  if (backend->read_only()) return ReadOnlyStatus();
  TracedOp::Batch batch;
  batch.items = pairs.size();
  // The figures count what the caller handed in, before any deduplication: the pairs ("a", "xyz")
  // and ("bc", "xyz") give 2 items, 3 key bytes and 6 value bytes.
  for (const KeyValueView& pair : pairs) {
    batch.key_bytes += pair.first.size();
    batch.value_bytes += pair.second.size();
  }
  TracedOp op(TracedOpKind::kPutMany, options, batch);
  // An empty batch is still reported, with figures of zero, but never reaches the backend.
  if (pairs.empty()) return op.Finish(Status::OK());

  // Computed once for every attempt.
  std::vector<std::string> computed_hashes;
  if (given_hashes == nullptr) {
    // Sized up front so that slot i belongs to pairs[i]; with given hashes the vector stays empty
    // and is not used.
    computed_hashes.resize(pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i) {
      // One failed digest refuses the whole batch. All hashes are computed before the backend is
      // called, so no earlier pair has been written by then.
      if (!ContentHash(options, pairs[i].second, &op, &computed_hashes[i])) {
        return op.Finish(Status::Aborted(msg::kDigestFailed));
      }
    }
  }
  // Both arms are lvalues, so the choice itself copies no vector. `computed_hashes` lives until
  // this call returns.
  return backend->PutMany(
      pairs, given_hashes != nullptr ? *given_hashes : computed_hashes, &op);
}

}  // namespace

// `content_hashes` must hold one hash per pair, in the order of `pairs`, each made as ContentHash
// would make it under this store's options: they go to the backend as they are, in place of
// computed ones.
Status PutManyWithHashes(Store* store, const std::vector<KeyValueView>& pairs,
                         const std::vector<std::string>& content_hashes) {
  return PutManyOf(StoreAccess::options(*store), &StoreAccess::backend(*store),
                   pairs, &content_hashes);
}

}  // namespace internal

// The null makes PutManyOf compute the hashes itself.
Status Store::PutMany(const std::vector<KeyValueView>& pairs) {
  return internal::PutManyOf(options_, backend_.get(), pairs,
                             /*given_hashes=*/nullptr);
}

Status Store::Write(const WriteBatch& batch) {
  if (!backend_->is_open()) return backend_->ClosedStatus();
  if (backend_->read_only()) return internal::ReadOnlyStatus();
  const std::vector<WriteBatch::Operation>& ops = batch.operations();
  TracedOp::Batch figures;
  // The byte figures come from the batch's own totals, so the operations are not walked here to
  // add them up.
  figures.items = ops.size();
  figures.key_bytes = batch.key_bytes();
  figures.value_bytes = batch.value_bytes();
  TracedOp op(TracedOpKind::kWrite, options_, figures);
  if (ops.empty()) return op.Finish(Status::OK());

  // Computed once for every attempt; empty for the deletes.
  std::vector<std::string> content_hashes(ops.size());
  for (size_t i = 0; i < ops.size(); ++i) {
    // A delete is skipped but keeps its slot, so index i means the same operation in both vectors.
    // For put, delete, put, slots 0 and 2 are filled and slot 1 stays empty.
    if (ops[i].type != WriteBatch::OpType::kPut) continue;
    // A failure here also drops the deletes of the batch, since the backend has not seen any of it
    // yet.
    if (!internal::ContentHash(options_, ops[i].value, &op,
                               &content_hashes[i])) {
      return op.Finish(Status::Aborted(internal::msg::kDigestFailed));
    }
  }
  return backend_->Write(batch, content_hashes, &op);
}

// The key alone says what to remove, so no content hash is computed and the call goes straight
// from the checks to the backend.
Status Store::Delete(std::string_view key) {
  if (!backend_->is_open()) return backend_->ClosedStatus();
  if (backend_->read_only()) return internal::ReadOnlyStatus();
  TracedOp op(TracedOpKind::kDelete, options_, key);
  return backend_->Delete(key, &op);
}

Status Store::DeleteMany(const std::vector<std::string_view>& keys,
                         uint64_t* existed_count) {
  if (!backend_->is_open()) return backend_->ClosedStatus();
  // Tested before the read-only check, so a null count on a read-only store gives InvalidArgument;
  // Sweep, Prune and EvictLRU make the two tests the other way round.
  if (existed_count == nullptr) {
    return Status::InvalidArgument(internal::msg::kExistedCountNull);
  }
  if (backend_->read_only()) return internal::ReadOnlyStatus();
  TracedOp::Batch batch;
  batch.items = keys.size();
  // Repeated keys count each time: {"a", "a"} is reported as 2 items and 2 key bytes.
  for (std::string_view key : keys) batch.key_bytes += key.size();
  TracedOp op(TracedOpKind::kDeleteMany, options_, batch);
  // The backend is not reached on this path, so the count has to be set here or the caller would
  // read an old value along with OK.
  if (keys.empty()) {
    *existed_count = 0;
    return op.Finish(Status::OK());
  }
  return backend_->DeleteMany(keys, existed_count, &op);
}

// This and the next three reads share their bodies with the HookedReads versions; the null says
// that the call brings no hook of its own, which leaves the choice to HookOf.
Status Store::Get(std::string_view key, std::string* value_bytes_out) const {
  return internal::HookedReads::Get(*this, key, value_bytes_out, nullptr);
}

Status Store::GetMany(const std::vector<std::string_view>& keys,
                      std::vector<std::string>* values_out,
                      std::vector<Status>* statuses_out) const {
  return internal::HookedReads::GetMany(*this, keys, values_out, statuses_out,
                                        nullptr);
}

Status Store::GetObjectId(std::string_view key,
                          std::string* out_object_id) const {
  return internal::HookedReads::GetObjectId(*this, key, out_object_id, nullptr);
}

Status Store::ScanKeys(std::string_view prefix, const std::string* after,
                       uint64_t limit,
                       std::vector<std::string>* out_keys) const {
  return internal::HookedReads::ScanKeys(*this, prefix, after, limit, out_keys,
                                         nullptr);
}

namespace internal {

Status HookedReads::Get(const Store& store, std::string_view key,
                        std::string* value_bytes_out, BlockingHook* hook) {
  // Bound as const, so a read can call only the backend's const operations. There is no read-only
  // test in these reads, as they serve read-only stores too.
  const Backend& backend = *store.backend_;
  if (!backend.is_open()) return backend.ClosedStatus();
  if (value_bytes_out == nullptr) {
    return Status::InvalidArgument(msg::kValueBytesOutNull);
  }
  // Replaces the parameter, so the backend gets the hook that HookOf settled on from the options
  // and the call's own.
  hook = HookOf(store.options_, hook);
  TracedOp op(TracedOpKind::kGet, store.options_, key);
  return backend.Get(key, value_bytes_out, hook, &op);
}

Status HookedReads::GetMany(const Store& store,
                            const std::vector<std::string_view>& keys,
                            std::vector<std::string>* values_out,
                            std::vector<Status>* statuses_out,
                            BlockingHook* hook) {
  const Backend& backend = *store.backend_;
  if (!backend.is_open()) return backend.ClosedStatus();
  if (values_out == nullptr) {
    return Status::InvalidArgument(msg::kValuesOutNull);
  }
  // Both outputs are required, even from a caller interested in only one of them.
  if (statuses_out == nullptr) {
    return Status::InvalidArgument(msg::kStatusesOutNull);
  }
  hook = HookOf(store.options_, hook);
  TracedOp::Batch batch;
  batch.items = keys.size();
  for (std::string_view key : keys) batch.key_bytes += key.size();
  TracedOp op(TracedOpKind::kGetMany, store.options_, batch);
  // An empty `keys` is not answered here, unlike in PutMany and DeleteMany: the backend receives
  // it together with both outputs.
  return backend.GetMany(keys, values_out, statuses_out, hook, &op);
}

Status HookedReads::GetObjectId(const Store& store, std::string_view key,
                                std::string* out_object_id,
                                BlockingHook* hook) {
  const Backend& backend = *store.backend_;
  if (!backend.is_open()) return backend.ClosedStatus();
  if (out_object_id == nullptr) {
    return Status::InvalidArgument(msg::kOutObjectIdNull);
  }
  // No TracedOp is opened here or in ScanKeys, in contrast to Get and GetMany, so the backend gets
  // no `op` to report on.
  return backend.GetObjectId(key, out_object_id, HookOf(store.options_, hook));
}

Status HookedReads::ScanKeys(const Store& store, std::string_view prefix,
                             const std::string* after, uint64_t limit,
                             std::vector<std::string>* out_keys,
                             BlockingHook* hook) {
  const Backend& backend = *store.backend_;
  if (!backend.is_open()) return backend.ClosedStatus();
  if (out_keys == nullptr) return Status::InvalidArgument(msg::kOutKeysNull);
  // Only the output pointer is tested at this level; `after` goes on even when null, and so does
  // `limit` whatever its value.
  return backend.ScanKeys(prefix, after, limit, out_keys,
                          HookOf(store.options_, hook));
}

}  // namespace internal

// Takes no hook and so bypasses HookedReads, going from the checks straight to the backend.
Status Store::ListKeys(std::vector<std::string>* out_keys, uint64_t limit,
                       std::string_view prefix) const {
  if (!backend_->is_open()) return backend_->ClosedStatus();
  if (out_keys == nullptr) {
    return Status::InvalidArgument(internal::msg::kOutKeysNull);
  }
  return backend_->ListKeys(out_keys, limit, prefix);
}

Status Store::CountKeys(uint64_t* out_key_count) const {
  if (!backend_->is_open()) return backend_->ClosedStatus();
  if (out_key_count == nullptr) {
    return Status::InvalidArgument(internal::msg::kOutKeyCountNull);
  }
  return backend_->CountKeys(out_key_count);
}

Status Store::CountUniqueValues(uint64_t* out_unique_value_count) const {
  if (!backend_->is_open()) return backend_->ClosedStatus();
  if (out_unique_value_count == nullptr) {
    return Status::InvalidArgument(internal::msg::kOutUniqueValueCountNull);
  }
  return backend_->CountUniqueValues(out_unique_value_count);
}

// Refuses the same cases as CountKeys, with the same message for a null output; the two part only
// at the backend operation they reach.
Status Store::CountKeysApprox(uint64_t* out_key_count) const {
  if (!backend_->is_open()) return backend_->ClosedStatus();
  if (out_key_count == nullptr) {
    return Status::InvalidArgument(internal::msg::kOutKeyCountNull);
  }
  return backend_->CountKeysApprox(out_key_count);
}

Status Store::CountUniqueValuesApprox(uint64_t* out_unique_value_count) const {
  if (!backend_->is_open()) return backend_->ClosedStatus();
  if (out_unique_value_count == nullptr) {
    return Status::InvalidArgument(internal::msg::kOutUniqueValueCountNull);
  }
  return backend_->CountUniqueValuesApprox(out_unique_value_count);
}

Status Store::GetTotalStoreBytesApprox(uint64_t* out_bytes) const {
  if (!backend_->is_open()) return backend_->ClosedStatus();
  if (out_bytes == nullptr) {
    return Status::InvalidArgument(internal::msg::kOutBytesNull);
  }
  return backend_->GetTotalStoreBytesApprox(out_bytes);
}

// A bare number leaves no room for a closed status, so the backend is asked in whatever state it
// is and has to answer in each.
uint64_t Store::GetTotalStoreBytes() const {
  return backend_->GetTotalStoreBytes();
}

Status Store::Sweep(uint64_t* deleted_count) {
  if (!backend_->is_open()) return backend_->ClosedStatus();
  if (backend_->read_only()) return internal::ReadOnlyStatus();
  if (deleted_count == nullptr) {
    return Status::InvalidArgument(internal::msg::kDeletedCountNull);
  }
  *deleted_count = 0;
  // The count was zeroed just before, so a backend that fails without setting it leaves 0 and not
  // an old value. A call refused by the checks above leaves the caller's variable as it was.
  return backend_->Sweep(deleted_count);
}

Status Store::Prune(uint64_t max_age_seconds, uint64_t max_idle_seconds,
                    uint64_t* deleted_count) {
  if (!backend_->is_open()) return backend_->ClosedStatus();
  if (backend_->read_only()) return internal::ReadOnlyStatus();
  if (deleted_count == nullptr) {
    return Status::InvalidArgument(internal::msg::kDeletedCountNull);
  }
  *deleted_count = 0;
  // Both limits are passed on unchanged, zero included; what they select is settled by the
  // backend.
  return backend_->Prune(max_age_seconds, max_idle_seconds, deleted_count);
}

Status Store::EvictLRU(uint64_t target_bytes, uint64_t* evicted_count) {
  if (!backend_->is_open()) return backend_->ClosedStatus();
  if (backend_->read_only()) return internal::ReadOnlyStatus();
  if (evicted_count == nullptr) {
    return Status::InvalidArgument(internal::msg::kEvictedCountNull);
  }
  *evicted_count = 0;
  return backend_->EvictLRU(target_bytes, evicted_count);
}

Status Store::GetHealth(HealthStats* stats) const {
  if (!backend_->is_open()) return backend_->ClosedStatus();
  if (stats == nullptr) {
    return Status::InvalidArgument(internal::msg::kStatsNull);
  }
  return backend_->GetHealth(stats);
}

Status Store::Check(const CheckOptions& options, CheckReport* report) {
  if (!backend_->is_open()) return backend_->ClosedStatus();
  if (report == nullptr) {
    return Status::InvalidArgument(internal::msg::kReportNull);
  }
  // Only a repair needs to write, so a read-only store can still be checked with `repair` off. The
  // report pointer is tested first, so a null one gives InvalidArgument in either case.
  if (options.repair && backend_->read_only()) {
    return internal::ReadOnlyStatus();
  }
  return backend_->Check(options, report);
}

Status Store::Backup(const std::string& dest_dir) {
  if (!backend_->is_open()) return backend_->ClosedStatus();
  if (backend_->read_only()) return internal::ReadOnlyStatus();
  // A std::string can carry a NUL in its middle, while interfaces taking a C string stop there:
  // the three bytes "a", NUL, "b" would be read as the path "a", and the backup would go to
  // another directory than the one given.
  if (dest_dir.find('\0') != std::string::npos) {
    return Status::InvalidArgument(internal::msg::kPathHasNul);
  }
  return backend_->Backup(dest_dir);
}

// Open to read-only and writable stores alike; any difference between them is left to the backend.
Status Store::Refresh() {
  if (!backend_->is_open()) return backend_->ClosedStatus();
  return backend_->Refresh();
}

Status Store::GetSettings(StoreSettings* out_settings) const {
  if (!backend_->is_open()) return backend_->ClosedStatus();
  if (out_settings == nullptr) {
    return Status::InvalidArgument(internal::msg::kOutSettingsNull);
  }
  return backend_->GetSettings(out_settings);
}

Status Store::Flush() {
  // Comes before the read-only shortcut, so a closed store reports that it is closed and not OK.
  if (!backend_->is_open()) return backend_->ClosedStatus();
  // A read-only store has written nothing that could be made durable.
  if (backend_->read_only()) return Status::OK();
  return backend_->Flush();
}

// Makes no is_open() test, since the destructor calls it on stores in any state.
void Store::Close() { backend_->Close(); }

void Store::EmitCacheMetrics() { backend_->EmitCacheMetrics(); }

// Returns no Status, so a closed store is not refused here and the backend answers for it.
LogSalvage Store::GetLogSalvage() const { return backend_->GetLogSalvage(); }

// Reads the clock through the options and never asks the backend, so it works the same on a closed
// store.
uint64_t Store::GetWallClockMicros() const {
  return internal::WallClockMicros(options_);
}

}  // namespace vellamor
