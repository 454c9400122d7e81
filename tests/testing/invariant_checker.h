// Copyright 2026 The Vellamor Authors.
//
// Reads every column family of a store and checks the invariants that tie
// them together.

#ifndef VELLAMOR_TESTS_TESTING_INVARIANT_CHECKER_H_
#define VELLAMOR_TESTS_TESTING_INVARIANT_CHECKER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "vellamor/store.h"

namespace vellamor {
namespace testing {

struct InvariantOptions {
  // Maintenance removes objects but leaves their keys: allow user keys whose
  // object is entirely gone (no value, count or metadata).
  bool allow_reclaimed_keys = false;
  // Concurrent reads can leave a second LRU entry for one object: allow LRU
  // entries that match no object's recorded access time.
  bool allow_stale_lru = false;
};

struct InvariantReport {
  std::vector<std::string> violations;  // empty when every invariant holds
  uint64_t keys = 0;
  uint64_t objects = 0;
  uint64_t orphans = 0;     // objects with count 0
  uint64_t live_bytes = 0;  // sum of the stored value sizes
  uint64_t stale_lru_entries = 0;
  uint64_t reclaimed_keys = 0;  // keys naming an object that is gone
};

// Checks, on the store's latest committed state:
// - every object has a value, a count of 8 bytes and metadata, and nothing
//   else exists for an id without all three;
// - every user key names an existing object (see allow_reclaimed_keys);
// - each count equals the number of keys naming the object;
// - each object's hash maps back to it in the dedup index, and every dedup
//   entry names an existing object with that hash;
// - each object with set metadata has the LRU entry of its last access time,
//   and every LRU entry names an existing object (see allow_stale_lru);
// - each recorded size equals the stored value's length.
InvariantReport CheckInvariants(const Store& store,
                                const InvariantOptions& options = {});

}  // namespace testing
}  // namespace vellamor

// Fails the current test, listing the violations, unless every invariant
// holds.
#define EXPECT_STORE_INVARIANTS(store, ...)                             \
  do {                                                                  \
    const ::vellamor::testing::InvariantReport vellamor_report_ =       \
        ::vellamor::testing::CheckInvariants((store), ##__VA_ARGS__);   \
    for (const std::string& violation_ : vellamor_report_.violations) { \
      ADD_FAILURE() << "store invariant violated: " << violation_;      \
    }                                                                   \
  } while (0)

#endif  // VELLAMOR_TESTS_TESTING_INVARIANT_CHECKER_H_
