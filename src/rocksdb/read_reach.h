// Copyright 2026 The Vellamor Authors.
//
// ReadReach: how far the reads of one call may go, memory alone or the files
// too, for the reads with a hook (see blocking_hook.h).

#ifndef VELLAMOR_SRC_READ_REACH_H_
#define VELLAMOR_SRC_READ_REACH_H_

#include <utility>

#include "blocking_hook.h"
#include "rocksdb/options.h"
#include "rocksdb/status.h"
#include "vellamor/options.h"

namespace vellamor {
namespace internal {

// The read options of one call's reads. With a hook they start at the memory
// tier (memtables and block cache; a read that would need a file answers
// Incomplete) and move to the full tier, calling the hook, at the first step
// that may block. Without one they are the full tier from the start. Used by
// one thread only.
class ReadReach {
 public:
  ReadReach(const rocksdb::ReadOptions& base, BlockingHook* hook)
      : options_(base), hook_(hook) {
    if (hook_ != nullptr) options_.read_tier = rocksdb::kBlockCacheTier;
  }

  ReadReach(const ReadReach&) = delete;
  ReadReach& operator=(const ReadReach&) = delete;

  // The options for the next read.
  const rocksdb::ReadOptions& options() const { return options_; }

  // Reads from here on see `snapshot` (null: the latest state).
  void UseSnapshot(const rocksdb::Snapshot* snapshot) {
    options_.snapshot = snapshot;
  }

  // Whether reads are still limited to memory.
  bool memory_only() const { return hook_ != nullptr; }

  // Before a step that may block whatever the tier: moves to the full tier,
  // calling the hook if that has not been done.
  void AllowBlocking() {
    if (hook_ == nullptr) return;
    BlockingHook* const hook = hook_;
    hook_ = nullptr;
    options_.read_tier = rocksdb::kReadAllTier;
    hook->BeforeBlocking();
  }

  // Runs `read(options())`, which has no effect but its outputs; when memory
  // alone could not serve it (Incomplete), moves to the full tier and runs it
  // again. Returns the status of the last run.
  template <typename Read>
  rocksdb::Status Run(Read&& read) {
    rocksdb::Status status = read(options_);
    if (status.IsIncomplete() && memory_only()) {
      AllowBlocking();
      status = std::forward<Read>(read)(options_);
    }
    return status;
  }

 private:
  rocksdb::ReadOptions options_;
  BlockingHook* hook_;
};

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_READ_REACH_H_
