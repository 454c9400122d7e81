// Copyright 2026 The Vellamor Authors.

#include "vellamor/store.h"

namespace vellamor {

Status Store::Delete(std::string_view key) { return DeleteImpl(key); }

Status Store::DeleteImpl(std::string_view) {
  return Status::NotSupported("not implemented");
}

}  // namespace vellamor
