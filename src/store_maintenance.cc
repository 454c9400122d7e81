// Copyright 2026 The Vellamor Authors.

#include "vellamor/store.h"

namespace vellamor {

Status Store::Sweep(uint64_t*) { return Status::NotSupported("not implemented"); }
Status Store::Prune(uint64_t, uint64_t, uint64_t*) {
  return Status::NotSupported("not implemented");
}
Status Store::EvictLRU(uint64_t, uint64_t*) {
  return Status::NotSupported("not implemented");
}

}  // namespace vellamor
