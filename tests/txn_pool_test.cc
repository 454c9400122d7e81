// Copyright 2026 The Vellamor Authors.

#include "txn_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rocksdb/utilities/transaction_db.h"
#include "rocksdb_access.h"
#include "testing/invariant_checker.h"
#include "testing/test_store.h"
#include "txn_retry.h"

namespace vellamor {
namespace testing {
namespace {

using internal::AttemptResult;
using internal::RocksDbAccess;
using internal::TracedOp;
using internal::TracedOpKind;
using internal::TransactionPool;
using rocksdb::Status;

// Checks the pool that lets a transaction object be reused from one write to the next, first on
// its own and then inside a store. TransactionPoolTest drives a private pool with transactions
// begun on the fixture's store, so what Give and Take do shows directly in idle() and in the locks
// left on the database. StorePoolTest goes through Put, Delete and PutMany instead and reads the
// idle count from the store's internal state, across closing, reopening, concurrent writers and a
// write made from inside another.
class TransactionPoolTest : public StoreTest {
 protected:
  void SetUp() override { Open(); }

  std::unique_ptr<rocksdb::Transaction> Begin() {
    return BeginStoreTransaction(store(), options_);
  }

  // Locks `key` of user_kv in `txn`.
  void Lock(rocksdb::Transaction* txn, std::string_view key) {
    std::string ignored;
    const Status s = txn->GetForUpdate(rocksdb::ReadOptions(),
                                       Handle(store(), Family::kUserKv), key,
                                       &ignored, /*exclusive=*/true);
    ASSERT_TRUE(s.ok() || s.IsNotFound()) << s.ToString();
  }

  // Declared in the derived fixture, so it is destroyed before the base's store_, and pooled
  // transactions go before the database they belong to.
  TransactionPool pool_;
};

TEST_F(TransactionPoolTest, GivesBackWhatItWasGiven) {
  EXPECT_EQ(pool_.Take(), nullptr);
  pool_.Give(nullptr, 0);
  EXPECT_EQ(pool_.idle(), 0u);

  std::unique_ptr<rocksdb::Transaction> txn = Begin();
  ASSERT_TRUE(txn->Put(Handle(store(), Family::kUserKv), "k", "v").ok());
  ASSERT_TRUE(txn->Commit().ok());
  // The address is kept to prove that Take returns the same object and not an equal new one.
  rocksdb::Transaction* const raw = txn.get();
  pool_.Give(std::move(txn), 100);
  EXPECT_EQ(pool_.idle(), 1u);
  EXPECT_EQ(pool_.Take().get(), raw);
  EXPECT_EQ(pool_.idle(), 0u);
}

// A transaction that did not commit is rolled back when given back: its
// locks go and nothing it staged is ever written.
TEST_F(TransactionPoolTest, UncommittedTransactionIsRolledBack) {
  std::unique_ptr<rocksdb::Transaction> txn = Begin();
  Lock(txn.get(), "k");
  ASSERT_TRUE(txn->Put(Handle(store(), Family::kUserKv), "k", "v").ok());
  ASSERT_FALSE(CanLock(store(), Family::kUserKv, "k"));
  pool_.Give(std::move(txn), 100);
  EXPECT_EQ(pool_.idle(), 1u);
  EXPECT_TRUE(CanLock(store(), Family::kUserKv, "k"));

  std::unique_ptr<rocksdb::Transaction> again = pool_.Take();
  rocksdb::Transaction* const raw = again.get();
  // Passing raw as the old transaction begins it again in place, as the next writer would. The
  // commit that follows must then write nothing, which shows that the staged "k" did not survive
  // the rollback.
  ASSERT_EQ(RocksDbAccess::db(store())->BeginTransaction(
                rocksdb::WriteOptions(),
                internal::StoreTransactionOptions(options_), raw),
            raw);
  ASSERT_TRUE(again->Commit().ok());
  EXPECT_EQ(RawGet(store(), Family::kUserKv, "k"), std::nullopt);
}

TEST_F(TransactionPoolTest, KeepsNeitherLargeBatchesNorTooMany) {
  // The size is the caller's word: these transactions are empty, and the second argument alone
  // decides. The limit is inclusive, so kMaxBatchBytes is kept and one byte more is dropped.
  pool_.Give(Begin(), TransactionPool::kMaxBatchBytes + 1);
  EXPECT_EQ(pool_.idle(), 0u);
  pool_.Give(Begin(), TransactionPool::kMaxBatchBytes);
  EXPECT_EQ(pool_.idle(), 1u);
  // With the one already idle, kMaxIdle + 6 transactions are offered in total, and the surplus
  // must be discarded.
  for (size_t i = 0; i < TransactionPool::kMaxIdle + 5; ++i) {
    pool_.Give(Begin(), 0);
  }
  EXPECT_EQ(pool_.idle(), TransactionPool::kMaxIdle);
  pool_.Clear();
  EXPECT_EQ(pool_.idle(), 0u);
}

// Every attempt of one call, and the next call, run in the same object; the
// locks of a failed attempt are gone before the next one begins.
TEST_F(TransactionPoolTest, AttemptLoopReusesOneTransaction) {
  options_.max_retries = 3;
  std::vector<rocksdb::Transaction*> seen;
  auto run = [&] {
    TracedOp op(TracedOpKind::kPut, options_, "k", "v");
    return internal::RunAttemptLoop(
        RocksDbAccess::db(store()), options_, &op, [](uint32_t, Span*) {},
        [&](rocksdb::Transaction* txn) {
          seen.push_back(txn);
          // CanLock probes from a separate transaction, so it has to run before this attempt takes
          // the lock itself.
          EXPECT_TRUE(CanLock(store(), Family::kUserKv, "k"))
              << "a lock of an earlier attempt is still held";
          Lock(txn, "k");
          return AttemptResult::Retry(internal::event::kRetryUserKeyLock);
        },
        &pool_);
  };
  EXPECT_TRUE(run().IsTimedOut());
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1], seen[0]);
  EXPECT_EQ(seen[2], seen[0]);
  EXPECT_EQ(pool_.idle(), 1u);
  EXPECT_TRUE(CanLock(store(), Family::kUserKv, "k"));

  EXPECT_TRUE(run().IsTimedOut());
  // The first call made three attempts, so index 3 is the first attempt of the second call.
  EXPECT_EQ(seen[3], seen[0]) << "the next call takes it from the pool";
}

// ---------------------------------------------------------------------------
// The store's pool over the store's life. These cases matter most under the
// address sanitizer: a pooled transaction must never outlive its database.

class StorePoolTest : public StoreTest {
 protected:
  static size_t Idle(const Store& store) {
    return RocksDbAccess::state(store).txn_pool.idle();
  }
};

TEST_F(StorePoolTest, WritersLeaveOneTransactionForTheNextCall) {
  Open();
  ASSERT_TRUE(store().Put("a", "1").ok());
  EXPECT_EQ(Idle(store()), 1u);
  ASSERT_TRUE(store().Put("b", "1").ok());
  ASSERT_TRUE(store().Delete("a").ok());
  ASSERT_TRUE(store().PutMany({{"c", "2"}, {"d", "3"}}).ok());
  EXPECT_TRUE(store().Delete("missing").IsNotFound());
  // Calls made one after another take the idle transaction and return it, so the count stays at
  // one, even after a Delete that found nothing.
  EXPECT_EQ(Idle(store()), 1u);
  EXPECT_STORE_INVARIANTS(store());

  store().Close();
  EXPECT_EQ(Idle(store()), 0u) << "Close empties the pool";
}

TEST_F(StorePoolTest, ReopenOnTheSameThreadStartsAfresh) {
  Open();
  ASSERT_TRUE(store().Put("k", "v").ok());
  ASSERT_EQ(Idle(store()), 1u);
  for (int round = 0; round < 3; ++round) {
    Reopen();  // destroys the open store, pool and all
    EXPECT_EQ(Idle(store()), 0u);
    ASSERT_TRUE(store().Put("k", "v" + std::to_string(round)).ok());
    ASSERT_TRUE(store().Delete("k").ok());
    ASSERT_TRUE(store().Put("k", "v").ok());
  }
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(StorePoolTest, SeveralStoresOnOneThreadKeepTheirOwn) {
  TempDir other_dir;
  Open();
  std::unique_ptr<Store> other;
  ASSERT_TRUE(Store::Open(other_dir.path(), &other, options_).ok());
  for (int i = 0; i < 5; ++i) {
    // The same keys are used in both stores, so a transaction handed to the wrong database would
    // show up as a wrong value. Deletes go to the first store alone, which is why k4 still reads
    // "theirs" at the end.
    const std::string key = "k" + std::to_string(i);
    ASSERT_TRUE(store().Put(key, "mine").ok());
    ASSERT_TRUE(other->Put(key, "theirs").ok());
    ASSERT_TRUE(store().Delete(key).ok());
  }
  EXPECT_EQ(Idle(store()), 1u);
  EXPECT_EQ(Idle(*other), 1u);

  store().Close();
  ASSERT_TRUE(other->Put("after", "close").ok());
  std::string value;
  ASSERT_TRUE(other->Get("k4", &value).ok());
  EXPECT_EQ(value, "theirs");
  EXPECT_STORE_INVARIANTS(*other);
  other.reset();  // destroyed open, with a pooled transaction
}

TEST_F(StorePoolTest, ConcurrentWritersShareThePool) {
  Open();
  constexpr int kThreads = 8;
  RunConcurrently(kThreads, [&](int t) {
    for (int i = 0; i < 50; ++i) {
      const std::string key = "k" + std::to_string(t) + "-" + std::to_string(i);
      // The eight threads use separate keys but just five different values, so they keep meeting
      // on the same contents while they share the pool.
      EXPECT_TRUE(store().Put(key, "v" + std::to_string(i % 5)).ok());
      if (i % 3 == 0) {
        EXPECT_TRUE(store().Delete(key).ok());
      }
    }
  });
  EXPECT_GE(Idle(store()), 1u);
  // A thread has at most one write under way, so no more than eight transactions are ever needed
  // at once.
  EXPECT_LE(Idle(store()), static_cast<size_t>(kThreads));
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(StorePoolTest, LargeBatchIsNotKept) {
  Open();
  // The value alone reaches the limit, so the batch that carries it together with its keys and
  // other records goes over.
  const std::string big(TransactionPool::kMaxBatchBytes, 'x');
  ASSERT_TRUE(store().PutMany({{"big", big}, {"small", "y"}}).ok());
  EXPECT_EQ(Idle(store()), 0u);
  ASSERT_TRUE(store().Put("small", "z").ok());
  EXPECT_EQ(Idle(store()), 1u);
  EXPECT_STORE_INVARIANTS(store());
}

// A metrics sink that writes to the store while a Put is under way: the
// inner Put must not be handed the outer one's transaction.
class ReentrantSink : public MetricsSink {
 public:
  void Counter(std::string_view name, int64_t /*delta*/) override {
    // The order of the conditions matters: entered is set only once a store is present and the
    // counter matches. It is set before the inner Put runs, so a dedup miss counted by that Put
    // returns here instead of recursing.
    if (store == nullptr || name != "vellamor.put.dedup_miss_total" ||
        entered.exchange(true)) {
      return;
    }
    inner_status = store->Put("inner", "written from the sink");
  }
  void Histogram(std::string_view, int64_t) override {}
  void Gauge(std::string_view, double) override {}

  Store* store = nullptr;
  std::atomic<bool> entered{false};
  Status inner_status;
};

TEST_F(StorePoolTest, PutFromInsideAPutGetsATransactionOfItsOwn) {
  auto sink = std::make_shared<ReentrantSink>();
  options_.metrics_sink = sink;
  Open();
  ASSERT_TRUE(store().Put("warm", "up").ok());  // one pooled transaction
  // Armed after the warm-up, which would otherwise set off the inner Put before a pooled
  // transaction existed.
  sink->store = &store();
  ASSERT_TRUE(store().Put("outer", "value").ok());
  ASSERT_TRUE(sink->entered.load());
  EXPECT_TRUE(sink->inner_status.ok()) << sink->inner_status.ToString();
  std::string value;
  ASSERT_TRUE(store().Get("inner", &value).ok());
  EXPECT_EQ(value, "written from the sink");
  ASSERT_TRUE(store().Get("outer", &value).ok());
  EXPECT_EQ(value, "value");
  sink->store = nullptr;
  EXPECT_STORE_INVARIANTS(store());
}

}  // namespace
}  // namespace testing
}  // namespace vellamor
