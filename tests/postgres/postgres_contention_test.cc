// Copyright 2026 The Vellamor Authors.
//
// Writers on connections of their own putting, overwriting and deleting
// keys over a few shared values for a few seconds: no deadlock among them,
// and afterwards every count is exact (each object's count equals the keys
// naming it, no object at 0, totals equal to the rows), read straight from
// the tables.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "pg_testing.h"
#include "postgres/statements.h"
#include "retry_policy.h"

namespace vellamor {
namespace internal {
namespace pg {
namespace {

using testing::Connect;
using testing::FreshStoreName;
using testing::Hash;
using testing::QueryInt;

constexpr int kWriters = 8;
constexpr int kValues = 20;
constexpr int kKeys = 40;
constexpr auto kRunTime = std::chrono::seconds(5);

TEST(PostgresContentionTest, SharedValuesKeepExactCounts) {
  const StoreSql sql(FreshStoreName());
  auto admin = Connect();
  ASSERT_NE(admin, nullptr);
  StoreRecord record;
  PG_ASSERT_OK(OpenSchema(admin.get(), sql, true, &record));
  std::vector<std::string> values, hashes;
  for (int i = 0; i < kValues; ++i) {
    values.push_back("shared value " + std::to_string(i));
    hashes.push_back(Hash(values.back()));
  }

  std::atomic<bool> stop{false};
  std::atomic<int64_t> writes{0}, deadlocks{0}, retried{0}, failures{0};
  std::vector<std::string> first_failure(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      std::unique_ptr<Connection> conn;
      if (!Connection::Open(testing::ClusterUri(), "test cluster", 0, &conn)
               .ok()) {
        ++failures;
        return;
      }
      Options options;
      std::mt19937 random(static_cast<unsigned>(w) * 7919u + 1u);
      uint64_t now = 1;
      while (!stop.load(std::memory_order_relaxed)) {
        const std::string key = "key " + std::to_string(random() % kKeys);
        const int v = static_cast<int>(random() % kValues);
        WriteOutcome out;
        const rocksdb::Status s =
            random() % 3 == 0 ? Delete(conn.get(), sql, options, key, &out)
                              : Put(conn.get(), sql, options, key, values[v],
                                    hashes[v], ++now, &out);
        if (s.ok() || s.IsNotFound()) {
          ++writes;
        } else if (IsDeadlock(s)) {
          ++deadlocks;
        } else if (IsRetryable(s)) {
          ++retried;  // a key deleted between its two locking statements
        } else {
          if (failures++ == 0) first_failure[w] = s.ToString();
        }
      }
    });
  }
  std::this_thread::sleep_for(kRunTime);
  stop = true;
  for (std::thread& t : writers) t.join();

  for (const std::string& failure : first_failure) EXPECT_EQ(failure, "");
  EXPECT_EQ(failures.load(), 0);
  // The fixed lock order leaves no cycle to break.
  EXPECT_EQ(deadlocks.load(), 0);
  EXPECT_GT(writes.load(), 0);
  RecordProperty("writes", std::to_string(writes.load()));
  RecordProperty("retried", std::to_string(retried.load()));

  const std::string& s = sql.schema;
  // Every count equals the keys naming its object.
  EXPECT_EQ(QueryInt(admin.get(), "SELECT count(*) FROM " + s +
                                      ".objects o WHERE refcount "
                                      "<> (SELECT count(*) FROM " +
                                      s + ".keys k WHERE k.object_id = o.id)"),
            0);
  // No object without a key (reclaimed at 0), no key without its object,
  // no placeholder left.
  EXPECT_EQ(QueryInt(admin.get(), "SELECT count(*) FROM " + s +
                                      ".objects WHERE refcount = 0"),
            0);
  EXPECT_EQ(
      QueryInt(admin.get(), "SELECT count(*) FROM " + s +
                                ".keys k WHERE NOT EXISTS (SELECT 1 "
                                "FROM " +
                                s + ".objects o WHERE o.id = k.object_id)"),
      0);
  // One object per content.
  EXPECT_EQ(QueryInt(admin.get(),
                     "SELECT count(*) - count(DISTINCT value) "
                     "FROM " +
                         s + ".objects"),
            0);
  StoreTotals totals;
  PG_ASSERT_OK(ReadTotals(admin.get(), sql, &totals));
  EXPECT_EQ(totals.keys,
            QueryInt(admin.get(), "SELECT count(*) FROM " + s + ".keys"));
  EXPECT_EQ(totals.objects,
            QueryInt(admin.get(), "SELECT count(*) FROM " + s + ".objects"));
  EXPECT_EQ(totals.bytes, QueryInt(admin.get(),
                                   "SELECT coalesce(sum(length(value)), 0)"
                                   "::bigint FROM " +
                                       s + ".objects"));
  // The totals are spread over stripes, not one row.
  EXPECT_GT(QueryInt(admin.get(), "SELECT count(*) FROM " + s +
                                      ".counters WHERE keys <> 0 OR objects "
                                      "<> 0 OR bytes <> 0"),
            1);
}

}  // namespace
}  // namespace pg
}  // namespace internal
}  // namespace vellamor
