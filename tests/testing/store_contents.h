// Copyright 2026 The Vellamor Authors.
//
// What a store holds, without its random object ids, for tests that compare
// two stores: the equivalence tables of the batch writers.

#ifndef VELLAMOR_TESTS_TESTING_STORE_CONTENTS_H_
#define VELLAMOR_TESTS_TESTING_STORE_CONTENTS_H_

#include <cstdint>
#include <map>
#include <ostream>
#include <string>

#include "vellamor/store.h"

namespace vellamor {
namespace testing {

// Each key's value, each object's count record by content, and the running
// total.
struct Contents {
  std::map<std::string, std::string> values;  // key -> stored bytes
  std::map<std::string, std::string> counts;  // stored bytes -> count record
  uint64_t total_bytes = 0;

  bool operator==(const Contents& o) const {
    return values == o.values && counts == o.counts &&
           total_bytes == o.total_bytes;
  }
};

void PrintTo(const Contents& c, std::ostream* os);

// Read from the store's families directly (a value that is gone reads as
// "<gone>").
Contents ContentsOf(const Store& store);

}  // namespace testing
}  // namespace vellamor

#endif  // VELLAMOR_TESTS_TESTING_STORE_CONTENTS_H_
