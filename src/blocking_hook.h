// Copyright 2026 The Vellamor Authors.
//
// Reads that first try memory alone: the point reads and the short scans of a
// store, run so that they tell their caller the moment they would block.
//
// Such a read serves what it can from the memtables and the block cache. Just
// before its first step that may block (a read of a table file, or the
// transaction of an access-time update, which may wait for a row lock) it
// calls its hook, once, and from then on goes on as the ordinary call does.
// Results, statuses, metrics and spans are those of the ordinary call: a step
// that memory could not serve is made again in full, and nothing is reported
// twice. The Python binding uses this to keep the interpreter lock for reads
// that need no I/O and to let go of it only for those that do.

#ifndef VELLAMOR_SRC_BLOCKING_HOOK_H_
#define VELLAMOR_SRC_BLOCKING_HOOK_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vellamor/store.h"

namespace vellamor {
namespace internal {

// Told, once, that the read calling it is about to block.
class BlockingHook {
 public:
  virtual void BeforeBlocking() = 0;

 protected:
  ~BlockingHook() = default;
};

// The hook a read of the store with `options` runs with: `hook` itself, or,
// on a read-only store, none, after running it at once. A read-only store's
// reads may first catch up with the owner's log (file reads, under a lock
// that a catch-up holds exclusively), so none of them keeps to memory.
inline BlockingHook* HookOf(const Options& options, BlockingHook* hook) {
  if (hook != nullptr && options.read_only) {
    hook->BeforeBlocking();
    return nullptr;
  }
  return hook;
}

// Store calls with a hook. With a null hook each is the ordinary call of the
// same name; with one, a read that first tries memory alone, as above. The
// contracts (arguments, statuses, outputs) are those of the Store calls.
class HookedReads {
 public:
  static Status Get(const Store& store, std::string_view key,
                    std::string* value_bytes_out, BlockingHook* hook);
  static Status GetMany(const Store& store,
                        const std::vector<std::string_view>& keys,
                        std::vector<std::string>* values_out,
                        std::vector<Status>* statuses_out, BlockingHook* hook);
  static Status GetObjectId(const Store& store, std::string_view key,
                            std::string* out_object_id, BlockingHook* hook);
  static Status ScanKeys(const Store& store, std::string_view prefix,
                         const std::string* after, uint64_t limit,
                         std::vector<std::string>* out_keys,
                         BlockingHook* hook);
};

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_BLOCKING_HOOK_H_
