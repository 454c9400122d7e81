// Copyright 2026 The Vellamor Authors.
//
// Delete: removes a key and releases its object.

#include <string_view>

#include "reporting.h"
#include "rocksdb_backend.h"
#include "txn_retry.h"
#include "write_staging.h"

namespace vellamor {
namespace internal {

// Deletes one key by handing RunPutAttempts a callback that stages the removal through
// StageKeyDelete. A key that was not there turns a successful finish into NotFound, while failures
// and other results pass through unchanged.
Status RocksDbBackend::Delete(std::string_view key, TracedOp* op) {
  // Declared outside the callback and shared through `ctx`, so a change made in one attempt
  // carries over to the next.
  ReleaseLocking release_locking = ReleaseLocking::kIfFree;
  const PutContext ctx{options_, state_.families, &state_.total_store_bytes,
                       &release_locking};
  return RunPutAttempts(
      options_, &state_, op,
      [&](rocksdb::Transaction* txn, AttemptBytes* bytes) -> AttemptResult {
        bool existed = false;
        AttemptResult result =
            StageKeyDelete(txn, ctx, key, op, bytes, &existed);
        if (result.kind() == AttemptResult::Kind::kFinish && !existed &&
            result.status().ok()) {
          return AttemptResult::Finish(Status::NotFound());
        }
        return result;
      });
}

}  // namespace internal
}  // namespace vellamor
