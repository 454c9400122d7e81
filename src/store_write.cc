// Copyright 2026 The Vellamor Authors.
//
// Write: commits a batch of puts and deletes as one transaction.

#include <string>
#include <vector>

#include "messages.h"
#include "process_guard.h"
#include "reporting.h"
#include "store_state.h"
#include "vellamor/store.h"
#include "vellamor/write_batch.h"
#include "write_staging.h"

namespace vellamor {

using Operation = WriteBatch::Operation;

// Follows the same path as PutMany, except that each operation may be a put or a delete and the
// byte totals come from the batch itself instead of a loop here.
Status Store::Write(const WriteBatch& batch) {
  internal::StoreState& state = *state_;
  if (state.db == nullptr) {
    return internal::ClosedStatus(*state_);
  }
  if (state.reader != nullptr) return internal::ReadOnlyStatus();
  const std::vector<Operation>& ops = batch.operations();
  internal::TracedOp::Batch figures;
  figures.items = ops.size();
  figures.key_bytes = batch.key_bytes();
  figures.value_bytes = batch.value_bytes();
  internal::TracedOp op(internal::TracedOpKind::kWrite, options_, figures);
  if (ops.empty()) return op.Finish(Status::OK());

  // Computed once for every attempt; empty for the deletes.
  std::vector<std::string> content_hashes(ops.size());
  for (size_t i = 0; i < ops.size(); ++i) {
    // Skipping a delete leaves its slot in place, which keeps content_hashes[i] lined up with
    // ops[i]: put, delete, put yields hash, empty, hash.
    if (ops[i].type != WriteBatch::OpType::kPut) continue;
    // All hashing is done before the first attempt, so a failed digest returns with none of the
    // batch's operations applied, deletes included.
    if (!internal::ContentHash(options_, ops[i].value, &op,
                               &content_hashes[i])) {
      return op.Finish(Status::Aborted(internal::msg::kDigestFailed));
    }
  }
  return internal::RunBatchAttempts(
      options_, &state, &op, this, ops.size(), [&](size_t i) {
        const Operation& operation = ops[i];
        // The first field tells a put (true) from a delete (false).
        return internal::BatchStep{operation.type == WriteBatch::OpType::kPut,
                                   operation.key, operation.value,
                                   content_hashes[i]};
      });
}

}  // namespace vellamor
