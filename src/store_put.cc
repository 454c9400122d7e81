// Copyright 2026 The Vellamor Authors.
//
// Put and PutMany: the deduplicating writes.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "messages.h"
#include "process_guard.h"
#include "reporting.h"
#include "store_access.h"
#include "store_put_hashed.h"
#include "store_state.h"
#include "txn_retry.h"
#include "vellamor/store.h"
#include "write_staging.h"

namespace vellamor {

using internal::AttemptBytes;
using internal::AttemptResult;
using internal::ObjectIdSource;
using internal::PutContext;

Status Store::Put(std::string_view key, std::string_view value) {
  internal::StoreState& state = *state_;
  if (state.db == nullptr) {
    return internal::ClosedStatus(*state_);
  }
  if (state.reader != nullptr) return internal::ReadOnlyStatus();
  internal::TracedOp op(internal::TracedOpKind::kPut, options_, key, value);

  // Computed once for every attempt.
  std::string content_hash;
  if (!internal::ContentHash(options_, value, &op, &content_hash)) {
    return op.Finish(Status::Aborted(internal::msg::kDigestFailed));
  }

  internal::ReleaseLocking release_locking = internal::ReleaseLocking::kIfFree;
  const PutContext ctx{options_, state.families, &state.total_store_bytes,
                       &release_locking};
  return internal::RunPutAttempts(
      options_, &state, &op,
      [&](rocksdb::Transaction* txn, AttemptBytes* bytes) -> AttemptResult {
        ObjectIdSource ids;
        AttemptResult result =
            internal::StagePair(txn, ctx, key, value, content_hash,
                                GetWallClockMicros(), &ids, &op, bytes);
        if (result.kind() == AttemptResult::Kind::kFinish &&
            result.status().ok()) {
          // Nothing to write: let go of the locks at once.
          txn->Rollback().PermitUncheckedError();
        }
        return result;
      });
}

namespace {

// Stores `pairs` in one transaction as PutMany does, with `content_hashes[i]`
// the content hash of `pairs[i].second`, under `op`.
Status PutManyHashed(const Store& store, const Options& options,
                     internal::StoreState* state, internal::TracedOp* op,
                     const std::vector<KeyValueView>& pairs,
                     const std::vector<std::string>& content_hashes) {
  // Pairs are staged in order in one transaction (see StageInOrder), once
  // their locks are held (see LockSteps).
  internal::ReleaseLocking release_locking = internal::ReleaseLocking::kHeld;
  const PutContext ctx{options, state->families, &state->total_store_bytes,
                       &release_locking};
  std::vector<std::string_view> keys;
  keys.reserve(pairs.size());
  for (const KeyValueView& pair : pairs) keys.push_back(pair.first);
  return internal::RunPutAttempts(
      options, state, op,
      [&](rocksdb::Transaction* txn, AttemptBytes* bytes) -> AttemptResult {
        std::optional<AttemptResult> refused =
            internal::LockSteps(txn, state->families, keys, content_hashes);
        if (refused.has_value()) return *std::move(refused);
        const uint64_t now = store.GetWallClockMicros();
        ObjectIdSource ids(pairs.size());
        return internal::StageInOrder(txn, pairs.size(), [&](size_t i) {
          return internal::StagePair(txn, ctx, pairs[i].first, pairs[i].second,
                                     content_hashes[i], now, &ids, op, bytes);
        });
      });
}

// The opening step of a PutMany call on `pairs`.
internal::TracedOp::Batch BatchOf(const std::vector<KeyValueView>& pairs) {
  internal::TracedOp::Batch batch;
  batch.items = pairs.size();
  for (const KeyValueView& pair : pairs) {
    batch.key_bytes += pair.first.size();
    batch.value_bytes += pair.second.size();
  }
  return batch;
}

}  // namespace

Status Store::PutMany(const std::vector<KeyValueView>& pairs) {
  internal::StoreState& state = *state_;
  if (state.db == nullptr) {
    return internal::ClosedStatus(*state_);
  }
  if (state.reader != nullptr) return internal::ReadOnlyStatus();
  internal::TracedOp op(internal::TracedOpKind::kPutMany, options_,
                        BatchOf(pairs));
  if (pairs.empty()) return op.Finish(Status::OK());

  // Computed once for every attempt.
  std::vector<std::string> content_hashes(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (!internal::ContentHash(options_, pairs[i].second, &op,
                               &content_hashes[i])) {
      return op.Finish(Status::Aborted(internal::msg::kDigestFailed));
    }
  }
  return PutManyHashed(*this, options_, &state, &op, pairs, content_hashes);
}

namespace internal {

Status PutManyWithHashes(Store* store, const std::vector<KeyValueView>& pairs,
                         const std::vector<std::string>& content_hashes) {
  StoreState& state = StoreAccess::state(*store);
  if (state.db == nullptr) return ClosedStatus(state);
  if (state.reader != nullptr) return ReadOnlyStatus();
  const Options& options = StoreAccess::options(*store);
  TracedOp op(TracedOpKind::kPutMany, options, BatchOf(pairs));
  if (pairs.empty()) return op.Finish(Status::OK());
  return PutManyHashed(*store, options, &state, &op, pairs, content_hashes);
}

}  // namespace internal

}  // namespace vellamor
