// Copyright 2026 The Vellamor Authors.
//
// Put: the deduplicating write.

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "clock_util.h"
#include "internal/coding.h"
#include "internal/lru_key.h"
#include "internal/normalize.h"
#include "internal/object_id.h"
#include "internal/object_meta.h"
#include "messages.h"
#include "names.h"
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

constexpr size_t kSha256Bytes = 32;

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Computes the raw SHA-256 of `bytes` into `*digest`. Returns false when the
// digest cannot be computed; `*digest` is then unspecified.
bool Sha256(std::string_view bytes, std::string* digest) {
  std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> ctx(EVP_MD_CTX_new());
  if (ctx == nullptr) return false;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out, &length) != 1 ||
      length != kSha256Bytes) {
    return false;
  }
  digest->assign(reinterpret_cast<const char*>(out), length);
  return true;
}

// Computes the content hash of `value` into `*content_hash`: the SHA-256 of
// its canonical form, which is the value itself unless the options normalize
// values of its size. Reports the normalization and hashing times and the
// normalized size on `op`. Returns false when the digest cannot be computed.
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
        metric::kPutNormalizeUs,
        static_cast<int64_t>(internal::SteadyMicros() - normalize_start));
    op->SetIntAttribute(internal::attr::kNormalizedBytes,
                        static_cast<int64_t>(normalized.size()));
    canonical = normalized;
  }
  if (!Sha256(canonical, content_hash)) return false;
  metrics.Histogram(
      metric::kPutSha256Us,
      static_cast<int64_t>(internal::SteadyMicros() - hash_start));
  return true;
}

// Stages the five records of a new object holding `value` under a fresh id,
// which goes to `*object_id`: the value, its metadata (created and accessed
// at `now`), its LRU entry, the dedup entry of `content_hash` and a count of
// 0, which the caller raises for the key that refers to it. Each write counts
// in `op->staged_writes` once staged.
// Returns OK, or the status of the first write that failed (the caller then
// discards `txn`).
Status StageNewObject(rocksdb::Transaction* txn,
                      const internal::StoreFamilies& families,
                      std::string_view content_hash, std::string_view value,
                      uint64_t now, internal::TracedOp* op,
                      std::string* object_id) {
  *object_id = internal::RandomObjectId128();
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

}  // namespace

Status Store::Put(std::string_view key, std::string_view value) {
  internal::StoreState& state = *state_;
  if (state.db == nullptr) {
    return Status::InvalidArgument(internal::msg::kDbClosed);
  }
  const internal::StoreFamilies& families = state.families;
  internal::TracedOp op(internal::TracedOpKind::kPut, options_, key, value);
  const internal::Metrics& metrics = op.metrics();

  // Computed once for every attempt.
  std::string content_hash;
  if (!ContentHash(options_, value, &op, &content_hash)) {
    return op.Finish(Status::Aborted(internal::msg::kDigestFailed));
  }

  const rocksdb::ReadOptions read_options;
  // The running total counts a new object from the moment it is staged, so
  // that a removal committed right after this Put's commit never finds it
  // missing; an attempt that does not commit takes its bytes back out.
  // Reclaimed bytes leave the total once the reclaiming attempt committed.
  uint64_t staged_bytes = 0;
  uint64_t reclaimed_bytes = 0;
  auto undo_staged_bytes = [&] {
    internal::SubtractClamped(&state.total_store_bytes, staged_bytes);
    staged_bytes = 0;
  };
  auto attempt = [&](rocksdb::Transaction* txn) -> AttemptResult {
    undo_staged_bytes();
    reclaimed_bytes = 0;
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
    s = txn->GetForUpdate(read_options, families.dedup_index, content_hash,
                          &target_id, /*exclusive=*/true);
    if (s.ok()) {
      // Reuse the existing object as it is: its value, metadata and access
      // time stay untouched.
      metrics.Counter(metric::kPutDedupHitTotal, 1);
      op.dedup_hit = true;
    } else if (s.IsNotFound()) {
      metrics.Counter(metric::kPutDedupMissTotal, 1);
      metrics.Counter(metric::kPutObjectCreatedTotal, 1);
      op.dedup_hit = false;
      s = StageNewObject(txn, families, content_hash, value,
                         GetWallClockMicros(), &op, &target_id);
      if (!s.ok()) return AttemptResult::Finish(s);
      state.total_store_bytes.fetch_add(value.size(),
                                        std::memory_order_acq_rel);
      staged_bytes = value.size();
    } else if (internal::IsRetryable(s)) {
      return AttemptResult::Retry(event::kRetryDedupLock);
    } else {
      return AttemptResult::Finish(s);
    }

    op.had_old = had_old;
    if (had_old && old_id == target_id) {
      op.noop_overwrite = true;
      metrics.Counter(metric::kPutNoopOverwriteTotal, 1);
      txn->Rollback().PermitUncheckedError();
      return AttemptResult::Finish(Status::OK());
    }

    s = txn->Put(families.user_kv, key, target_id);
    if (!s.ok()) return AttemptResult::Finish(s);
    ++op.staged_writes;

    uint64_t count = 0;
    s = internal::AdjustRefcount(txn, families.refcount, target_id, +1, &count);
    if (!s.ok()) return AttemptResult::Finish(s);
    ++op.staged_writes;

    if (had_old) {
      s = internal::ReleaseReference(txn, families, old_id, options_.enable_gc,
                                     &op, &reclaimed_bytes);
      if (!s.ok()) return AttemptResult::Finish(s);
    }
    return AttemptResult::Commit();
  };

  Status s = internal::RunAttemptLoop(
      state.db.get(), options_, &op,
      [this](uint32_t i, Span* span) { internal::Backoff(options_, i, span); },
      attempt);
  if (s.ok()) {
    internal::SubtractClamped(&state.total_store_bytes, reclaimed_bytes);
  } else {
    undo_staged_bytes();
  }
  return s;
}

}  // namespace vellamor
