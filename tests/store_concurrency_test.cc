// Copyright 2026 The Vellamor Authors.
//
// Real threads on one store: the data path keeps the invariants under
// contention.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/coding.h"
#include "rocksdb/utilities/transaction_db.h"
#include "rocksdb_access.h"
#include "testing/invariant_checker.h"
#include "testing/test_store.h"
#include "vellamor/check_options.h"
#include "vellamor/check_report.h"

namespace vellamor {
namespace testing {
namespace {

constexpr int kThreads = 8;

class ConcurrencyTest : public StoreTest {
 protected:
  void SetUp() override {
    // Real wall-clock time, and no recording: the sink and tracer would only
    // serialize the threads.
    options_.clock = nullptr;
    options_.metrics_sink = nullptr;
    options_.tracer = nullptr;
    Open();
  }
};

TEST_F(ConcurrencyTest, OneValueUnderManyKeysIsOneObject) {
  constexpr int kKeysPerThread = 50;
  RunConcurrently(kThreads, [this](int t) {
    for (int i = 0; i < kKeysPerThread; ++i) {
      const std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
      const Status s = store().Put(key, "the same value");
      EXPECT_TRUE(s.ok()) << s.ToString();
    }
  });
  const InvariantReport report = CheckInvariants(store());
  EXPECT_TRUE(report.violations.empty());
  EXPECT_EQ(report.objects, 1u);
  EXPECT_EQ(report.keys, static_cast<uint64_t>(kThreads * kKeysPerThread));
  EXPECT_EQ(RawGet(store(), Family::kRefcount, ObjectIdOf("k0_0")),
            internal::EncodeUint64LE(kThreads * kKeysPerThread));
  EXPECT_EQ(store().GetTotalStoreBytes(), 14u);
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(ConcurrencyTest, OverwritesOfOneKeyLeaveOneObject) {
  constexpr int kPutsPerThread = 60;
  RunConcurrently(kThreads, [this](int t) {
    for (int i = 0; i < kPutsPerThread; ++i) {
      const Status s =
          store().Put("hot", "v" + std::to_string(t * kPutsPerThread + i));
      EXPECT_TRUE(s.ok()) << s.ToString();
    }
  });
  const InvariantReport report = CheckInvariants(store());
  EXPECT_TRUE(report.violations.empty());
  EXPECT_EQ(report.keys, 1u);
  EXPECT_EQ(report.objects, 1u);
  EXPECT_EQ(report.orphans, 0u);
  EXPECT_EQ(store().GetTotalStoreBytes(), report.live_bytes);
  EXPECT_STORE_INVARIANTS(store());
}

// Puts, overwrites, deletes and reads over a small key space and a small set
// of values, so that keys collide and objects are shared and reclaimed.
TEST_F(ConcurrencyTest, MixedWorkloadKeepsInvariants) {
  for (bool gc : {true, false}) {
    SCOPED_TRACE(gc);
    options_.enable_gc = gc;
    options_.lru_update_interval_seconds = 0;
    store_.reset();
    TempDir dir;
    ASSERT_TRUE(Store::Open(dir.path(), &store_, options_).ok());
    RunConcurrently(kThreads, [this](int t) {
      std::mt19937 random(t);
      for (int i = 0; i < 400; ++i) {
        const std::string key = "key" + std::to_string(random() % 16);
        const std::string value = std::string(
            1 + random() % 8, 'a' + static_cast<char>(random() % 6));
        Status s;
        std::string read;
        switch (random() % 4) {
          case 0:
          case 1:
            s = store().Put(key, value);
            EXPECT_TRUE(s.ok()) << s.ToString();
            break;
          case 2:
            s = store().Delete(key);
            EXPECT_TRUE(s.ok() || s.IsNotFound()) << s.ToString();
            break;
          default:
            s = store().Get(key, &read);
            EXPECT_TRUE(s.ok() || s.IsNotFound()) << s.ToString();
            break;
        }
      }
    });
    // Concurrent reads may leave a second LRU entry for one object.
    const InvariantReport report = CheckInvariants(
        store(), {.allow_reclaimed_keys = false, .allow_stale_lru = true});
    for (const std::string& violation : report.violations) {
      ADD_FAILURE() << violation;
    }
    EXPECT_EQ(store().GetTotalStoreBytes(), report.live_bytes);
    if (gc) {
      EXPECT_EQ(report.orphans, 0u);
    }
    store_.reset();
  }
}

// Writers of their own keys over three shared values (puts, batches,
// deletes) beside repeated checks, the first of which repairs a count, and
// sweeps. Every writer takes its locks in the store's one order, so RocksDB
// never finds a cycle of waiting transactions; no write fails, no check finds
// anything but the planted count, and the recount done beside the writers
// leaves every count equal to its references.
TEST_F(ConcurrencyTest, WritersOverSharedValuesBesideChecksNeverDeadlock) {
  constexpr int kWriters = 8;
  constexpr int kOperationsPerWriter = 400;
  const std::string values[] = {"shared one", "shared two", "shared three"};
  for (bool gc : {true, false}) {
    SCOPED_TRACE(gc);
    options_.enable_gc = gc;
    store_.reset();
    TempDir dir;
    ASSERT_TRUE(Store::Open(dir.path(), &store_, options_).ok());
    rocksdb::TransactionDB* db = internal::RocksDbAccess::db(store());
    db->SetDeadlockInfoBufferSize(64);
    // A count three too high, which the first check repairs.
    ASSERT_TRUE(store().Put("planted", values[0]).ok());
    const std::string planted = ObjectIdOf("planted");
    RawPut(store(), Family::kRefcount, planted, internal::EncodeUint64LE(4));

    std::atomic<int> writers_left{kWriters};
    std::vector<CheckReport> reports;
    RunConcurrently(kWriters + 2, [&](int t) {
      if (t == kWriters) {
        CheckOptions repair;
        repair.repair = true;
        do {
          reports.emplace_back();
          const Status s = store().Check(
              reports.size() == 1 ? repair : CheckOptions(), &reports.back());
          EXPECT_TRUE(s.ok()) << s.ToString();
        } while (writers_left.load() > 0);
        return;
      }
      if (t == kWriters + 1) {
        while (writers_left.load() > 0) {
          uint64_t removed = 0;
          const Status s = store().Sweep(&removed);
          EXPECT_TRUE(s.ok()) << s.ToString();
        }
        return;
      }
      std::mt19937 random(static_cast<uint32_t>(t));
      auto key = [t](uint32_t j) {
        return "w" + std::to_string(t) + "-" + std::to_string(j % 7);
      };
      for (int i = 0; i < kOperationsPerWriter; ++i) {
        const uint32_t j = random();
        Status s;
        switch (j % 4) {
          case 0:
          case 1:
            s = store().Put(key(j / 4), values[j / 4 % 3]);
            break;
          case 2: {
            const std::string keys[] = {key(j), key(j + 1), key(j + 2)};
            s = store().PutMany({{keys[0], values[j % 3]},
                                 {keys[1], values[(j + 1) % 3]},
                                 {keys[2], values[(j + 2) % 3]}});
            break;
          }
          default:
            s = store().Delete(key(j / 4));
            if (s.IsNotFound()) s = Status::OK();
            break;
        }
        EXPECT_TRUE(s.ok()) << s.ToString();
      }
      writers_left.fetch_sub(1);
    });

    EXPECT_TRUE(db->GetDeadlockInfoBuffer().empty())
        << db->GetDeadlockInfoBuffer().size() << " deadlocks";
    ASSERT_GE(reports.size(), 1u);
    EXPECT_EQ(reports.front().Found(CheckProblemKind::kCountMismatch), 1u);
    EXPECT_EQ(reports.front().Repaired(CheckProblemKind::kCountMismatch), 1u);
    for (const CheckReport& report : reports) {
      EXPECT_TRUE(report.Ok());
      for (const CheckProblem& problem : report.problems) {
        EXPECT_EQ(problem.kind, CheckProblemKind::kCountMismatch)
            << problem.detail;
      }
    }
    EXPECT_STORE_INVARIANTS(store());
    store_.reset();
  }
}

}  // namespace
}  // namespace testing
}  // namespace vellamor
