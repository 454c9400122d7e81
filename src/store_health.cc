// Copyright 2026 The Vellamor Authors.

#include "vellamor/store.h"

namespace vellamor {

Status Store::GetHealth(HealthStats*) const {
  return Status::NotSupported("not implemented");
}

}  // namespace vellamor
