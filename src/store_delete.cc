// Copyright 2026 The Vellamor Authors.
//
// Delete: removes a key and releases its object.

#include <string>

#include "messages.h"
#include "names.h"
#include "process_guard.h"
#include "refcount.h"
#include "reporting.h"
#include "store_state.h"
#include "txn_retry.h"
#include "vellamor/store.h"

namespace vellamor {

using internal::AttemptResult;

Status Store::Delete(std::string_view key) {
  internal::StoreState& state = *state_;
  if (state.db == nullptr) {
    return internal::ClosedStatus(*state_);
  }
  const internal::StoreFamilies& families = state.families;
  internal::TracedOp op(internal::TracedOpKind::kDelete, options_, key);
  const rocksdb::ReadOptions read_options;
  // The running total follows only what a committed attempt reclaimed.
  uint64_t reclaimed_bytes = 0;

  auto attempt = [&](rocksdb::Transaction* txn) -> AttemptResult {
    reclaimed_bytes = 0;
    std::string object_id;
    Status s =
        txn->GetForUpdate(read_options, families.user_kv, key, &object_id,
                          /*exclusive=*/true);
    if (!s.ok()) {
      if (!s.IsNotFound() && internal::IsRetryable(s)) {
        return AttemptResult::Retry(internal::event::kRetryUserKeyLock);
      }
      return AttemptResult::Finish(s);
    }

    s = txn->Delete(families.user_kv, key);
    if (!s.ok()) return AttemptResult::Finish(s);
    ++op.staged_writes;

    s = internal::ReleaseReference(txn, families, object_id, options_.enable_gc,
                                   &op, &reclaimed_bytes);
    if (!s.ok()) return AttemptResult::Finish(s);
    return AttemptResult::Commit();
  };

  Status s = internal::RunAttemptLoop(
      state.db.get(), options_, &op,
      [this](uint32_t i, Span* span) { internal::Backoff(options_, i, span); },
      attempt, &state.txn_pool);
  if (s.ok()) {
    internal::SubtractClamped(&state.total_store_bytes, reclaimed_bytes);
  }
  return s;
}

}  // namespace vellamor
