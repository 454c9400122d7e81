// Copyright 2026 The Vellamor Authors.

#include "vellamor/store.h"

namespace vellamor {

Status Store::Put(std::string_view key, std::string_view value) {
  return PutImpl(key, value);
}

Status Store::PutImpl(std::string_view, std::string_view) {
  return Status::NotSupported("not implemented");
}

}  // namespace vellamor
