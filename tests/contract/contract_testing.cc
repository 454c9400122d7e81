// Copyright 2026 The Vellamor Authors.

#include "contract/contract_testing.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>

namespace vellamor {
namespace testing {

// Lets one test body run against either backend: it supplies the backend rows, a place for each
// store, and a summary of a store's contents that can be compared across backends. A test calls
// Open before the helpers that read through the fixture's store. Open picks a location once and
// keeps it, so opening again reaches the same data.
std::vector<BackendRow> AllBackends() {
  return {{"embedded", BackendKind::kEmbedded},
          {"postgresql", BackendKind::kPostgresql}};
}

std::string TestClusterUri() {
  const char* dir = std::getenv("VELLAMOR_TEST_PG_DIR");
  if (dir == nullptr) return "";
  // A missing file makes getline fail and leaves the string empty, the same result as an unset
  // variable.
  std::ifstream in(std::string(dir) + "/uri");
  std::string uri;
  std::getline(in, uri);
  return uri;
}

// The counter separates stores within one process and the pid separates processes running at once.
// The test "Overwrite/embedded" in process 4321 first gets "coverwriteembedded_4321_0".
std::string FreshPgStoreName() {
  static std::atomic<int> counter{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = "c";
  const std::string test = info != nullptr ? info->name() : "";
  for (char c : test) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      name.push_back(static_cast<char>(std::tolower(c)));
    }
  }
  // Cutting to 40 keeps the name within 62 characters even with a ten-digit pid and counter.
  // PostgreSQL cuts identifiers at 63 bytes, which could drop the unique ending.
  return name.substr(0, 40) + "_" + std::to_string(getpid()) + "_" +
         std::to_string(counter++);
}

std::string PgStoreUri(const std::string& name) {
  const std::string uri = TestClusterUri();
  const char separator = uri.find('?') == std::string::npos ? '?' : '&';
  return uri + separator + "store=" + name;
}

void PrintTo(const BackendRow& row, std::ostream* os) { *os << row.name; }

void PrintTo(const ApiContents& c, std::ostream* os) {
  *os << "{keys " << c.keys << ", unique " << c.unique_values << ", bytes "
      << c.total_bytes << ", values {";
  // Text is cut to 40 characters, but the value's full size is printed.
  for (const auto& [key, value] : c.values) {
    *os << " '" << key.substr(0, 40) << "':" << value.size() << "B'"
        << value.substr(0, 40) << "'";
  }
  *os << " }, sharing {";
  for (const auto& group : c.sharing) {
    *os << " [";
    for (const auto& key : group) *os << " '" << key.substr(0, 40) << "'";
    *os << " ]";
  }
  *os << " }}";
}

ApiContents ApiContentsOf(const Store& store) {
  ApiContents c;
  std::vector<std::string> keys;
  Status s = store.ListKeys(&keys, 0, "");
  EXPECT_TRUE(s.ok()) << s.ToString();
  std::map<std::string, std::vector<std::string>> by_object;
  for (const std::string& key : keys) {
    std::string value, id;
    s = store.Get(key, &value);
    EXPECT_TRUE(s.ok()) << s.ToString();
    c.values[key] = value;
    s = store.GetObjectId(key, &id);
    EXPECT_TRUE(s.ok()) << s.ToString();
    by_object[id].push_back(key);
  }
  for (auto& [id, group] : by_object) c.sharing.push_back(group);
  // The map ordered the groups by object id, which may differ between stores, so they are sorted
  // by their keys instead: ids 7 {b} and 9 {a, c} become {a, c}, {b}. Within a group, keys keep
  // the order ListKeys gave.
  std::sort(c.sharing.begin(), c.sharing.end());
  s = store.CountKeys(&c.keys);
  EXPECT_TRUE(s.ok()) << s.ToString();
  s = store.CountUniqueValues(&c.unique_values);
  EXPECT_TRUE(s.ok()) << s.ToString();
  c.total_bytes = store.GetTotalStoreBytes();
  return c;
}

ContractTest::ContractTest() { options_.clock = &clock_; }

std::string ContractTest::NewLocation() {
  if (postgresql()) {
    // ASSERT cannot be used in a function that returns a value, so the test is marked failed and
    // carries on.
    EXPECT_FALSE(TestClusterUri().empty())
        << "no test cluster: run through ctest, or start one with "
           "scripts/pg-cluster.sh start DIR and set VELLAMOR_TEST_PG_DIR=DIR";
    return PgStoreUri(FreshPgStoreName());
  }
  dirs_.push_back(std::make_unique<TempDir>());
  return dirs_.back()->path();
}

void ContractTest::Open() {
  // The old store must close before its location is opened again.
  store_.reset();
  if (location_.empty()) location_ = NewLocation();
  const Status s = Store::Open(location_, &store_, options_);
  ASSERT_TRUE(s.ok()) << s.ToString();
}

Status ContractTest::OpenAt(const std::string& location, const Options& options,
                            std::unique_ptr<Store>* out) {
  return Store::Open(location, out, options);
}

std::string ContractTest::Read(std::string_view key) const {
  std::string value;
  const Status s = store_->Get(key, &value);
  return s.ok() ? value : s.ToString();
}

uint64_t ContractTest::Keys() const {
  uint64_t n = 0;
  const Status s = store_->CountKeys(&n);
  EXPECT_TRUE(s.ok()) << s.ToString();
  return n;
}

uint64_t ContractTest::UniqueValues() const {
  uint64_t n = 0;
  const Status s = store_->CountUniqueValues(&n);
  EXPECT_TRUE(s.ok()) << s.ToString();
  return n;
}

// Without an argument this dereferences store_, so Open must have succeeded.
void ContractTest::ExpectCheckClean(Store* store) {
  ExpectCheckPasses(store != nullptr ? *store : *store_);
}

}  // namespace testing
}  // namespace vellamor
