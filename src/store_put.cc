// Copyright 2026 The Vellamor Authors.
//
// Put and PutMany: the deduplicating writes.

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "clock_util.h"
#include "internal/coding.h"
#include "internal/lru_key.h"
#include "internal/normalize.h"
#include "internal/object_id.h"
#include "internal/object_meta.h"
#include "internal/sha256.h"
#include "messages.h"
#include "names.h"
#include "process_guard.h"
#include "refcount.h"
#include "reporting.h"
#include "store_state.h"
#include "txn_retry.h"
#include "vellamor/store.h"

namespace vellamor {
namespace {

using internal::AttemptResult;
namespace metric = internal::metric;
namespace event = internal::event;

// Computes the content hash of `value` into `*content_hash`: the SHA-256 of
// its canonical form, which is the value itself unless the options normalize
// values of its size. Reports the normalization and hashing times on `op`, and
// the normalized size on a Put's span. Returns false when the digest cannot be
// computed.
bool ContentHash(const Options& options, std::string_view value,
                 const internal::TracedOp* op, std::string* content_hash) {
  const internal::Metrics& metrics = op->metrics();
  const uint64_t hash_start = internal::SteadyMicros();
  std::string normalized;
  std::string_view canonical = value;
  if (options.normalization_mode != NormalizationMode::NONE &&
      (options.normalization_max_bytes == 0 ||
       value.size() <= options.normalization_max_bytes)) {
    const uint64_t normalize_start = internal::SteadyMicros();
    normalized = internal::Normalize(value, options.normalization_mode);
    metrics.Histogram(
        op->names().pairs.normalize_us,
        static_cast<int64_t>(internal::SteadyMicros() - normalize_start));
    if (op->kind() == internal::TracedOpKind::kPut) {
      op->SetIntAttribute(internal::attr::kNormalizedBytes,
                          static_cast<int64_t>(normalized.size()));
    }
    canonical = normalized;
  }
  if (!internal::Sha256(canonical, content_hash)) return false;
  metrics.Histogram(
      op->names().pairs.sha256_us,
      static_cast<int64_t>(internal::SteadyMicros() - hash_start));
  return true;
}

// Hands out the ids of the new objects that one attempt stages. A batch
// draws all its ids at once and hands them out in increasing order: the
// writes keyed by object id then reach each family's memtable and the
// transaction's index in key order, so that RocksDB inserts each one next to
// the previous one instead of searching from the top for every random id.
// The ids are as random as single draws; only their order of use is chosen.
class ObjectIdSource {
 public:
  // Draws each id when it is asked for.
  ObjectIdSource() = default;

  // Draws `count` ids now, sorted; any further ones are drawn when asked for.
  explicit ObjectIdSource(size_t count) {
    ids_.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      ids_.push_back(internal::RandomObjectId128());
    }
    std::sort(ids_.begin(), ids_.end());
  }

  // Returns the next fresh id.
  std::string Next() {
    if (next_ < ids_.size()) return std::move(ids_[next_++]);
    return internal::RandomObjectId128();
  }

 private:
  std::vector<std::string> ids_;
  size_t next_ = 0;
};

// Stages the five records of a new object holding `value` under the next id
// of `ids`, which goes to `*object_id`: the value, its metadata (created and
// accessed at `now`), its LRU entry, the dedup entry of `content_hash` and a
// count of 0, which the caller raises for the key that refers to it. Each
// write counts in `op->staged_writes` once staged.
// Returns OK, or the status of the first write that failed (the caller then
// discards `txn`).
Status StageNewObject(rocksdb::Transaction* txn,
                      const internal::StoreFamilies& families,
                      std::string_view content_hash, std::string_view value,
                      uint64_t now, ObjectIdSource* ids, internal::TracedOp* op,
                      std::string* object_id) {
  *object_id = ids->Next();
  internal::ObjectMeta meta;
  meta.content_hash = std::string(content_hash);
  meta.created_at_us = now;
  meta.last_access_us = now;
  meta.size_bytes = value.size();
  const std::string meta_bytes = meta.Serialize();
  const std::string lru_key = internal::MakeLRUKey(now, *object_id);
  const std::string zero_count = internal::EncodeUint64LE(0);
  const struct {
    rocksdb::ColumnFamilyHandle* family;
    std::string_view key;
    std::string_view value;
  } writes[] = {
      {families.object_store, *object_id, value},
      {families.object_meta, *object_id, meta_bytes},
      {families.lru_index, lru_key, std::string_view()},
      {families.dedup_index, content_hash, *object_id},
      {families.refcount, *object_id, zero_count},
  };
  for (const auto& write : writes) {
    const Status s = txn->Put(write.family, write.key, write.value);
    if (!s.ok()) return s;
    ++op->staged_writes;
  }
  return Status::OK();
}

// Reads the metadata of `object_id` as `txn` sees it, locked when `lock`.
// Returns OK with `*meta` filled, OK with `*expired` false for a record that
// is missing, unparsable or not set (such an object never expires, as for
// Get), or the status of a failed read.
Status ReadExpiry(rocksdb::Transaction* txn,
                  const internal::StoreFamilies& families,
                  const Options& options, std::string_view object_id,
                  uint64_t now, bool lock, internal::ObjectMeta* meta,
                  bool* expired) {
  *expired = false;
  std::string bytes;
  const rocksdb::ReadOptions read_options;
  const Status s =
      lock ? txn->GetForUpdate(read_options, families.object_meta, object_id,
                               &bytes, /*exclusive=*/true)
           : txn->Get(read_options, families.object_meta, object_id, &bytes);
  if (s.IsNotFound()) return Status::OK();
  if (!s.ok()) return s;
  *expired = internal::ObjectMeta::Deserialize(bytes, meta) && meta->IsSet() &&
             internal::IsExpired(now, meta->created_at_us,
                                 options.default_ttl_seconds);
  return Status::OK();
}

// Renews `object_id` when it has expired: a put of its content is a fresh
// write of that content, so the object counts as created at `now`. Its
// metadata is rewritten under its lock with both times set to `now`, and its
// LRU entry moves to `now`; the value and count are not touched. An object
// that has not expired, or has no readable metadata, is left exactly as it
// is (read without a lock). `*renewed` tells whether writes were staged; each
// counts in `op->staged_writes`.
// Returns OK, or the status of a failed read or write.
Status RenewIfExpired(rocksdb::Transaction* txn,
                      const internal::StoreFamilies& families,
                      const Options& options, std::string_view object_id,
                      uint64_t now, internal::TracedOp* op, bool* renewed) {
  *renewed = false;
  if (options.default_ttl_seconds == 0) return Status::OK();
  internal::ObjectMeta meta;
  bool expired = false;
  Status s = ReadExpiry(txn, families, options, object_id, now,
                        /*lock=*/false, &meta, &expired);
  if (!s.ok() || !expired) return s;
  // Decided again under the lock: a concurrent renewal may have come first.
  s = ReadExpiry(txn, families, options, object_id, now, /*lock=*/true, &meta,
                 &expired);
  if (!s.ok() || !expired) return s;

  const uint64_t old_access = meta.last_access_us;
  meta.created_at_us = now;
  meta.last_access_us = now;
  s = txn->Put(families.object_meta, object_id, meta.Serialize());
  if (!s.ok()) return s;
  ++op->staged_writes;
  s = txn->Delete(families.lru_index,
                  internal::MakeLRUKey(old_access, object_id));
  if (!s.ok()) return s;
  ++op->staged_writes;
  s = txn->Put(families.lru_index, internal::MakeLRUKey(now, object_id),
               rocksdb::Slice());
  if (!s.ok()) return s;
  ++op->staged_writes;
  *renewed = true;
  op->metrics().Counter(op->names().pairs.object_renewed_total, 1);
  op->AddEvent(event::kTtlRenewObject);
  return Status::OK();
}

// What a call of the deduplicating writers needs for each of its pairs.
struct PutContext {
  const Options& options;
  const internal::StoreFamilies& families;
  std::atomic<uint64_t>* total_store_bytes;
};

// Byte figures of one attempt: the sizes of the new objects it staged (already
// counted in the running total) and of the objects it reclaims (taken out of
// the total once the attempt committed).
struct AttemptBytes {
  uint64_t staged = 0;
  uint64_t reclaimed = 0;
};

// Stages the put of one pair inside `txn`: the locking reads of the key and
// of `content_hash`, the new object on a miss (its id taken from `ids`), the
// renewal of an expired object on a hit, the key's new mapping, the new
// reference and the release of the old one. `now` is the attempt's wall-clock
// time. Reports the dedup outcome on `op` and sets its outcome flags; adds a
// new object's size to the running total at once and to `bytes->staged`, and
// a reclaimed size to `bytes->reclaimed`.
// Returns Commit() when it staged writes, Finish(OK) when the key already
// names this content and nothing had to be written, Retry(reason) for a
// retryable status at one of the two locking reads, and Finish(status) for
// any other failure (the caller discards `txn`).
AttemptResult StagePair(rocksdb::Transaction* txn, const PutContext& ctx,
                        std::string_view key, std::string_view value,
                        std::string_view content_hash, uint64_t now,
                        ObjectIdSource* ids, internal::TracedOp* op,
                        AttemptBytes* bytes) {
  const internal::StoreFamilies& families = ctx.families;
  const internal::OperationNames::Pairs& names = op->names().pairs;
  const internal::Metrics& metrics = op->metrics();
  const rocksdb::ReadOptions read_options;

  std::string old_id;
  Status s = txn->GetForUpdate(read_options, families.user_kv, key, &old_id,
                               /*exclusive=*/true);
  bool had_old = false;
  if (s.ok()) {
    had_old = true;
  } else if (!s.IsNotFound()) {
    if (internal::IsRetryable(s)) {
      return AttemptResult::Retry(event::kRetryUserKeyLock);
    }
    return AttemptResult::Finish(s);
  }

  std::string target_id;
  bool renewed = false;
  s = txn->GetForUpdate(read_options, families.dedup_index, content_hash,
                        &target_id, /*exclusive=*/true);
  if (s.ok()) {
    // Reuse the existing object: its value, metadata and access time stay
    // untouched, unless it has expired.
    metrics.Counter(names.dedup_hit_total, 1);
    op->dedup_hit = true;
    s = RenewIfExpired(txn, families, ctx.options, target_id, now, op,
                       &renewed);
    if (!s.ok()) return AttemptResult::Finish(s);
  } else if (s.IsNotFound()) {
    metrics.Counter(names.dedup_miss_total, 1);
    metrics.Counter(names.object_created_total, 1);
    op->dedup_hit = false;
    s = StageNewObject(txn, families, content_hash, value, now, ids, op,
                       &target_id);
    if (!s.ok()) return AttemptResult::Finish(s);
    ctx.total_store_bytes->fetch_add(value.size(), std::memory_order_acq_rel);
    bytes->staged += value.size();
  } else if (internal::IsRetryable(s)) {
    return AttemptResult::Retry(event::kRetryDedupLock);
  } else {
    return AttemptResult::Finish(s);
  }

  op->had_old = had_old;
  if (had_old && old_id == target_id) {
    op->noop_overwrite = true;
    metrics.Counter(names.noop_overwrite_total, 1);
    return renewed ? AttemptResult::Commit()
                   : AttemptResult::Finish(Status::OK());
  }

  s = txn->Put(families.user_kv, key, target_id);
  if (!s.ok()) return AttemptResult::Finish(s);
  ++op->staged_writes;

  uint64_t count = 0;
  s = internal::AdjustRefcount(txn, families.refcount, target_id, +1, &count);
  if (!s.ok()) return AttemptResult::Finish(s);
  ++op->staged_writes;

  if (had_old) {
    uint64_t reclaimed = 0;
    s = internal::ReleaseReference(txn, families, old_id, ctx.options.enable_gc,
                                   op, &reclaimed);
    if (!s.ok()) return AttemptResult::Finish(s);
    bytes->reclaimed += reclaimed;
  }
  return AttemptResult::Commit();
}

// Runs the attempts of a Put or PutMany under the store's retry policy.
// `stage(txn, bytes)` stages one attempt's writes in `txn` and adds to
// `*bytes`. The running total counts a new object from the moment it is
// staged, so that a removal committed right after the put's commit never
// finds it missing; an attempt that does not commit takes its bytes back out
// before the next one starts, and a call that fails takes back the last
// attempt's. Reclaimed bytes leave the total once the put committed.
template <typename Stage>
Status RunPutAttempts(const Options& options, internal::StoreState* state,
                      internal::TracedOp* op, Stage&& stage) {
  AttemptBytes bytes;
  auto undo_staged_bytes = [&] {
    internal::SubtractClamped(&state->total_store_bytes, bytes.staged);
    bytes = AttemptBytes();
  };
  Status s = internal::RunAttemptLoop(
      state->db.get(), options, op,
      [&options](uint32_t i, Span* span) {
        internal::Backoff(options, i, span);
      },
      [&](rocksdb::Transaction* txn) -> AttemptResult {
        undo_staged_bytes();
        return stage(txn, &bytes);
      },
      &state->txn_pool);
  if (s.ok()) {
    internal::SubtractClamped(&state->total_store_bytes, bytes.reclaimed);
  } else {
    undo_staged_bytes();
  }
  return s;
}

}  // namespace

Status Store::Put(std::string_view key, std::string_view value) {
  internal::StoreState& state = *state_;
  if (state.db == nullptr) {
    return internal::ClosedStatus(*state_);
  }
  internal::TracedOp op(internal::TracedOpKind::kPut, options_, key, value);

  // Computed once for every attempt.
  std::string content_hash;
  if (!ContentHash(options_, value, &op, &content_hash)) {
    return op.Finish(Status::Aborted(internal::msg::kDigestFailed));
  }

  const PutContext ctx{options_, state.families, &state.total_store_bytes};
  return RunPutAttempts(
      options_, &state, &op,
      [&](rocksdb::Transaction* txn, AttemptBytes* bytes) -> AttemptResult {
        ObjectIdSource ids;
        AttemptResult result =
            StagePair(txn, ctx, key, value, content_hash, GetWallClockMicros(),
                      &ids, &op, bytes);
        if (result.kind() == AttemptResult::Kind::kFinish &&
            result.status().ok()) {
          // Nothing to write: let go of the locks at once.
          txn->Rollback().PermitUncheckedError();
        }
        return result;
      });
}

Status Store::PutMany(const std::vector<KeyValueView>& pairs) {
  internal::StoreState& state = *state_;
  if (state.db == nullptr) {
    return internal::ClosedStatus(*state_);
  }
  internal::TracedOp::Batch batch;
  batch.items = pairs.size();
  for (const KeyValueView& pair : pairs) {
    batch.key_bytes += pair.first.size();
    batch.value_bytes += pair.second.size();
  }
  internal::TracedOp op(internal::TracedOpKind::kPutMany, options_, batch);
  if (pairs.empty()) return op.Finish(Status::OK());

  // Computed once for every attempt.
  std::vector<std::string> content_hashes(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (!ContentHash(options_, pairs[i].second, &op, &content_hashes[i])) {
      return op.Finish(Status::Aborted(internal::msg::kDigestFailed));
    }
  }

  // Pairs are staged in order in one transaction, which reads its own
  // writes: a later pair with the key of an earlier one finds the earlier
  // pair's mapping and releases it, and a later pair with the content of an
  // earlier one finds the object it staged.
  const PutContext ctx{options_, state.families, &state.total_store_bytes};
  return RunPutAttempts(
      options_, &state, &op,
      [&](rocksdb::Transaction* txn, AttemptBytes* bytes) -> AttemptResult {
        const uint64_t now = GetWallClockMicros();
        ObjectIdSource ids(pairs.size());
        bool staged = false;
        for (size_t i = 0; i < pairs.size(); ++i) {
          AttemptResult result =
              StagePair(txn, ctx, pairs[i].first, pairs[i].second,
                        content_hashes[i], now, &ids, &op, bytes);
          if (result.kind() == AttemptResult::Kind::kCommit) {
            staged = true;
          } else if (result.kind() == AttemptResult::Kind::kRetry ||
                     !result.status().ok()) {
            return result;
          }
        }
        if (staged) return AttemptResult::Commit();
        txn->Rollback().PermitUncheckedError();
        return AttemptResult::Finish(Status::OK());
      });
}

}  // namespace vellamor
