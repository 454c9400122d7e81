// Copyright 2026 The Vellamor Authors.
//
// DeleteMany: removes many keys in one transaction.

#include <string_view>
#include <vector>

#include "messages.h"
#include "process_guard.h"
#include "reporting.h"
#include "store_state.h"
#include "vellamor/store.h"
#include "write_staging.h"

namespace vellamor {

// A null existed_count is refused before the read-only test, so a read-only store given null
// reports InvalidArgument.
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
  // The trace gets totals instead of keys: for "a" and "bcd", items is 2 and key_bytes is 4.
  internal::TracedOp::Batch batch;
  batch.items = keys.size();
  for (std::string_view key : keys) batch.key_bytes += key.size();
  internal::TracedOp op(internal::TracedOpKind::kDeleteMany, options_, batch);
  // An empty list is a success that sets the count to 0, and it is still finished as a traced
  // operation.
  if (keys.empty()) {
    *existed_count = 0;
    return op.Finish(Status::OK());
  }
  return internal::RunBatchAttempts(
      options_, &state, &op, /*clock=*/nullptr, keys.size(),
      [&](size_t i) {
        // Builds step i from keys[i] alone, with the remaining fields left false or empty.
        return internal::BatchStep{false, keys[i], {}, {}};
      },
      existed_count);
}

}  // namespace vellamor
