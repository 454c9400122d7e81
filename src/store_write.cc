// Copyright 2026 The Vellamor Authors.
//
// Write: commits a batch of puts and deletes as one transaction.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "messages.h"
#include "process_guard.h"
#include "reporting.h"
#include "store_state.h"
#include "txn_retry.h"
#include "vellamor/store.h"
#include "vellamor/write_batch.h"
#include "write_staging.h"

namespace vellamor {

using internal::AttemptBytes;
using internal::AttemptResult;
using Operation = WriteBatch::Operation;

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
  size_t puts = 0;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].type != WriteBatch::OpType::kPut) continue;
    ++puts;
    if (!internal::ContentHash(options_, ops[i].value, &op,
                               &content_hashes[i])) {
      return op.Finish(Status::Aborted(internal::msg::kDigestFailed));
    }
  }

  internal::ReleaseLocking release_locking = internal::ReleaseLocking::kHeld;
  const internal::PutContext ctx{options_, state.families,
                                 &state.total_store_bytes, &release_locking};
  std::vector<std::string_view> keys;
  keys.reserve(ops.size());
  for (const Operation& operation : ops) keys.push_back(operation.key);
  return internal::RunPutAttempts(
      options_, &state, &op,
      [&](rocksdb::Transaction* txn, AttemptBytes* bytes) -> AttemptResult {
        std::optional<AttemptResult> refused =
            internal::LockSteps(txn, state.families, keys, content_hashes);
        if (refused.has_value()) return *std::move(refused);
        const uint64_t now = GetWallClockMicros();
        internal::ObjectIdSource ids(puts);
        return internal::StageInOrder(txn, ops.size(), [&](size_t i) {
          const Operation& operation = ops[i];
          if (operation.type == WriteBatch::OpType::kPut) {
            return internal::StagePair(txn, ctx, operation.key, operation.value,
                                       content_hashes[i], now, &ids, &op,
                                       bytes);
          }
          bool existed = false;
          return internal::StageKeyDelete(txn, ctx, operation.key, &op, bytes,
                                          &existed);
        });
      });
}

}  // namespace vellamor
