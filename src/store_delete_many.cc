// Copyright 2026 The Vellamor Authors.
//
// DeleteMany: removes many keys in one transaction.

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "messages.h"
#include "process_guard.h"
#include "reporting.h"
#include "store_state.h"
#include "txn_retry.h"
#include "vellamor/store.h"
#include "write_staging.h"

namespace vellamor {

using internal::AttemptBytes;
using internal::AttemptResult;

Status Store::DeleteMany(const std::vector<std::string_view>& keys,
                         uint64_t* existed_count) {
  internal::StoreState& state = *state_;
  if (state.db == nullptr) {
    return internal::ClosedStatus(*state_);
  }
  if (existed_count == nullptr) {
    return Status::InvalidArgument(internal::msg::kExistedCountNull);
  }
  if (state.reader != nullptr) return internal::ReadOnlyStatus();
  internal::TracedOp::Batch batch;
  batch.items = keys.size();
  for (std::string_view key : keys) batch.key_bytes += key.size();
  internal::TracedOp op(internal::TracedOpKind::kDeleteMany, options_, batch);
  if (keys.empty()) {
    *existed_count = 0;
    return op.Finish(Status::OK());
  }

  internal::ReleaseLocking release_locking = internal::ReleaseLocking::kHeld;
  const internal::PutContext ctx{options_, state.families,
                                 &state.total_store_bytes, &release_locking};
  // Counted afresh by each attempt; the committed attempt's count is the
  // answer. A key given twice existed at most once.
  uint64_t existed_total = 0;
  const Status s = internal::RunPutAttempts(
      options_, &state, &op,
      [&](rocksdb::Transaction* txn, AttemptBytes* bytes) -> AttemptResult {
        existed_total = 0;
        std::optional<AttemptResult> refused =
            internal::LockSteps(txn, state.families, keys, {});
        if (refused.has_value()) return *std::move(refused);
        return internal::StageInOrder(txn, keys.size(), [&](size_t i) {
          bool existed = false;
          AttemptResult result =
              internal::StageKeyDelete(txn, ctx, keys[i], &op, bytes, &existed);
          if (existed) ++existed_total;
          return result;
        });
      });
  if (s.ok()) *existed_count = existed_total;
  return s;
}

}  // namespace vellamor
