// Copyright 2026 The Vellamor Authors.
//
// The staging steps that the writers share (Put, PutMany, DeleteMany and
// Write): the put of one key/value pair, the delete of one key, the staging
// of a sequence of such steps in one transaction, the attempt loop with the
// running-total rule, and the batch writer built on them that PutMany,
// DeleteMany and Write share. Nothing here begins or commits a transaction
// except the attempt loop.

#ifndef VELLAMOR_SRC_WRITE_STAGING_H_
#define VELLAMOR_SRC_WRITE_STAGING_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock_util.h"
#include "content_hash.h"
#include "refcount.h"
#include "reporting.h"
#include "rocksdb/utilities/transaction.h"
#include "store_state.h"
#include "txn_retry.h"
#include "vellamor/options.h"
#include "vellamor/store.h"

namespace vellamor {
namespace internal {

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
  explicit ObjectIdSource(size_t count);

  // Returns the next fresh id.
  std::string Next();

 private:
  std::vector<std::string> ids_;
  size_t next_ = 0;
};

// How the steps of a call lock the hash entry of an object they release
// (step 2 of the lock order, refcount.h).
enum class ReleaseLocking {
  // LockSteps took every hash entry the steps touch before the first step
  // (every batch does).
  kHeld,
  // Only when the object is reclaimed, and only if no one holds the entry
  // (see ReleaseReference); a single put or delete starts so. When someone
  // does, the step switches to kInOrder and the attempt is retried.
  kIfFree,
  // Before anything of the object, in hash order with the entry of the new
  // content.
  kInOrder,
};

// What the keys of a batch name, as LockSteps read them under the keys'
// locks, kept up to date by the steps that change a key's mapping: a step
// learns what its key names without reading it again, and a step on the key
// of an earlier one finds what that one staged, as a read of the
// transaction would.
class KeyMappings {
 public:
  // Forgets every key; each attempt reads them afresh.
  void Clear() { entries_.clear(); }

  // Records that `key` names `object_id`, or nothing when `present` is
  // false. The bytes of `key` are not copied: a batch's keys outlive it.
  void Set(std::string_view key, std::string_view object_id, bool present);

  // The object id `key` names, or null when it names nothing; `*held` tells
  // whether `key` was set at all.
  const std::string* Find(std::string_view key, bool* held) const;

 private:
  struct Entry {
    std::string_view key;
    bool present;
    std::string object_id;
  };
  // Where `key` is, or would go.
  std::vector<Entry>::const_iterator Position(std::string_view key) const;

  std::vector<Entry> entries_;  // in key order
};

// What a call of the writers needs for each of its steps.
struct PutContext {
  const Options& options;
  const StoreFamilies& families;
  std::atomic<uint64_t>* total_store_bytes;
  // The call's release locking, which a step may move from kIfFree to
  // kInOrder for the next attempt.
  ReleaseLocking* release_locking;
  // A batch's: what its keys name (LockSteps). Null for a single put or
  // delete, whose step reads its key itself.
  KeyMappings* mappings = nullptr;
};

// Byte figures of one attempt: the sizes of the new objects it staged (already
// counted in the running total) and of the objects it reclaims (taken out of
// the total once the attempt committed).
struct AttemptBytes {
  uint64_t staged = 0;
  uint64_t reclaimed = 0;
  // Keys added less keys removed, and objects that gained their first
  // reference less those that lost their last: applied to the store's
  // running counts once the attempt committed.
  int64_t keys = 0;
  int64_t referenced_objects = 0;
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
                        ObjectIdSource* ids, TracedOp* op, AttemptBytes* bytes);

// Stages the delete of `key` inside `txn`: the locking read of the key, the
// removal of its mapping and the release of the object it named (reclaimed
// when that was its last reference and the options collect garbage; its
// size then goes to `bytes->reclaimed`). `*existed` tells whether the key
// was there.
// Returns Commit() when it staged writes, Finish(OK) when the key does not
// exist (nothing staged), Retry(reason) for a retryable status at the
// locking read, and Finish(status) for any other failure (the caller
// discards `txn`).
AttemptResult StageKeyDelete(rocksdb::Transaction* txn, const PutContext& ctx,
                             std::string_view key, TracedOp* op,
                             AttemptBytes* bytes, bool* existed);

// Takes the first two steps of the lock order (refcount.h) for a whole batch
// before its first step is staged (ReleaseLocking::kHeld): the locks of
// `sorted_keys` in that order, with what each names recorded in `*mappings`
// (cleared first), then those of the hash entries of
// `sorted_hashes` and of the objects the keys name now, in hash order. Both
// come sorted without repeats (SortedUnique), once per call. A step staged
// afterwards changes only objects of those hashes, or new ones.
// Returns nothing when every lock is held, or the attempt's result for a
// failed locking read: Retry(reason) for a retryable status, Finish(status)
// for any other.
std::optional<AttemptResult> LockSteps(
    rocksdb::Transaction* txn, const StoreFamilies& families,
    const std::vector<std::string_view>& sorted_keys,
    const std::vector<std::string_view>& sorted_hashes, KeyMappings* mappings);

// Sorts `*items` and drops the repeats.
void SortedUnique(std::vector<std::string_view>* items);

// Stages `count` steps in order in one transaction, `stage_step(i)` staging
// step i and returning what StagePair and StageKeyDelete return. The
// transaction reads its own writes, so a step sees what the earlier ones
// staged: a later step on the key of an earlier one finds the earlier
// mapping, and a put of the content of an earlier one finds the object it
// staged. Returns the first retry or failure at once; otherwise Commit()
// when any step staged writes, and Finish(OK) after rolling `txn` back (so
// that its locks go at once) when none did.
template <typename StageStep>
AttemptResult StageInOrder(rocksdb::Transaction* txn, size_t count,
                           StageStep&& stage_step) {
  bool staged = false;
  for (size_t i = 0; i < count; ++i) {
    AttemptResult result = stage_step(i);
    if (result.kind() == AttemptResult::Kind::kCommit) {
      staged = true;
    } else if (result.kind() == AttemptResult::Kind::kRetry ||
               !result.status().ok()) {
      return result;
    }
  }
  if (staged) return AttemptResult::Commit();
  txn->Rollback().PermitUncheckedError();
  return AttemptResult::Finish(rocksdb::Status::OK());
}

// Runs the attempts of a writer under the store's retry policy.
// `stage(txn, bytes)` stages one attempt's writes in `txn` and adds to
// `*bytes`. The running total counts a new object from the moment it is
// staged, so that a removal committed right after the writer's commit never
// finds it missing; an attempt that does not commit takes its bytes back out
// before the next one starts, and a call that fails takes back the last
// attempt's. Reclaimed bytes leave the total once the writer committed.
template <typename Stage>
rocksdb::Status RunPutAttempts(const Options& options, StoreState* state,
                               TracedOp* op, Stage&& stage) {
  AttemptBytes bytes;
  auto undo_staged_bytes = [&] {
    SubtractClamped(&state->total_store_bytes, bytes.staged);
    bytes = AttemptBytes();
  };
  rocksdb::Status s = RunAttemptLoop(
      state->db.get(), options, op,
      [&options](uint32_t i, Span* span) { Backoff(options, i, span); },
      [&](rocksdb::Transaction* txn) -> AttemptResult {
        undo_staged_bytes();
        return stage(txn, &bytes);
      },
      &state->txn_pool);
  if (s.ok()) {
    SubtractClamped(&state->total_store_bytes, bytes.reclaimed);
    state->counts.Add(bytes.keys, bytes.referenced_objects);
  } else {
    undo_staged_bytes();
  }
  return s;
}

// One step of a batch: the put of `value` (whose content hash is
// `content_hash`) under `key`, or the delete of `key`.
struct BatchStep {
  bool put;
  std::string_view key;
  std::string_view value;
  std::string_view content_hash;
};

// Runs the attempts of a batch of `count` steps, `step_of(i)` giving step i
// (a BatchStep), under `op`: each attempt takes the
// locks of every step (LockSteps), reads the wall-clock time of the new
// objects from the clock of the options `clock` (not at all when null) and
// stages the steps in order (StageInOrder). `*existed_count`, when not null,
// receives on OK how many of the deletes of the committed attempt found their
// key. Returns what RunPutAttempts returns.
template <typename StepOf>
rocksdb::Status RunBatchAttempts(const Options& options, StoreState* state,
                                 TracedOp* op, const Options* clock,
                                 size_t count, StepOf&& step_of,
                                 uint64_t* existed_count = nullptr) {
  // The locks are the same for every attempt but for the objects the keys
  // name, which LockSteps reads afresh.
  std::vector<std::string_view> keys;
  std::vector<std::string_view> hashes;
  keys.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const BatchStep step = step_of(i);
    keys.push_back(step.key);
    if (step.put) hashes.push_back(step.content_hash);
  }
  const size_t puts = hashes.size();
  SortedUnique(&keys);
  SortedUnique(&hashes);

  ReleaseLocking release_locking = ReleaseLocking::kHeld;
  KeyMappings mappings;
  const PutContext ctx{options, state->families, &state->total_store_bytes,
                       &release_locking, &mappings};
  // Counted afresh by each attempt; the committed attempt's count is the
  // answer. A key deleted twice existed at most once.
  uint64_t existed = 0;
  const rocksdb::Status s = RunPutAttempts(
      options, state, op,
      [&](rocksdb::Transaction* txn, AttemptBytes* bytes) -> AttemptResult {
        existed = 0;
        std::optional<AttemptResult> refused =
            LockSteps(txn, state->families, keys, hashes, &mappings);
        if (refused.has_value()) return *std::move(refused);
        const uint64_t now = clock != nullptr ? WallClockMicros(*clock) : 0;
        ObjectIdSource ids(puts);
        return StageInOrder(txn, count, [&](size_t i) {
          const BatchStep step = step_of(i);
          if (step.put) {
            return StagePair(txn, ctx, step.key, step.value, step.content_hash,
                             now, &ids, op, bytes);
          }
          bool key_existed = false;
          AttemptResult result =
              StageKeyDelete(txn, ctx, step.key, op, bytes, &key_existed);
          if (key_existed) ++existed;
          return result;
        });
      });
  if (s.ok() && existed_count != nullptr) *existed_count = existed;
  return s;
}

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_WRITE_STAGING_H_
