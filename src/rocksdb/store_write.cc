// Copyright 2026 The Vellamor Authors.
//
// Write: commits a batch of puts and deletes as one transaction.

#include <string>
#include <vector>

#include "reporting.h"
#include "rocksdb_backend.h"
#include "vellamor/write_batch.h"
#include "write_staging.h"

namespace vellamor {
namespace internal {

Status RocksDbBackend::Write(const WriteBatch& batch,
                             const std::vector<std::string>& content_hashes,
                             TracedOp* op) {
  const std::vector<WriteBatch::Operation>& ops = batch.operations();
  return RunBatchAttempts(
      options_, &state_, op, &options_, ops.size(), [&](size_t i) {
        const WriteBatch::Operation& operation = ops[i];
        return BatchStep{operation.type == WriteBatch::OpType::kPut,
                         operation.key, operation.value, content_hashes[i]};
      });
}

}  // namespace internal
}  // namespace vellamor
