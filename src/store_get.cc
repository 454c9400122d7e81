// Copyright 2026 The Vellamor Authors.

#include "vellamor/store.h"

namespace vellamor {

Status Store::Get(std::string_view, std::string*) const {
  return Status::NotSupported("not implemented");
}

}  // namespace vellamor
