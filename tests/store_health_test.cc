// Copyright 2026 The Vellamor Authors.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "internal/coding.h"
#include "internal/object_meta.h"
#include "testing/invariant_checker.h"
#include "testing/test_store.h"

namespace vellamor {
namespace testing {
namespace {

using internal::EncodeUint64LE;

// Compares the figures of GetHealth() with totals worked out by hand, first for small stores and
// then while other threads write. There is no SetUp() here: each test sets options_ and then calls
// Open() itself. Records come from ordinary calls, or from raw writes where a test needs damaged
// ones, and ages depend on how far the test moves the clock. The concurrent tests check relations
// that hold in any one committed state, so figures gathered from different moments would break
// them.
constexpr uint64_t kSecond = FakeClock::kMicrosPerSecond;

class HealthTest : public StoreTest {
 protected:
  // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. After a
  // failure the caller still gets the record and goes on comparing.
  HealthStats Health() {
    HealthStats stats;
    const Status s = store().GetHealth(&stats);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return stats;
  }
};

// Every field, so that a failure names the one that differs.
void ExpectStats(const HealthStats& actual, const HealthStats& expected) {
  EXPECT_EQ(actual.total_keys, expected.total_keys);
  EXPECT_EQ(actual.total_objects, expected.total_objects);
  EXPECT_EQ(actual.total_bytes, expected.total_bytes);
  EXPECT_EQ(actual.expired_objects, expected.expired_objects);
  EXPECT_EQ(actual.orphaned_objects, expected.orphaned_objects);
  EXPECT_EQ(actual.oldest_object_age_s, expected.oldest_object_age_s);
  EXPECT_EQ(actual.newest_access_age_s, expected.newest_access_age_s);
  // Exact comparison of doubles works here because the expected ratios, such as 5.0 and 0.5, have
  // exact binary forms.
  EXPECT_EQ(actual.dedup_ratio, expected.dedup_ratio);
}

// The first seven arguments share one type, so swapping two of them still compiles. Read the calls
// below in this order: keys, objects, bytes, expired, orphaned, oldest age, newest access age,
// ratio.
HealthStats Stats(uint64_t keys, uint64_t objects, uint64_t bytes,
                  uint64_t expired, uint64_t orphaned, uint64_t oldest_s,
                  uint64_t newest_access_s, double ratio) {
  HealthStats stats;
  stats.total_keys = keys;
  stats.total_objects = objects;
  stats.total_bytes = bytes;
  stats.expired_objects = expired;
  stats.orphaned_objects = orphaned;
  stats.oldest_object_age_s = oldest_s;
  stats.newest_access_age_s = newest_access_s;
  stats.dedup_ratio = ratio;
  return stats;
}

TEST_F(HealthTest, EmptyStoreIsAllZero) {
  Open();
  // With no objects the ratio is 0.0 and not the result of dividing zero by zero.
  ExpectStats(Health(), HealthStats());
}

TEST_F(HealthTest, RefusesClosedStoreAndNullRecord) {
  Open();
  EXPECT_EQ(store().GetHealth(nullptr).ToString(),
            "Invalid argument: stats is null");
  store().Close();
  HealthStats stats;
  // Marker values, to show that a refused call leaves the caller's record untouched.
  stats.total_keys = 7;
  stats.dedup_ratio = 0.5;
  EXPECT_EQ(store().GetHealth(&stats).ToString(),
            "Invalid argument: db is closed");
  // With both faults present the closed store is reported, so that check comes before the null
  // check.
  EXPECT_EQ(store().GetHealth(nullptr).ToString(),
            "Invalid argument: db is closed");
  EXPECT_EQ(stats.total_keys, 7u);
  EXPECT_EQ(stats.dedup_ratio, 0.5);
}

TEST_F(HealthTest, TenKeysOnTwoValues) {
  Open();
  // Odd numbers store 3 bytes and even ones 5, which makes 2 objects and 8 bytes. Ten keys over
  // two objects give the ratio 5.0.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(
        store().Put("key" + std::to_string(i), i % 2 ? "odd" : "even!").ok());
  }
  clock_.AdvanceSeconds(3);
  ExpectStats(Health(), Stats(10, 2, 8, 0, 0, 3, 3, 5.0));
}

TEST_F(HealthTest, OrphansCountAsObjectsUntilSwept) {
  // Without this, deleting the last key would reclaim the object and leave no orphan to count.
  options_.enable_gc = false;
  Open();
  ASSERT_TRUE(store().Put("a", "kept").ok());
  ASSERT_TRUE(store().Put("b", "orphan").ok());
  ASSERT_TRUE(store().Put("c", "orphan").ok());
  ASSERT_TRUE(store().Delete("b").ok());
  // "b" and "c" share one object, so it becomes an orphan only with this second delete. What
  // remains is 1 key over 2 objects, 4 + 6 = 10 bytes and a ratio of 0.5.
  ASSERT_TRUE(store().Delete("c").ok());
  ExpectStats(Health(), Stats(1, 2, 10, 0, 1, 0, 0, 0.5));

  uint64_t deleted = 0;
  ASSERT_TRUE(store().Sweep(&deleted).ok());
  // Sweep counts objects, not keys: two keys were deleted but they named a single object.
  ASSERT_EQ(deleted, 1u);
  ExpectStats(Health(), Stats(1, 1, 4, 0, 0, 0, 0, 1.0));
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(HealthTest, WithoutTimeToLiveNothingExpires) {
  Open();
  ASSERT_TRUE(store().Put("k", "v").ok());
  clock_.AdvanceSeconds(1000000);
  const HealthStats stats = Health();
  EXPECT_EQ(stats.expired_objects, 0u);
  EXPECT_EQ(stats.oldest_object_age_s, 1000000u);
}

TEST_F(HealthTest, ExpiredObjectsIncludeOrphans) {
  options_.default_ttl_seconds = 10;
  options_.enable_gc = false;
  Open();
  ASSERT_TRUE(store().Put("referenced", "old value").ok());
  ASSERT_TRUE(store().Put("deleted", "old orphan").ok());
  ASSERT_TRUE(store().Delete("deleted").ok());
  // Puts the third object 5 seconds behind the first two, so that it is still valid when they
  // expire.
  clock_.AdvanceSeconds(5);
  ASSERT_TRUE(store().Put("young", "young").ok());
  clock_.AdvanceSeconds(5);
  EXPECT_EQ(Health().expired_objects, 0u);  // exactly the time to live

  // The first two objects are now 10,000,001 us old. One of them is also an orphan, so the expired
  // and orphaned figures overlap and must not be added together.
  clock_.AdvanceMicros(1);
  const HealthStats stats = Health();
  EXPECT_EQ(stats.expired_objects, 2u);
  EXPECT_EQ(stats.orphaned_objects, 1u);
  EXPECT_EQ(stats.total_objects, 3u);
}

TEST_F(HealthTest, AgesAreTruncatedWholeSeconds) {
  // Lets the read further down record its access; under the default interval of an hour it would
  // be skipped.
  options_.lru_update_interval_seconds = 0;
  Open();
  ASSERT_TRUE(store().Put("a", "first").ok());
  // 1.9 seconds is reported as 1, not rounded to 2.
  clock_.AdvanceMicros(1900000);
  ExpectStats(Health(), Stats(1, 1, 5, 0, 0, 1, 1, 1.0));

  clock_.AdvanceMicros(100000);  // 2.0 s
  // This is the latest access until "a" is read. Without that read's update, the newest access
  // would be 6.4 seconds old at the end and reported as 6 instead of 2.
  ASSERT_TRUE(store().Put("b", "second").ok());
  clock_.AdvanceMicros(3500000);  // 5.5 s
  std::string value;
  ASSERT_TRUE(store().Get("a", &value).ok());  // records the access
  clock_.AdvanceMicros(2900000);               // 8.4 s
  // Oldest creation 8.4 s ago; latest access (the read) 2.9 s ago.
  ExpectStats(Health(), Stats(2, 2, 11, 0, 0, 8, 2, 1.0));
}

TEST_F(HealthTest, FutureStoredTimesHaveAgeZero) {
  // A short time to live makes a wrapped age visible twice: as a huge number of seconds and as an
  // expired object.
  options_.default_ttl_seconds = 1;
  Open();
  const uint64_t created = clock_.now();
  ASSERT_TRUE(store().Put("k", "v").ok());
  clock_.SetMicros(created - 100 * kSecond);  // the clock was set back
  ExpectStats(Health(), Stats(1, 1, 1, 0, 0, 0, 0, 1.0));
}

TEST_F(HealthTest, RecordsThatCannotBeReadCountOnlyWhereTheyCan) {
  Open();
  const uint64_t now = clock_.now();
  internal::ObjectMeta meta;
  meta.content_hash = Sha256("seven b");
  meta.created_at_us = now - 10 * kSecond;
  meta.last_access_us = now - 4 * kSecond;
  meta.size_bytes = 7;
  // The ids are padded to 16 bytes. No object bytes are written in this test, so the object figure
  // has to come from the count records.
  RawPut(store(), Family::kRefcount, "set-metadata....", EncodeUint64LE(1));
  RawPut(store(), Family::kObjectMeta, "set-metadata....", meta.Serialize());
  // An orphan without metadata: an object and an orphan, nothing else.
  RawPut(store(), Family::kRefcount, "no-metadata.....", EncodeUint64LE(0));
  // Unframed metadata reads with every number 0: no size and no age.
  RawPut(store(), Family::kRefcount, "unframed........", EncodeUint64LE(2));
  RawPut(store(), Family::kObjectMeta, "unframed........", "unframed");
  // A malformed count counts nowhere, whatever its metadata says.
  RawPut(store(), Family::kRefcount, "bad-count.......", "bad");
  // Carries the same valid metadata as the first object, so if the malformed count were let
  // through, total_bytes would be 14 instead of 7.
  RawPut(store(), Family::kObjectMeta, "bad-count.......", meta.Serialize());
  for (const char* key : {"k1", "k2", "k3"}) {
    RawPut(store(), Family::kUserKv, key, "set-metadata....");
  }
  // The three objects are those with a readable count, and the one with count 0 is the orphan.
  // Size and both ages come from the first object alone, since the unset times of the unframed one
  // are left out instead of giving an enormous age.
  ExpectStats(Health(), Stats(3, 3, 7, 0, 1, 10, 4, 1.0));
}

// The running total used to start at 0 on every open; it now starts from the
// records, so after a reopen both figures agree.
TEST_F(HealthTest, TotalBytesAndTheRunningTotalAgreeAfterAReopen) {
  Open();
  ASSERT_TRUE(store().Put("k", "12345").ok());
  Reopen();
  EXPECT_EQ(store().GetTotalStoreBytes(), 5u);
  EXPECT_EQ(Health().total_bytes, 5u);
}

// Writers commit throughout; every record describes one committed state.
TEST_F(HealthTest, FiguresAreMutuallyConsistentUnderConcurrentWriters) {
  // With no sink and no tracer, the writer threads never reach the recording objects.
  options_.metrics_sink = nullptr;
  options_.tracer = nullptr;
  Open();
  constexpr int kWriters = 4;
  constexpr int kRounds = 300;
  constexpr size_t kValueBytes = 16;
  // Each writer owns one key that always names an object of its own, of a
  // fixed size; the object it replaces is reclaimed in the same transaction.
  // Any committed state therefore holds exactly kWriters keys and objects.
  auto value_of = [](int writer, int round) {
    char buffer[kValueBytes + 1];
    // The format is always 16 characters here: 1 + 2 + 2 + 11. Round -1 fits as well, because the
    // sign counts towards the width of 11. The writer number keeps objects from being shared
    // between writers.
    std::snprintf(buffer, sizeof(buffer), "w%02d-r%011d", writer, round);
    return std::string(buffer, kValueBytes);
  };
  for (int t = 0; t < kWriters; ++t) {
    // Stored before any thread starts, so the very first health read already finds all four keys.
    ASSERT_TRUE(store().Put("own" + std::to_string(t), value_of(t, -1)).ok());
  }
  std::atomic<int> writers_left{kWriters};
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference and must outlive the threads, which the joins below ensure.
    writers.emplace_back([&, t] {
      const std::string own = "own" + std::to_string(t);
      for (int round = 0; round < kRounds; ++round) {
        EXPECT_TRUE(store().Put(own, value_of(t, round)).ok());
      }
      writers_left.fetch_sub(1);
    });
  }
  int reads = 0;
  // The body runs before the condition is tested, so at least one read happens even if the writers
  // finish first.
  do {
    const HealthStats stats = Health();
    ++reads;
    EXPECT_EQ(stats.total_keys, static_cast<uint64_t>(kWriters));
    EXPECT_EQ(stats.total_objects, static_cast<uint64_t>(kWriters));
    EXPECT_EQ(stats.orphaned_objects, 0u);
    // 4 objects of 16 bytes, so 64 at any moment. A read that saw a new object together with the
    // one it replaces would report 80.
    EXPECT_EQ(stats.total_bytes, kWriters * kValueBytes);
    EXPECT_EQ(stats.dedup_ratio, 1.0);
  } while (writers_left.load() > 0);
  for (std::thread& writer : writers) writer.join();
  EXPECT_GT(reads, 0);
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(HealthTest, OrphanFiguresStayConsistentUnderConcurrentWriters) {
  options_.metrics_sink = nullptr;
  options_.tracer = nullptr;
  // Replaced and deleted values stay behind as orphans, so their number grows while the reader is
  // looking.
  options_.enable_gc = false;
  Open();
  constexpr int kWriters = 4;
  constexpr int kRounds = 200;
  std::atomic<int> writers_left{kWriters};
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      const std::string key = "key" + std::to_string(t);
      for (int round = 0; round < kRounds; ++round) {
        // The key inside the value keeps writers apart, while the key and its copy share one
        // object in each round.
        const std::string value = key + "/" + std::to_string(round);
        EXPECT_TRUE(store().Put(key, value).ok());
        EXPECT_TRUE(store().Put(key + " copy", value).ok());
        // Alternating makes objects lose their last key in two ways. The value of round 0 is
        // orphaned when the key moves on in round 1; that of round 1 only when the copy moves on
        // in round 2.
        if (round % 2 == 0) {
          EXPECT_TRUE(store().Delete(key + " copy").ok());
        }
      }
      writers_left.fetch_sub(1);
    });
  }
  do {
    const HealthStats stats = Health();
    EXPECT_LE(stats.orphaned_objects, stats.total_objects);
    // Every object that is not an orphan is named by at least one key.
    EXPECT_LE(stats.total_objects - stats.orphaned_objects, stats.total_keys);
    // The first read may come before any commit, hence the case without objects. Otherwise both
    // sides perform the same division, so exact equality is fair.
    EXPECT_EQ(stats.dedup_ratio,
              stats.total_objects == 0
                  ? 0.0
                  : static_cast<double>(stats.total_keys) /
                        static_cast<double>(stats.total_objects));
  } while (writers_left.load() > 0);
  for (std::thread& writer : writers) writer.join();
  // Taken after the joins, because this call and the invariant check read the store separately and
  // agree only if nothing changes between them. Each writer leaves 200 values, the last still
  // named by two keys: 800 objects, 796 orphans and 8 keys.
  const HealthStats stats = Health();
  const InvariantReport report = CheckInvariants(store());
  EXPECT_EQ(stats.total_objects, report.objects);
  EXPECT_EQ(stats.orphaned_objects, report.orphans);
  EXPECT_EQ(stats.total_keys, report.keys);
  // total_bytes includes orphans, so the checker's figure has to include them too.
  EXPECT_EQ(stats.total_bytes, report.live_bytes);
  EXPECT_TRUE(report.violations.empty());
}

}  // namespace
}  // namespace testing
}  // namespace vellamor
