// Copyright 2026 The Vellamor Authors.
//
// Put and PutMany: the deduplicating writes.

#include <string>
#include <string_view>
#include <vector>

#include "reporting.h"
#include "rocksdb_backend.h"
#include "txn_retry.h"
#include "write_staging.h"

namespace vellamor {
namespace internal {

Status RocksDbBackend::Put(std::string_view key, std::string_view value,
                           std::string_view content_hash, TracedOp* op) {
  ReleaseLocking release_locking = ReleaseLocking::kIfFree;
  const PutContext ctx{options_, state_.families, &state_.total_store_bytes,
                       &release_locking};
  return RunPutAttempts(
      options_, &state_, op,
      [&](rocksdb::Transaction* txn, AttemptBytes* bytes) -> AttemptResult {
        // A put with nothing to write lets go of its locks at once, as a
        // batch does.
        ObjectIdSource ids;
        return StageInOrder(txn, 1, [&](size_t) {
          return StagePair(txn, ctx, key, value, content_hash,
                           WallClockMicros(options_), &ids, op, bytes);
        });
      });
}

Status RocksDbBackend::PutMany(const std::vector<KeyValueView>& pairs,
                               const std::vector<std::string>& content_hashes,
                               TracedOp* op) {
  return RunBatchAttempts(
      options_, &state_, op, &options_, pairs.size(), [&](size_t i) {
        return BatchStep{true, pairs[i].first, pairs[i].second,
                         content_hashes[i]};
      });
}

}  // namespace internal
}  // namespace vellamor
