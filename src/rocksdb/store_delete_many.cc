// Copyright 2026 The Vellamor Authors.
//
// DeleteMany: removes many keys in one transaction.

#include <string_view>
#include <vector>

#include "reporting.h"
#include "rocksdb_backend.h"
#include "write_staging.h"

namespace vellamor {
namespace internal {

Status RocksDbBackend::DeleteMany(const std::vector<std::string_view>& keys,
                                  uint64_t* existed_count, TracedOp* op) {
  return RunBatchAttempts(
      options_, &state_, op, /*clock=*/nullptr, keys.size(),
      [&](size_t i) {
        return BatchStep{false, keys[i], {}, {}};
      },
      existed_count);
}

}  // namespace internal
}  // namespace vellamor
