// Copyright 2026 The Vellamor Authors.
//
// Delete: removes a key and releases its object.

#include <string>

#include "process_guard.h"
#include "reporting.h"
#include "store_state.h"
#include "txn_retry.h"
#include "vellamor/store.h"
#include "write_staging.h"

namespace vellamor {

using internal::AttemptBytes;
using internal::AttemptResult;

// Removes the key through RunPutAttempts, the retry path puts use, with the lambda staging one
// attempt; closed and read-only stores are turned away before the operation is traced.
Status Store::Delete(std::string_view key) {
  internal::StoreState& state = *state_;
  if (state.db == nullptr) {
    return internal::ClosedStatus(*state_);
  }
  if (state.reader != nullptr) return internal::ReadOnlyStatus();
  internal::TracedOp op(internal::TracedOpKind::kDelete, options_, key);
  // Declared outside the lambda and reached through ctx, so a value one attempt leaves here is
  // still in place for the next.
  internal::ReleaseLocking release_locking = internal::ReleaseLocking::kIfFree;
  const internal::PutContext ctx{options_, state.families,
                                 &state.total_store_bytes, &release_locking};
  return internal::RunPutAttempts(
      options_, &state, &op,
      [&](rocksdb::Transaction* txn, AttemptBytes* bytes) -> AttemptResult {
        // Starts false in each attempt, so an earlier attempt's finding cannot carry over.
        bool existed = false;
        AttemptResult result =
            internal::StageKeyDelete(txn, ctx, key, &op, bytes, &existed);
        // Only a finish with an OK status and no key becomes NotFound; failures and other kinds of
        // result pass through unchanged.
        if (result.kind() == AttemptResult::Kind::kFinish && !existed &&
            result.status().ok()) {
          return AttemptResult::Finish(Status::NotFound());
        }
        return result;
      });
}

}  // namespace vellamor
