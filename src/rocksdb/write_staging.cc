// Copyright 2026 The Vellamor Authors.

#include "write_staging.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock_util.h"
#include "content_hash.h"
#include "internal/object_id.h"
#include "internal/object_meta.h"
#include "names.h"
#include "object_records.h"
#include "refcount.h"

namespace vellamor {
namespace internal {
namespace {

// Whether `meta`, the metadata of an object as it was read, makes the object
// expired at `now`: a record that is not set never expires, as for Get.
bool ExpiredAt(const Options& options, const ObjectMeta& meta, uint64_t now) {
  return meta.IsSet() &&
         IsExpired(now, meta.created_at_us, options.default_ttl_seconds);
}

// Renews `object_id` when it has expired: a put of its content is a fresh
// write of that content, so the object counts as created at `now`. Its
// metadata is rewritten under its lock with both times set to `now`, and its
// LRU entry moves to `now` (StageAccessMove); the value and count are not
// touched. An object that has not expired, or has no metadata, is left
// exactly as it is (read without a lock). `*renewed` tells whether writes
// were staged.
// Returns OK, or the status of a failed read or write.
Status RenewIfExpired(StagedWrites* writes, const StoreFamilies& families,
                      const Options& options, std::string_view object_id,
                      uint64_t now, TracedOp* op, bool* renewed) {
  *renewed = false;
  if (options.default_ttl_seconds == 0) return Status::OK();
  // Decided again under the lock: a concurrent renewal may have come first.
  ObjectMeta meta;
  for (const MetaLock lock : {MetaLock::kNone, MetaLock::kExclusive}) {
    const Status s =
        ReadObjectMeta(writes->txn(), families, object_id, lock, &meta);
    if (s.IsNotFound()) return Status::OK();
    if (!s.ok()) return s;
    if (!ExpiredAt(options, meta, now)) return Status::OK();
  }
  const Status s = StageAccessMove(writes, families, object_id, meta, now,
                                   AccessMove::kRenew);
  if (!s.ok()) return s;
  *renewed = true;
  op->metrics().Counter(op->names().pairs.object_renewed_total, 1);
  op->AddEvent(event::kTtlRenewObject);
  return Status::OK();
}

// Reads what `key` names into `*object_id`, under the key's lock: from the
// batch's mappings when they hold the key, with a locking read otherwise.
// Returns OK, NotFound, or the status of the failed read.
Status LockedMapping(rocksdb::Transaction* txn, const PutContext& ctx,
                     std::string_view key, std::string* object_id) {
  if (ctx.mappings != nullptr) {
    bool held = false;
    const std::string* named = ctx.mappings->Find(key, &held);
    if (held) {
      if (named == nullptr) return Status::NotFound();
      *object_id = *named;
      return Status::OK();
    }
  }
  return txn->GetForUpdate(rocksdb::ReadOptions(),
                           ctx.families[Family::kUserKv], key, object_id,
                           /*exclusive=*/true);
}

// Releases a key's reference to `object_id` under the call's release
// locking (ReleaseReference), and adds to `*bytes` what that reclaims and
// the object that lost its last reference. When the object's hash entry was
// held by another writer (IsContentTaken), the call's next attempt locks it
// in order. Returns ReleaseReference's status.
Status ReleaseKeyReference(rocksdb::Transaction* txn, const PutContext& ctx,
                           std::string_view object_id, TracedOp* op,
                           AttemptBytes* bytes) {
  uint64_t reclaimed = 0;
  bool last = false;
  const Status s = ReleaseReference(
      txn, ctx.families, object_id, ctx.options.enable_gc, op, &reclaimed,
      *ctx.release_locking != ReleaseLocking::kIfFree,
      ctx.options.lock_timeout_ms, &last);
  if (IsContentTaken(s)) *ctx.release_locking = ReleaseLocking::kInOrder;
  if (!s.ok()) return s;
  bytes->reclaimed += reclaimed;
  if (last) --bytes->referenced_objects;
  return s;
}

// The end of a step that staged its writes with `status` as the last
// outcome: Commit() on OK, a retry after ReleaseKeyReference met a held hash
// entry, the end of the attempt otherwise.
AttemptResult StepStaged(const Status& status) {
  if (IsContentTaken(status)) {
    return AttemptResult::Retry(event::kRetryDedupLock);
  }
  if (!status.ok()) return AttemptResult::Finish(status);
  return AttemptResult::Commit();
}

// The outcome of a failed locking read at a retry point: a retry (with
// `reason` as its event) for a retryable status, the end of the attempt for
// any other. A deadlock refusal ends the attempt too, so that the attempt
// loop retries it under its own event, "retry.deadlock": the figures then
// tell deadlocks apart from lock waits that ran out.
AttemptResult RetryOrFinish(const Status& status, std::string_view reason) {
  if (IsRetryable(status) && !IsDeadlock(status)) {
    return AttemptResult::Retry(reason);
  }
  return AttemptResult::Finish(status);
}

}  // namespace

ObjectIdSource::ObjectIdSource(size_t count) {
  ids_.reserve(count);
  for (size_t i = 0; i < count; ++i) ids_.push_back(RandomObjectId128());
  std::sort(ids_.begin(), ids_.end());
}

std::string ObjectIdSource::Next() {
  if (next_ < ids_.size()) return std::move(ids_[next_++]);
  return RandomObjectId128();
}

AttemptResult StagePair(rocksdb::Transaction* txn, const PutContext& ctx,
                        std::string_view key, std::string_view value,
                        std::string_view content_hash, uint64_t now,
                        ObjectIdSource* ids, TracedOp* op,
                        AttemptBytes* bytes) {
  const StoreFamilies& families = ctx.families;
  const OperationNames::Pairs& names = op->names().pairs;
  const Metrics& metrics = op->metrics();
  StagedWrites writes(txn, &op->staged_writes);

  std::string old_id;
  Status s = LockedMapping(txn, ctx, key, &old_id);
  bool had_old = false;
  if (s.ok()) {
    had_old = true;
  } else if (!s.IsNotFound()) {
    return RetryOrFinish(s, event::kRetryUserKeyLock);
  }

  // The hash entry of the object the key names now is locked together with
  // the new content's, in hash order (the lock order of refcount.h).
  std::string old_hash;
  bool lock_old_hash = false;
  if (had_old && *ctx.release_locking == ReleaseLocking::kInOrder) {
    s = ContentHashOf(txn, families, old_id, &old_hash);
    if (s.ok()) {
      lock_old_hash = old_hash != content_hash;
    } else if (!s.IsNotFound()) {
      return AttemptResult::Finish(s);
    }
  }
  if (lock_old_hash && old_hash < content_hash) {
    s = LockContent(txn, families, old_hash);
    if (!s.ok() && !s.IsNotFound()) {
      return RetryOrFinish(s, event::kRetryDedupLock);
    }
  }
  std::string target_id;
  bool renewed = false;
  s = LockContent(txn, families, content_hash, &target_id);
  if (lock_old_hash && old_hash > content_hash && (s.ok() || s.IsNotFound())) {
    const Status locked = LockContent(txn, families, old_hash);
    if (!locked.ok() && !locked.IsNotFound()) {
      return RetryOrFinish(locked, event::kRetryDedupLock);
    }
  }
  if (s.ok()) {
    // Reuse the existing object: its value, metadata and access time stay
    // untouched, unless it has expired.
    metrics.Counter(names.dedup_hit_total, 1);
    op->dedup_hit = true;
    s = RenewIfExpired(&writes, families, ctx.options, target_id, now, op,
                       &renewed);
    if (!s.ok()) return AttemptResult::Finish(s);
  } else if (s.IsNotFound()) {
    metrics.Counter(names.dedup_miss_total, 1);
    metrics.Counter(names.object_created_total, 1);
    op->dedup_hit = false;
    target_id = ids->Next();
    s = StageNewObject(&writes, families, target_id, content_hash, value, now);
    if (!s.ok()) return AttemptResult::Finish(s);
    ctx.total_store_bytes->fetch_add(value.size(), std::memory_order_acq_rel);
    bytes->staged += value.size();
  } else {
    return RetryOrFinish(s, event::kRetryDedupLock);
  }

  op->had_old = had_old;
  if (had_old && old_id == target_id) {
    op->noop_overwrite = true;
    metrics.Counter(names.noop_overwrite_total, 1);
    return renewed ? AttemptResult::Commit()
                   : AttemptResult::Finish(Status::OK());
  }

  s = writes.Put(families[Family::kUserKv], key, target_id);
  if (!s.ok()) return AttemptResult::Finish(s);
  if (ctx.mappings != nullptr) ctx.mappings->Set(key, target_id, true);
  if (!had_old) ++bytes->keys;

  // The two counts in object-id order.
  auto raise = [&]() -> Status {
    uint64_t count = 0;
    const Status raised = AdjustRefcount(&writes, families[Family::kRefcount],
                                         target_id, +1, &count);
    if (raised.ok() && count == 1) ++bytes->referenced_objects;
    return raised;
  };
  auto release = [&] {
    return ReleaseKeyReference(txn, ctx, old_id, op, bytes);
  };
  if (had_old && old_id < target_id) {
    s = release();
    if (s.ok()) s = raise();
  } else {
    s = raise();
    if (s.ok() && had_old) s = release();
  }
  return StepStaged(s);
}

AttemptResult StageKeyDelete(rocksdb::Transaction* txn, const PutContext& ctx,
                             std::string_view key, TracedOp* op,
                             AttemptBytes* bytes, bool* existed) {
  *existed = false;
  const StoreFamilies& families = ctx.families;
  std::string object_id;
  Status s = LockedMapping(txn, ctx, key, &object_id);
  if (s.IsNotFound()) return AttemptResult::Finish(Status::OK());
  if (!s.ok()) return RetryOrFinish(s, event::kRetryUserKeyLock);
  *existed = true;

  // The object's hash entry before anything of the object (the lock order
  // of refcount.h); an object without readable metadata has none.
  if (*ctx.release_locking == ReleaseLocking::kInOrder) {
    std::string content_hash;
    s = ContentHashOf(txn, families, object_id, &content_hash);
    if (s.ok()) {
      s = LockContent(txn, families, content_hash);
      if (!s.ok() && !s.IsNotFound()) {
        return RetryOrFinish(s, event::kRetryDedupLock);
      }
    } else if (!s.IsNotFound()) {
      return AttemptResult::Finish(s);
    }
  }

  StagedWrites writes(txn, &op->staged_writes);
  s = writes.Delete(families[Family::kUserKv], key);
  if (!s.ok()) return AttemptResult::Finish(s);
  if (ctx.mappings != nullptr) ctx.mappings->Set(key, {}, false);

  --bytes->keys;
  return StepStaged(ReleaseKeyReference(txn, ctx, object_id, op, bytes));
}

std::optional<AttemptResult> LockSteps(
    rocksdb::Transaction* txn, const StoreFamilies& families,
    const std::vector<std::string_view>& sorted_keys,
    const std::vector<std::string_view>& sorted_hashes, KeyMappings* mappings) {
  const rocksdb::ReadOptions read_options;
  mappings->Clear();
  std::string old_id;
  std::vector<std::string> old_hashes;
  for (std::string_view key : sorted_keys) {
    Status s =
        txn->GetForUpdate(read_options, families[Family::kUserKv], key, &old_id,
                          /*exclusive=*/true);
    if (s.IsNotFound()) {
      mappings->Set(key, {}, false);
      continue;
    }
    if (!s.ok()) return RetryOrFinish(s, event::kRetryUserKeyLock);
    mappings->Set(key, old_id, true);
    std::string old_hash;
    s = ContentHashOf(txn, families, old_id, &old_hash);
    if (s.ok()) {
      old_hashes.push_back(std::move(old_hash));
    } else if (!s.IsNotFound()) {
      return AttemptResult::Finish(s);
    }
  }
  std::vector<std::string_view> hashes;
  hashes.reserve(sorted_hashes.size() + old_hashes.size());
  hashes.insert(hashes.end(), sorted_hashes.begin(), sorted_hashes.end());
  hashes.insert(hashes.end(), old_hashes.begin(), old_hashes.end());
  SortedUnique(&hashes);
  for (std::string_view hash : hashes) {
    if (hash.empty()) continue;  // metadata that records no hash
    const Status s = LockContent(txn, families, hash);
    if (!s.ok() && !s.IsNotFound()) {
      return RetryOrFinish(s, event::kRetryDedupLock);
    }
  }
  return std::nullopt;
}

std::vector<KeyMappings::Entry>::const_iterator KeyMappings::Position(
    std::string_view key) const {
  return std::lower_bound(
      entries_.begin(), entries_.end(), key,
      [](const Entry& entry, std::string_view k) { return entry.key < k; });
}

void KeyMappings::Set(std::string_view key, std::string_view object_id,
                      bool present) {
  auto it = entries_.begin() + (Position(key) - entries_.cbegin());
  if (it == entries_.end() || it->key != key) {
    it = entries_.insert(it, Entry{key, present, std::string()});
  }
  it->present = present;
  it->object_id.assign(object_id.data(), object_id.size());
}

const std::string* KeyMappings::Find(std::string_view key, bool* held) const {
  const auto it = Position(key);
  *held = it != entries_.end() && it->key == key;
  return *held && it->present ? &it->object_id : nullptr;
}

void SortedUnique(std::vector<std::string_view>* items) {
  std::sort(items->begin(), items->end());
  items->erase(std::unique(items->begin(), items->end()), items->end());
}

}  // namespace internal
}  // namespace vellamor
