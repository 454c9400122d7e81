// Copyright 2026 The Vellamor Authors.
//
// What the PostgreSQL suites share: the test cluster's URI (the CTest
// fixture starts it and names its directory in VELLAMOR_TEST_PG_DIR), a
// fresh store name per test, connections, and an immediate restart of the
// cluster.

#ifndef VELLAMOR_TESTS_POSTGRES_PG_TESTING_H_
#define VELLAMOR_TESTS_POSTGRES_PG_TESTING_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "internal/sha256.h"
#include "postgres/connection.h"
#include "postgres/schema.h"
#include "postgres/uri.h"

// Asserts that a status is OK, showing it when it is not.
#define PG_ASSERT_OK(expr)                                               \
  do {                                                                   \
    const ::rocksdb::Status pg_assert_status_ = (expr);                  \
    ASSERT_TRUE(pg_assert_status_.ok()) << pg_assert_status_.ToString(); \
  } while (0)

namespace vellamor {
namespace internal {
namespace pg {
namespace testing {

inline std::string ClusterDir() {
  const char* dir = std::getenv("VELLAMOR_TEST_PG_DIR");
  return dir != nullptr ? dir : "";
}

// The cluster's URI; fails the test without a cluster.
inline std::string ClusterUri() {
  std::ifstream in(ClusterDir() + "/uri");
  std::string uri;
  std::getline(in, uri);
  if (uri.empty()) {
    ADD_FAILURE()
        << "no test cluster: run through ctest, or start one with "
           "scripts/pg-cluster.sh start DIR and set VELLAMOR_TEST_PG_DIR=DIR";
    // Still a URI, of a server that is not there: a test that goes on
    // with it fails to connect instead of taking what it appends for a
    // directory path and making a store in the working directory.
    return "postgresql:///postgres?host=/nonexistent/vellamor-test-cluster";
  }
  return uri;
}

// A store name of the running test's own: tests never share a store.
inline std::string FreshStoreName() {
  static std::atomic<int> counter{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = "t";
  for (char c : std::string(info->name())) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      name.push_back(static_cast<char>(std::tolower(c)));
    }
  }
  name = name.substr(0, 40) + "_" + std::to_string(getpid()) + "_" +
         std::to_string(counter++);
  return name;
}

inline std::unique_ptr<Connection> Connect(uint64_t lock_timeout_ms = 0) {
  std::unique_ptr<Connection> conn;
  const rocksdb::Status s =
      Connection::Open(ClusterUri(), "test cluster", lock_timeout_ms, &conn);
  EXPECT_TRUE(s.ok()) << s.ToString();
  return conn;
}

inline std::string Hash(std::string_view value) {
  std::string digest;
  EXPECT_TRUE(Sha256(value, &digest));
  return digest;
}

// A single bigint of a query without parameters.
inline int64_t QueryInt(Connection* conn, const std::string& sql) {
  Result r;
  const rocksdb::Status s = conn->Exec(sql.c_str(), {}, &r);
  EXPECT_TRUE(s.ok()) << sql << ": " << s.ToString();
  if (!s.ok() || r.rows() != 1) return -1;
  return r.Int64(0, 0);
}

// `pg_ctl restart -m immediate`: the server crashes and comes back.
inline void RestartCluster() {
  const char* script = std::getenv("VELLAMOR_TEST_PG_SCRIPT");
  ASSERT_NE(script, nullptr);
  const std::string command = std::string("bash '") + script + "' restart '" +
                              ClusterDir() + "' </dev/null >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
}

}  // namespace testing
}  // namespace pg
}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_TESTS_POSTGRES_PG_TESTING_H_
