// Copyright 2026 The Vellamor Authors.
//
// Object ids in forked processes: children forked from one parent after it
// stored something draw ids of their own, not the parent's sequence. With
// the parent's generator, a second child would draw exactly the ids the
// first child took, every one of them taken, and its put would run out of
// draws.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pg_testing.h"
#include "testing/child_process.h"
#include "vellamor/options.h"
#include "vellamor/store.h"

namespace vellamor {
namespace {

using internal::pg::testing::ClusterUri;
using internal::pg::testing::FreshStoreName;

// More new objects than a put has draws for an id.
constexpr int kChildObjects = 12;

TEST(PostgresForkIdsTest, ChildrenOfOneParentDrawIdsOfTheirOwn) {
  const std::string uri = ClusterUri() + "&store=" + FreshStoreName();
  {
    std::unique_ptr<Store> store;
    PG_ASSERT_OK(Store::Open(uri, &store, Options()));
    PG_ASSERT_OK(store->Put("parent", "the parent's value"));
  }
  // Each child puts new content; the second one after the first is done.
  for (const char* child : {"first", "second"}) {
    SCOPED_TRACE(child);
    const int result = testing::RunInChild([&]() {
      std::unique_ptr<Store> store;
      if (!Store::Open(uri, &store, Options()).ok()) return 2;
      for (int i = 0; i < kChildObjects; ++i) {
        const Status s =
            store->Put(std::string(child) + std::to_string(i),
                       std::string(child) + " value " + std::to_string(i));
        if (!s.ok()) {
          std::fprintf(stderr, "%s\n", s.ToString().c_str());
          return 1;
        }
      }
      return 0;
    });
    EXPECT_EQ(result, 0);
  }
  std::unique_ptr<Store> store;
  PG_ASSERT_OK(Store::Open(uri, &store, Options()));
  std::string value;
  PG_ASSERT_OK(store->Get("second11", &value));
  EXPECT_EQ(value, "second value 11");
}

}  // namespace
}  // namespace vellamor
