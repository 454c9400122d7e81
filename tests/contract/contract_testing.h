// Copyright 2026 The Vellamor Authors.
//
// The contract suites: every behaviour of the public Store API that is not
// about a backend's own files, run against each backend from one table.
// A suite derives its fixture from ContractTest and instantiates it with
// VELLAMOR_CONTRACT_SUITE; each test then runs once per backend row, named
// by the row ("Backends/ContractPutTest.Overwrite/embedded").
//
// The PostgreSQL rows need a running cluster (tests/postgres: the CTest
// fixture names it in VELLAMOR_TEST_PG_DIR); each test gets a store of its
// own there, as an embedded test gets a directory of its own.

#ifndef VELLAMOR_TESTS_CONTRACT_CONTRACT_TESTING_H_
#define VELLAMOR_TESTS_CONTRACT_CONTRACT_TESTING_H_

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_clock.h"
#include "testing/test_store.h"
#include "vellamor/store.h"

// Asserts that a status is OK, showing it when it is not.
#define CONTRACT_ASSERT_OK(expr)                                       \
  do {                                                                 \
    const ::vellamor::Status contract_status_ = (expr);                \
    ASSERT_TRUE(contract_status_.ok()) << contract_status_.ToString(); \
  } while (0)

namespace vellamor {
namespace testing {

enum class BackendKind { kEmbedded, kPostgresql };

// One row of the backend table.
struct BackendRow {
  const char* name;  // "embedded", "postgresql": the test name's suffix
  BackendKind kind;
};

void PrintTo(const BackendRow& row, std::ostream* os);

// Every backend the contract runs against.
std::vector<BackendRow> AllBackends();

// The URI of the test cluster (the first line of VELLAMOR_TEST_PG_DIR/uri);
// "" without one.
std::string TestClusterUri();

// A store name of the running test's own, a valid identifier.
std::string FreshPgStoreName();

// The test cluster's URI naming the store `name`.
std::string PgStoreUri(const std::string& name);

// What a store holds, read through the public API alone, so that two stores
// of any backends compare: each key's value, which keys share one object
// (the keys naming each object, the objects in the order of their first
// key), the exact counts and the byte total.
struct ApiContents {
  std::map<std::string, std::string> values;
  std::vector<std::vector<std::string>> sharing;
  uint64_t keys = 0;
  uint64_t unique_values = 0;
  uint64_t total_bytes = 0;

  bool operator==(const ApiContents& o) const {
    return values == o.values && sharing == o.sharing && keys == o.keys &&
           unique_values == o.unique_values && total_bytes == o.total_bytes;
  }
};
void PrintTo(const ApiContents& c, std::ostream* os);

// Reads `store` whole; fails the test when a call fails.
ApiContents ApiContentsOf(const Store& store);

class ContractTest : public ::testing::TestWithParam<BackendRow> {
 protected:
  ContractTest();

  bool postgresql() const {
    return GetParam().kind == BackendKind::kPostgresql;
  }

  // A location of this row's backend that holds no store yet: a path in a
  // fresh temporary directory, or a fresh store on the test cluster.
  std::string NewLocation();

  // Opens (or reopens, closing the current store first) the store at
  // location() with options_.
  void Open();
  void Reopen() { Open(); }
  // Opens `location` with `options` into `*out`.
  Status OpenAt(const std::string& location, const Options& options,
                std::unique_ptr<Store>* out);
  const std::string& location() const { return location_; }
  Store& store() { return *store_; }

  // The value under `key`, or the status text when Get fails.
  std::string Read(std::string_view key) const;
  uint64_t Keys() const;
  uint64_t UniqueValues() const;

  // Fails the test unless the integrity check of `store` (default: the
  // fixture's) finds nothing.
  void ExpectCheckClean(Store* store = nullptr);

  FakeClock clock_;
  Options options_;

 private:
  std::vector<std::unique_ptr<TempDir>> dirs_;
  std::string location_;
  std::unique_ptr<Store> store_;
};

}  // namespace testing
}  // namespace vellamor

// Runs every test of the fixture `suite` once per backend row.
#define VELLAMOR_CONTRACT_SUITE(suite)                                    \
  INSTANTIATE_TEST_SUITE_P(                                               \
      Backends, suite,                                                    \
      ::testing::ValuesIn(::vellamor::testing::AllBackends()),            \
      [](const ::testing::TestParamInfo<::vellamor::testing::BackendRow>& \
             info) { return std::string(info.param.name); })

#endif  // VELLAMOR_TESTS_CONTRACT_CONTRACT_TESTING_H_
