// Copyright 2026 The Vellamor Authors.

#include "postgres/libpq.h"

#include <dlfcn.h>

#include <string>

#include "postgres/pg_messages.h"

namespace vellamor {
namespace internal {
namespace pg {
namespace {

// Opens a shared library at run time and keeps its function pointers and a status in one heap
// object, which Once builds on first use and both public functions read, so a failed load is never
// retried.
struct Loaded {
  LibpqApi api;
  rocksdb::Status status;
};

// Never unloaded: connections may live until the process ends.
Loaded* Load() {
  auto* loaded = new Loaded();
  std::string reason;
  void* handle = nullptr;
  for (const char* name : {"libpq.so.5", "libpq.so"}) {
    handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) break;
    // Only the first name's error is kept; if both names fail, the message tells why "libpq.so.5"
    // did not open.
    if (reason.empty()) {
      const char* error = dlerror();
      reason = error != nullptr ? error : name;
    }
  }
  if (handle != nullptr) {
    // Drops the first name's error when the second opened, since a non-empty reason would skip
    // every binding below.
    reason.clear();
// After the first missing symbol the remaining expansions do nothing, leaving their pointers null.
#define VELLAMOR_LIBPQ_BIND(name)                                  \
  if (reason.empty()) {                                            \
    loaded->api.name =                                             \
        reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
    if (loaded->api.name == nullptr)                               \
      reason = std::string(msg::kLibpqLacks) + #name;              \
  }
    VELLAMOR_LIBPQ_FUNCTIONS(VELLAMOR_LIBPQ_BIND)
#undef VELLAMOR_LIBPQ_BIND
  }
  if (!reason.empty()) {
    std::string text(msg::kLibpqMissing);
    text.append(reason);
    loaded->status = rocksdb::Status::IOError(text);
  }
  return loaded;
}

const Loaded& Once() {
  static const Loaded* const loaded = Load();
  return *loaded;
}

}  // namespace

rocksdb::Status LoadLibpq() { return Once().status; }

const LibpqApi& Libpq() { return Once().api; }

}  // namespace pg
}  // namespace internal
}  // namespace vellamor
