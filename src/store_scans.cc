// Copyright 2026 The Vellamor Authors.

#include "vellamor/store.h"

namespace vellamor {

Status Store::CountKeys(uint64_t*) const {
  return Status::NotSupported("not implemented");
}
Status Store::CountUniqueValues(uint64_t*) const {
  return Status::NotSupported("not implemented");
}
Status Store::CountKeysApprox(uint64_t*) const {
  return Status::NotSupported("not implemented");
}
Status Store::CountUniqueValuesApprox(uint64_t*) const {
  return Status::NotSupported("not implemented");
}
Status Store::GetTotalStoreBytesApprox(uint64_t*) const {
  return Status::NotSupported("not implemented");
}
// Loads one atomic counter and reads nothing from the database, so there is no failure to report
// and the result is a plain number instead of a Status. The value is a momentary one: when another
// thread changes the counter, two calls in a row can return different totals.
uint64_t Store::GetTotalStoreBytes() const {
  return total_store_bytes_.load(std::memory_order_acquire);
}
Status Store::GetObjectId(std::string_view, std::string*) const {
  return Status::NotSupported("not implemented");
}
Status Store::ListKeys(std::vector<std::string>*, uint64_t,
                       std::string_view) const {
  return Status::NotSupported("not implemented");
}

}  // namespace vellamor
