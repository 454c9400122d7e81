// Copyright 2026 The Vellamor Authors.

#include "testing/store_contents.h"

#include <gtest/gtest.h>

#include "testing/test_store.h"

namespace vellamor {
namespace testing {

// Builds an id-free picture of a store by swapping each random object id for the bytes it names,
// so two stores can be compared and a mismatch printed by gtest.
void PrintTo(const Contents& c, std::ostream* os) {
  *os << "values " << ::testing::PrintToString(c.values) << " counts "
      << ::testing::PrintToString(c.counts) << " total " << c.total_bytes;
}

Contents ContentsOf(const Store& store) {
  Contents out;
  for (const auto& [key, id] : RawScan(store, Family::kUserKv)) {
    out.values[key] =
        RawGet(store, Family::kObjectStore, id).value_or("<gone>");
  }
  for (const auto& [id, count] : RawScan(store, Family::kRefcount)) {
    // Indexing by content makes equal objects of two stores line up under one map key, whatever
    // their ids.
    out.counts[RawGet(store, Family::kObjectStore, id).value_or("<gone>")] =
        count;
  }
  out.total_bytes = store.GetTotalStoreBytes();
  return out;
}

}  // namespace testing
}  // namespace vellamor
