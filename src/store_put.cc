// Copyright 2026 The Vellamor Authors.
//
// Put and PutMany: the deduplicating writes.

#include <string>
#include <string_view>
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

// Checks the store's state, hashes the value, then stages a single pair through the same
// StageInOrder and StagePair steps inside RunPutAttempts. The null check on `db` comes first, so a
// closed store is reported as closed even if `reader` is set. Both refusals return before `op`
// exists, so they never pass through op.Finish.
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

  // Declared outside the attempt lambda and passed by address in `ctx`, so a mode changed during
  // one attempt is still in force for the next. `ids` and the timestamp, by contrast, are made
  // anew in each attempt.
  internal::ReleaseLocking release_locking = internal::ReleaseLocking::kIfFree;
  const PutContext ctx{options_, state.families, &state.total_store_bytes,
                       &release_locking};
  return internal::RunPutAttempts(
      options_, &state, &op,
      [&](rocksdb::Transaction* txn, AttemptBytes* bytes) -> AttemptResult {
        // A put with nothing to write lets go of its locks at once, as a
        // batch does.
        ObjectIdSource ids;
        return internal::StageInOrder(txn, 1, [&](size_t) {
          return internal::StagePair(txn, ctx, key, value, content_hash,
                                     GetWallClockMicros(), &ids, &op, bytes);
        });
      });
}

namespace {

// PutMany of `pairs` on `store`, with `given_hashes[i]` as the content hash
// of `pairs[i].second` when `given_hashes` is not null, and the hashes
// computed otherwise.
Status PutManyOf(const Store& store, const Options& options,
                 internal::StoreState* state,
                 const std::vector<KeyValueView>& pairs,
                 const std::vector<std::string>* given_hashes) {
  if (state->db == nullptr) return internal::ClosedStatus(*state);
  if (state->reader != nullptr) return internal::ReadOnlyStatus();
  internal::TracedOp::Batch batch;
  batch.items = pairs.size();
  // The totals must be complete before `op` is built, because it takes them in its constructor.
  // Pairs ("a", "xyz") and ("bc", "") give 2 items, 3 key bytes and 3 value bytes.
  for (const KeyValueView& pair : pairs) {
    batch.key_bytes += pair.first.size();
    batch.value_bytes += pair.second.size();
  }
  internal::TracedOp op(internal::TracedOpKind::kPutMany, options, batch);
  // An empty batch still gets its traced operation, but ends in OK without hashing or starting an
  // attempt.
  if (pairs.empty()) return op.Finish(Status::OK());

  // Computed once for every attempt.
  std::vector<std::string> computed_hashes;
  if (given_hashes == nullptr) {
    computed_hashes.resize(pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i) {
      // One failed digest ends the whole batch here, before the first attempt, so none of its
      // pairs is written.
      if (!internal::ContentHash(options, pairs[i].second, &op,
                                 &computed_hashes[i])) {
        return op.Finish(Status::Aborted(internal::msg::kDigestFailed));
      }
    }
  }
  // Binds to one of the two vectors without copying. The step lambda indexes it by pair position,
  // so given hashes must match `pairs` in order and length.
  const std::vector<std::string>& content_hashes =
      given_hashes != nullptr ? *given_hashes : computed_hashes;
  return internal::RunBatchAttempts(
      options, state, &op, &store, pairs.size(), [&](size_t i) {
        return internal::BatchStep{true, pairs[i].first, pairs[i].second,
                                   content_hashes[i]};
      });
}

}  // namespace

Status Store::PutMany(const std::vector<KeyValueView>& pairs) {
  return PutManyOf(*this, options_, state_.get(), pairs,
                   /*given_hashes=*/nullptr);
}

namespace internal {

// `store` is dereferenced at once and must not be null. Its options and state come through
// StoreAccess, as this is a free function and not a member of Store.
Status PutManyWithHashes(Store* store, const std::vector<KeyValueView>& pairs,
                         const std::vector<std::string>& content_hashes) {
  return PutManyOf(*store, StoreAccess::options(*store),
                   &StoreAccess::state(*store), pairs, &content_hashes);
}

}  // namespace internal

}  // namespace vellamor
