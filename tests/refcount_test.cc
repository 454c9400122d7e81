// Copyright 2026 The Vellamor Authors.

#include "refcount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/coding.h"
#include "internal/lru_key.h"
#include "internal/object_meta.h"
#include "reporting.h"
#include "rocksdb/utilities/transaction_db.h"
#include "rocksdb_access.h"
#include "testing/invariant_checker.h"
#include "testing/test_store.h"
#include "txn_retry.h"

namespace vellamor {
namespace testing {
namespace {

using internal::AdjustRefcount;
using internal::EncodeUint64LE;
using internal::MakeLRUKey;
using internal::ObjectMeta;
using internal::ReclaimObject;
using internal::RocksDbAccess;
using rocksdb::Status;

constexpr uint64_t kUntouched = 77;
const std::string kId = "object-id-000001";       // 16 bytes
const std::string kOtherId = "object-id-000002";  // 16 bytes

// Fixture: an open store whose families are used directly, inside
// transactions begun as the writers begin theirs.
class RefcountTest : public StoreTest {
 protected:
  RefcountTest() { options_.lock_timeout_ms = 1; }
  void SetUp() override { Open(); }

  std::unique_ptr<rocksdb::Transaction> Begin() {
    return BeginStoreTransaction(store(), options_);
  }

  static void Commit(std::unique_ptr<rocksdb::Transaction> txn) {
    CommitOrFail(std::move(txn));
  }

  internal::StoreFamilies families() {
    return RocksDbAccess::families(store());
  }
  std::atomic<uint64_t>* total() {
    return &RocksDbAccess::state(store()).total_store_bytes;
  }

  std::optional<std::string> Count(std::string_view id) {
    return RawGet(store(), Family::kRefcount, id);
  }

  // AdjustRefcount inside `txn`, through writes that count nothing.
  Status Adjust(rocksdb::Transaction* txn, std::string_view id, int64_t delta,
                uint64_t* new_count) {
    internal::StagedWrites writes(txn);
    return AdjustRefcount(&writes, families()[Family::kRefcount], id, delta,
                          new_count);
  }

  // Runs AdjustRefcount in its own transaction and commits whatever it
  // staged, so that a failure that wrote anything shows.
  Status AdjustAndCommit(std::string_view id, int64_t delta,
                         uint64_t* new_count) {
    std::unique_ptr<rocksdb::Transaction> txn = Begin();
    const Status s = Adjust(txn.get(), id, delta, new_count);
    EXPECT_TRUE(txn->Commit().ok());
    return s;
  }

  // ReclaimObject inside `txn`; the writes it staged go to `*staged` when
  // that is not null.
  Status Reclaim(rocksdb::Transaction* txn, std::string_view id,
                 uint64_t* reclaimed_bytes = nullptr, bool with_lru = true,
                 int32_t* staged = nullptr) {
    internal::StoreFamilies f = families();
    if (!with_lru) f[Family::kLruIndex] = nullptr;
    internal::StagedWrites writes(txn, staged);
    return ReclaimObject(&writes, f, id, reclaimed_bytes);
  }
};

// ---------------------------------------------------------------------------
// AdjustRefcount

TEST_F(RefcountTest, IncrementOfAMissingCountWritesOne) {
  std::unique_ptr<rocksdb::Transaction> txn = Begin();
  uint64_t count = kUntouched;
  ASSERT_TRUE(Adjust(txn.get(), kId, +1, &count).ok());
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(Count(kId), std::nullopt) << "visible before the commit";
  Commit(std::move(txn));
  EXPECT_EQ(Count(kId), std::string("\x01\0\0\0\0\0\0\0", 8));
}

TEST_F(RefcountTest, IncrementAddsExactlyOneWhateverTheDelta) {
  for (int64_t delta : {int64_t{1}, int64_t{0}, int64_t{2}, int64_t{1000},
                        int64_t{-2}, std::numeric_limits<int64_t>::max(),
                        std::numeric_limits<int64_t>::min()}) {
    SCOPED_TRACE(delta);
    RawPut(store(), Family::kRefcount, kId, EncodeUint64LE(5));
    uint64_t count = kUntouched;
    ASSERT_TRUE(AdjustAndCommit(kId, delta, &count).ok());
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(Count(kId), EncodeUint64LE(6));
  }
}

TEST_F(RefcountTest, IncrementCarriesAcrossBytes) {
  for (uint64_t stored :
       {uint64_t{0}, uint64_t{0xff}, uint64_t{0xffffffff}, UINT64_MAX - 1}) {
    SCOPED_TRACE(stored);
    RawPut(store(), Family::kRefcount, kId, EncodeUint64LE(stored));
    uint64_t count = kUntouched;
    ASSERT_TRUE(AdjustAndCommit(kId, +1, &count).ok());
    EXPECT_EQ(count, stored + 1);
    EXPECT_EQ(Count(kId), EncodeUint64LE(stored + 1));
  }
}

TEST_F(RefcountTest, DecrementOfOneWritesEightZeroBytesAndKeepsTheEntry) {
  RawPut(store(), Family::kRefcount, kId, EncodeUint64LE(1));
  uint64_t count = kUntouched;
  ASSERT_TRUE(AdjustAndCommit(kId, -1, &count).ok());
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(Count(kId), std::string(8, '\0'));
}

TEST_F(RefcountTest, DecrementLowersByOne) {
  for (uint64_t stored : {uint64_t{2}, uint64_t{0x100}, UINT64_MAX}) {
    SCOPED_TRACE(stored);
    RawPut(store(), Family::kRefcount, kId, EncodeUint64LE(stored));
    uint64_t count = kUntouched;
    ASSERT_TRUE(AdjustAndCommit(kId, -1, &count).ok());
    EXPECT_EQ(count, stored - 1);
    EXPECT_EQ(Count(kId), EncodeUint64LE(stored - 1));
  }
}

TEST_F(RefcountTest, DecrementOfAMissingCountUnderflowsAndWritesNothing) {
  std::unique_ptr<rocksdb::Transaction> txn = Begin();
  uint64_t count = kUntouched;
  const Status s = Adjust(txn.get(), kId, -1, &count);
  EXPECT_EQ(s.ToString(), "Corruption: refcount underflow");
  EXPECT_EQ(count, kUntouched);
  EXPECT_FALSE(CanLock(store(), Family::kRefcount, kId)) << "the lock is kept";
  Commit(std::move(txn));
  EXPECT_EQ(Count(kId), std::nullopt);
}

TEST_F(RefcountTest, DecrementOfZeroUnderflowsAndWritesNothing) {
  RawPut(store(), Family::kRefcount, kId, EncodeUint64LE(0));
  uint64_t count = kUntouched;
  const Status s = AdjustAndCommit(kId, -1, &count);
  EXPECT_TRUE(s.IsCorruption());
  EXPECT_EQ(s.ToString(), "Corruption: refcount underflow");
  EXPECT_EQ(count, kUntouched);
  EXPECT_EQ(Count(kId), std::string(8, '\0'));
}

TEST_F(RefcountTest, CountsThatAreNotEightBytesAreCorrupt) {
  for (size_t length : {0u, 1u, 7u, 9u, 16u}) {
    for (int64_t delta : {int64_t{+1}, int64_t{-1}}) {
      SCOPED_TRACE(std::to_string(length) + " bytes, delta " +
                   std::to_string(delta));
      const std::string stored(length, '\x01');
      RawPut(store(), Family::kRefcount, kId, stored);
      uint64_t count = kUntouched;
      const Status s = AdjustAndCommit(kId, delta, &count);
      EXPECT_EQ(s.ToString(), "Corruption: refcount value is not uint64_le");
      EXPECT_EQ(count, kUntouched);
      EXPECT_EQ(Count(kId), stored);
    }
  }
}

TEST_F(RefcountTest, AdjustRefusesANullTransaction) {
  uint64_t count = kUntouched;
  const Status s = Adjust(nullptr, kId, 1, &count);
  EXPECT_TRUE(s.IsInvalidArgument());
  EXPECT_EQ(s.ToString(), "Invalid argument: txn is null");
  EXPECT_EQ(count, kUntouched);
}

TEST_F(RefcountTest, AdjustReturnsALockTimeoutUnchanged) {
  RawPut(store(), Family::kRefcount, kId, EncodeUint64LE(3));
  RowLock holder(store(), Family::kRefcount, kId);
  uint64_t count = kUntouched;
  const Status s = AdjustAndCommit(kId, +1, &count);
  EXPECT_TRUE(s.IsTimedOut()) << s.ToString();
  EXPECT_EQ(s.subcode(), Status::kLockTimeout);
  EXPECT_EQ(count, kUntouched);
  EXPECT_EQ(Count(kId), EncodeUint64LE(3));
}

TEST_F(RefcountTest, AdjustHoldsTheCountLockUntilTheTransactionEnds) {
  std::unique_ptr<rocksdb::Transaction> txn = Begin();
  uint64_t count = 0;
  ASSERT_TRUE(Adjust(txn.get(), kId, +1, &count).ok());
  EXPECT_FALSE(CanLock(store(), Family::kRefcount, kId));
  Commit(std::move(txn));
  EXPECT_TRUE(CanLock(store(), Family::kRefcount, kId));
}

TEST_F(RefcountTest, AdjustInADiscardedTransactionChangesNothing) {
  RawPut(store(), Family::kRefcount, kId, EncodeUint64LE(2));
  {
    std::unique_ptr<rocksdb::Transaction> txn = Begin();
    uint64_t count = 0;
    ASSERT_TRUE(Adjust(txn.get(), kId, -1, &count).ok());
    EXPECT_EQ(count, 1u);
  }
  EXPECT_EQ(Count(kId), EncodeUint64LE(2));
}

TEST_F(RefcountTest, AdjustmentsInOneTransactionSeeEachOther) {
  std::unique_ptr<rocksdb::Transaction> txn = Begin();
  uint64_t count = 0;
  ASSERT_TRUE(Adjust(txn.get(), kId, +1, &count).ok());
  ASSERT_TRUE(Adjust(txn.get(), kId, +1, &count).ok());
  EXPECT_EQ(count, 2u);
  ASSERT_TRUE(Adjust(txn.get(), kId, -1, &count).ok());
  EXPECT_EQ(count, 1u);
  Commit(std::move(txn));
  EXPECT_EQ(Count(kId), EncodeUint64LE(1));
}

// ---------------------------------------------------------------------------
// ReclaimObject

// Every entry of the five object families, for before/after comparisons.
struct ObjectFamilies {
  std::vector<std::pair<std::string, std::string>> object_store, dedup_index,
      refcount, object_meta, lru_index;

  bool operator==(const ObjectFamilies& o) const {
    return object_store == o.object_store && dedup_index == o.dedup_index &&
           refcount == o.refcount && object_meta == o.object_meta &&
           lru_index == o.lru_index;
  }
};

void PrintTo(const ObjectFamilies& f, std::ostream* os) {
  const auto print = [os](const char* name, const auto& entries) {
    *os << name << "{";
    for (const auto& [k, v] : entries) {
      *os << ::testing::PrintToString(k) << ":" << ::testing::PrintToString(v)
          << " ";
    }
    *os << "} ";
  };
  print("object_store", f.object_store);
  print("dedup_index", f.dedup_index);
  print("refcount", f.refcount);
  print("object_meta", f.object_meta);
  print("lru_index", f.lru_index);
}

class ReclaimTest : public RefcountTest {
 protected:
  // Writes the five entries of an object with `value`, accessed at
  // `accessed`, counted `count` times; returns its metadata.
  ObjectMeta Seed(const std::string& id, const std::string& value,
                  uint64_t accessed = 1700000000000000ULL, uint64_t count = 0) {
    ObjectMeta meta;
    meta.content_hash = Sha256(value);
    meta.created_at_us = accessed - 10;
    meta.last_access_us = accessed;
    meta.size_bytes = value.size();
    RawPut(store(), Family::kObjectStore, id, value);
    RawPut(store(), Family::kObjectMeta, id, meta.Serialize());
    RawPut(store(), Family::kDedupIndex, meta.content_hash, id);
    RawPut(store(), Family::kRefcount, id, EncodeUint64LE(count));
    RawPut(store(), Family::kLruIndex, MakeLRUKey(accessed, id), "");
    return meta;
  }

  ObjectFamilies Contents() {
    return ObjectFamilies{RawScan(store(), Family::kObjectStore),
                          RawScan(store(), Family::kDedupIndex),
                          RawScan(store(), Family::kRefcount),
                          RawScan(store(), Family::kObjectMeta),
                          RawScan(store(), Family::kLruIndex)};
  }

  // Reads `key` of `family` as `txn` sees it.
  std::optional<std::string> TxnGet(rocksdb::Transaction* txn, Family family,
                                    std::string_view key) {
    std::string value;
    const Status s =
        txn->Get(rocksdb::ReadOptions(), Handle(store(), family), key, &value);
    if (s.IsNotFound()) return std::nullopt;
    EXPECT_TRUE(s.ok()) << s.ToString();
    return value;
  }
};

// The reclamation leaves the running total to its caller, which takes the
// reported size out once its transaction committed.
TEST_F(ReclaimTest, RemovesAllFiveEntriesAndReportsTheSize) {
  const ObjectMeta meta = Seed(kId, "hello");
  Seed(kOtherId, "other value");
  RawPut(store(), Family::kUserKv, "user key", kId);
  const ObjectFamilies other_only = [&] {
    ObjectFamilies all = Contents();
    ObjectFamilies kept;
    for (auto& [k, v] : all.object_store) {
      if (k == kOtherId) kept.object_store.emplace_back(k, v);
    }
    for (auto& [k, v] : all.dedup_index) {
      if (v == kOtherId) kept.dedup_index.emplace_back(k, v);
    }
    for (auto& [k, v] : all.refcount) {
      if (k == kOtherId) kept.refcount.emplace_back(k, v);
    }
    for (auto& [k, v] : all.object_meta) {
      if (k == kOtherId) kept.object_meta.emplace_back(k, v);
    }
    for (auto& [k, v] : all.lru_index) {
      if (k.substr(8) == kOtherId) kept.lru_index.emplace_back(k, v);
    }
    return kept;
  }();
  total()->store(100);

  std::unique_ptr<rocksdb::Transaction> txn = Begin();
  uint64_t reclaimed = kUntouched;
  int32_t staged = 0;
  ASSERT_TRUE(
      Reclaim(txn.get(), kId, &reclaimed, /*with_lru=*/true, &staged).ok());
  EXPECT_EQ(reclaimed, meta.size_bytes);
  EXPECT_EQ(staged, 5);
  EXPECT_EQ(total()->load(), 100u) << "the total is the caller's";
  EXPECT_EQ(RawGet(store(), Family::kObjectStore, kId), "hello")
      << "visible before the commit";
  Commit(std::move(txn));

  EXPECT_EQ(Contents(), other_only);
  EXPECT_EQ(RawGet(store(), Family::kUserKv, "user key"), kId)
      << "user keys are the caller's business";
}

TEST_F(ReclaimTest, OnlyReportsTheReclaimedSize) {
  Seed(kId, "twelve bytes");
  total()->store(100);
  std::unique_ptr<rocksdb::Transaction> txn = Begin();
  uint64_t reclaimed = kUntouched;
  ASSERT_TRUE(Reclaim(txn.get(), kId, &reclaimed).ok());
  EXPECT_EQ(reclaimed, 12u);
  EXPECT_EQ(total()->load(), 100u);
  Commit(std::move(txn));
  EXPECT_EQ(RawGet(store(), Family::kObjectStore, kId), std::nullopt);
}

TEST_F(ReclaimTest, LeavesADedupEntryThatNamesANewerObject) {
  const ObjectMeta meta = Seed(kId, "value");
  RawPut(store(), Family::kDedupIndex, meta.content_hash, kOtherId);
  std::unique_ptr<rocksdb::Transaction> txn = Begin();
  ASSERT_TRUE(Reclaim(txn.get(), kId).ok());
  Commit(std::move(txn));

  EXPECT_EQ(RawGet(store(), Family::kDedupIndex, meta.content_hash), kOtherId);
  EXPECT_EQ(RawGet(store(), Family::kObjectStore, kId), std::nullopt);
  EXPECT_EQ(RawGet(store(), Family::kObjectMeta, kId), std::nullopt);
  EXPECT_EQ(RawGet(store(), Family::kRefcount, kId), std::nullopt);
  EXPECT_TRUE(RawScan(store(), Family::kLruIndex).empty());
}

TEST_F(ReclaimTest, MissingDedupEntryIsNoObstacle) {
  const ObjectMeta meta = Seed(kId, "value");
  RawDelete(store(), Family::kDedupIndex, meta.content_hash);
  std::unique_ptr<rocksdb::Transaction> txn = Begin();
  ASSERT_TRUE(Reclaim(txn.get(), kId).ok());
  Commit(std::move(txn));
  EXPECT_EQ(Contents(), ObjectFamilies{});
}

TEST_F(ReclaimTest, MissingMetadataStagesOnlyTheValueAndCountDeletions) {
  const ObjectMeta meta = Seed(kId, "hello");
  RawDelete(store(), Family::kObjectMeta, kId);
  const ObjectFamilies before = Contents();
  total()->store(100);

  {
    std::unique_ptr<rocksdb::Transaction> txn = Begin();
    uint64_t reclaimed = kUntouched;
    const Status s = Reclaim(txn.get(), kId, &reclaimed);
    EXPECT_TRUE(s.IsCorruption());
    EXPECT_EQ(s.ToString(),
              "Corruption: object_meta missing; best-effort cleanup done");
    EXPECT_EQ(reclaimed, kUntouched);
    EXPECT_EQ(total()->load(), 100u);

    // What the transaction has staged.
    EXPECT_EQ(TxnGet(txn.get(), Family::kObjectStore, kId), std::nullopt);
    EXPECT_EQ(TxnGet(txn.get(), Family::kRefcount, kId), std::nullopt);
    EXPECT_EQ(TxnGet(txn.get(), Family::kDedupIndex, meta.content_hash), kId);
    EXPECT_EQ(TxnGet(txn.get(), Family::kLruIndex,
                     MakeLRUKey(meta.last_access_us, kId)),
              "");
    // The caller discards the transaction.
  }
  EXPECT_EQ(Contents(), before);
}

TEST_F(ReclaimTest, UnframedMetadataRemovesNoLRUEntry) {
  // Records that do not parse in the framed form: all their numbers read 0,
  // so there is no LRU key to remove (and no size to subtract). Their whole
  // bytes are the content hash.
  const std::vector<std::string> records = {
      "short",
      std::string("\x0b\0\0\0", 4) + std::string(36, 'x'),  // 40, says 11
      ObjectMeta{}.Serialize() + "tail",
  };
  for (const std::string& record : records) {
    SCOPED_TRACE(record.size());
    RawPut(store(), Family::kObjectStore, kId, "v");
    RawPut(store(), Family::kObjectMeta, kId, record);
    RawPut(store(), Family::kRefcount, kId, EncodeUint64LE(0));
    RawPut(store(), Family::kDedupIndex, record, kId);
    // The key a reader of the zeros would compute, and the object's real one.
    RawPut(store(), Family::kLruIndex, MakeLRUKey(0, kId), "");
    RawPut(store(), Family::kLruIndex, MakeLRUKey(1700000000000000ULL, kId),
           "");
    total()->store(50);

    std::unique_ptr<rocksdb::Transaction> txn = Begin();
    uint64_t reclaimed = kUntouched;
    ASSERT_TRUE(Reclaim(txn.get(), kId, &reclaimed).ok());
    Commit(std::move(txn));

    EXPECT_EQ(reclaimed, 0u);
    EXPECT_EQ(total()->load(), 50u);
    EXPECT_EQ(RawGet(store(), Family::kObjectStore, kId), std::nullopt);
    EXPECT_EQ(RawGet(store(), Family::kObjectMeta, kId), std::nullopt);
    EXPECT_EQ(RawGet(store(), Family::kRefcount, kId), std::nullopt);
    EXPECT_EQ(RawGet(store(), Family::kDedupIndex, record), std::nullopt);
    EXPECT_EQ(RawScan(store(), Family::kLruIndex).size(), 2u);
    for (const auto& [key, value] : RawScan(store(), Family::kLruIndex)) {
      RawDelete(store(), Family::kLruIndex, key);
    }
  }
}

TEST_F(ReclaimTest, NullLRUHandleSkipsTheLRUEntry) {
  const ObjectMeta meta = Seed(kId, "value");
  std::unique_ptr<rocksdb::Transaction> txn = Begin();
  ASSERT_TRUE(Reclaim(txn.get(), kId, nullptr, /*with_lru=*/false).ok());
  Commit(std::move(txn));
  ObjectFamilies expected;
  expected.lru_index = {{MakeLRUKey(meta.last_access_us, kId), ""}};
  EXPECT_EQ(Contents(), expected);
}

// The size reported, taken out of the total as the callers take it after
// their commit (SubtractClamped), leaves no less than 0.
TEST_F(ReclaimTest, RunningTotalIsClampedAtZero) {
  struct Case {
    uint64_t total;
    std::string value;
    uint64_t expected;
  };
  for (const Case& c :
       {Case{4, "ten bytes!", 0}, Case{10, "ten bytes!", 0},
        Case{11, "ten bytes!", 1}, Case{0, "ten bytes!", 0},
        Case{UINT64_MAX, "ten bytes!", UINT64_MAX - 10}, Case{7, "", 7}}) {
    SCOPED_TRACE(std::to_string(c.total) + " - " +
                 std::to_string(c.value.size()));
    Seed(kId, c.value);
    total()->store(c.total);
    std::unique_ptr<rocksdb::Transaction> txn = Begin();
    uint64_t reclaimed = kUntouched;
    ASSERT_TRUE(Reclaim(txn.get(), kId, &reclaimed).ok());
    Commit(std::move(txn));
    internal::SubtractClamped(total(), reclaimed);
    EXPECT_EQ(total()->load(), c.expected);
  }
}

// The reclamation no longer lowers the total itself (no caller had it do
// so), so a discarded transaction leaves both the records and the total.
TEST_F(ReclaimTest, DiscardedTransactionChangesNeitherRecordsNorTotal) {
  Seed(kId, "hello");
  const ObjectFamilies before = Contents();
  total()->store(100);
  {
    std::unique_ptr<rocksdb::Transaction> txn = Begin();
    ASSERT_TRUE(Reclaim(txn.get(), kId).ok());
  }
  EXPECT_EQ(Contents(), before);
  EXPECT_EQ(total()->load(), 100u);
}

TEST_F(ReclaimTest, ReclaimRefusesANullTransaction) {
  Seed(kId, "hello");
  const ObjectFamilies before = Contents();
  total()->store(100);
  uint64_t reclaimed = kUntouched;
  const Status s = Reclaim(nullptr, kId, &reclaimed);
  EXPECT_EQ(s.ToString(), "Invalid argument: txn is null");
  EXPECT_EQ(reclaimed, kUntouched);
  EXPECT_EQ(total()->load(), 100u);
  EXPECT_EQ(Contents(), before);
}

TEST_F(ReclaimTest, LockTimeoutsAreReturnedBeforeAnythingChanges) {
  const ObjectMeta meta = Seed(kId, "hello");
  const ObjectFamilies before = Contents();
  struct Case {
    Family family;
    std::string key;
  };
  for (const Case& c : {Case{Family::kObjectMeta, kId},
                        Case{Family::kDedupIndex, meta.content_hash}}) {
    SCOPED_TRACE(static_cast<int>(c.family));
    total()->store(100);
    RowLock holder(store(), c.family, c.key);
    std::unique_ptr<rocksdb::Transaction> txn = Begin();
    uint64_t reclaimed = kUntouched;
    const Status s = Reclaim(txn.get(), kId, &reclaimed);
    EXPECT_TRUE(s.IsTimedOut()) << s.ToString();
    EXPECT_EQ(s.subcode(), Status::kLockTimeout);
    EXPECT_EQ(reclaimed, kUntouched);
    EXPECT_EQ(total()->load(), 100u);
    EXPECT_EQ(TxnGet(txn.get(), Family::kObjectStore, kId), "hello")
        << "nothing may be staged before the locks are held";
  }
  EXPECT_EQ(Contents(), before);
}

TEST_F(ReclaimTest, HoldsTheMetadataAndDedupLocks) {
  const ObjectMeta meta = Seed(kId, "hello");
  std::unique_ptr<rocksdb::Transaction> txn = Begin();
  ASSERT_TRUE(Reclaim(txn.get(), kId).ok());
  EXPECT_FALSE(CanLock(store(), Family::kObjectMeta, kId));
  EXPECT_FALSE(CanLock(store(), Family::kDedupIndex, meta.content_hash));
  Commit(std::move(txn));
  EXPECT_TRUE(CanLock(store(), Family::kObjectMeta, kId));
}

TEST_F(ReclaimTest, ConcurrentReclamationsNeverTakeTheTotalBelowZero) {
  constexpr int kObjects = 8;
  std::vector<std::string> ids;
  for (int i = 0; i < kObjects; ++i) {
    ids.push_back("concurrent-id-0" + std::to_string(i));
    Seed(ids.back(), "ten bytes" + std::to_string(i));
  }
  total()->store(30);  // less than the objects' 80 bytes
  std::vector<Status> results(kObjects);
  std::vector<std::thread> threads;
  for (int i = 0; i < kObjects; ++i) {
    threads.emplace_back([&, i] {
      std::unique_ptr<rocksdb::Transaction> txn = Begin();
      uint64_t reclaimed = 0;
      results[i] = Reclaim(txn.get(), ids[i], &reclaimed);
      if (results[i].ok()) results[i] = txn->Commit();
      if (results[i].ok()) internal::SubtractClamped(total(), reclaimed);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const Status& s : results) EXPECT_TRUE(s.ok()) << s.ToString();
  EXPECT_EQ(total()->load(), 0u);
  EXPECT_EQ(Contents(), ObjectFamilies{});
}

// The writes counted are those staged: the dedup entry only while it names
// the object, the LRU entry only for set metadata and a family to remove it
// from, nothing for a reclamation that fails.
TEST_F(ReclaimTest, CountsTheWritesItStaged) {
  enum class Damage { kNone, kDedupNamesAnother, kNoDedup, kUnframed, kNoMeta };
  struct Case {
    const char* name;
    Damage damage;
    bool with_lru;
    int32_t staged;
  };
  for (const Case& c :
       {Case{"intact", Damage::kNone, true, 5},
        Case{"dedup names another", Damage::kDedupNamesAnother, true, 4},
        Case{"no dedup entry", Damage::kNoDedup, true, 4},
        Case{"unframed metadata", Damage::kUnframed, true, 4},
        Case{"no LRU family", Damage::kNone, false, 4},
        Case{"no metadata", Damage::kNoMeta, true, 0}}) {
    SCOPED_TRACE(c.name);
    const ObjectMeta meta = Seed(kId, "hello");
    switch (c.damage) {
      case Damage::kNone:
        break;
      case Damage::kDedupNamesAnother:
        RawPut(store(), Family::kDedupIndex, meta.content_hash, kOtherId);
        break;
      case Damage::kNoDedup:
        RawDelete(store(), Family::kDedupIndex, meta.content_hash);
        break;
      case Damage::kUnframed:
        // Its whole bytes are the hash, whose entry names the object.
        RawPut(store(), Family::kObjectMeta, kId, "short");
        RawDelete(store(), Family::kDedupIndex, meta.content_hash);
        RawPut(store(), Family::kDedupIndex, "short", kId);
        break;
      case Damage::kNoMeta:
        RawDelete(store(), Family::kObjectMeta, kId);
        break;
    }
    std::unique_ptr<rocksdb::Transaction> txn = Begin();
    int32_t staged = 0;
    const Status s = Reclaim(txn.get(), kId, nullptr, c.with_lru, &staged);
    EXPECT_EQ(s.ok(), c.damage != Damage::kNoMeta) << s.ToString();
    EXPECT_EQ(staged, c.staged);
    txn.reset();
    for (Family family :
         {Family::kObjectStore, Family::kDedupIndex, Family::kRefcount,
          Family::kObjectMeta, Family::kLruIndex}) {
      for (const auto& [key, value] : RawScan(store(), family)) {
        RawDelete(store(), family, key);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// SubtractClamped

TEST(SubtractClampedTest, ClampsAtZero) {
  std::atomic<uint64_t> total{10};
  internal::SubtractClamped(&total, 3);
  EXPECT_EQ(total.load(), 7u);
  internal::SubtractClamped(&total, 7);
  EXPECT_EQ(total.load(), 0u);
  internal::SubtractClamped(&total, 1);
  EXPECT_EQ(total.load(), 0u);
  total.store(5);
  internal::SubtractClamped(&total, UINT64_MAX);
  EXPECT_EQ(total.load(), 0u);
  total.store(5);
  internal::SubtractClamped(&total, 0);
  EXPECT_EQ(total.load(), 5u);
}

TEST(SubtractClampedTest, ConcurrentSubtractionsAreExactAndNeverWrap) {
  constexpr int kThreads = 8;
  constexpr int kSteps = 5000;
  struct Case {
    uint64_t initial;
    uint64_t amount;
    uint64_t expected;
  };
  for (const Case& c :
       {Case{1000000, 3, 1000000 - uint64_t{kThreads} * kSteps * 3},
        Case{1000, 1, 0}, Case{12345, 7, 0}}) {
    SCOPED_TRACE(c.initial);
    std::atomic<uint64_t> total{c.initial};
    std::atomic<bool> done{false};
    std::atomic<bool> wrapped{false};
    std::thread watcher([&] {
      while (!done.load()) {
        if (total.load() > c.initial) wrapped.store(true);
      }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kSteps; ++i) {
          internal::SubtractClamped(&total, c.amount);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    done.store(true);
    watcher.join();
    EXPECT_EQ(total.load(), c.expected);
    EXPECT_FALSE(wrapped.load()) << "the total went below zero and wrapped";
  }
}

// ---------------------------------------------------------------------------
// IsReclaimedObject

class ReclaimedObjectTest : public RefcountTest {
 protected:
  bool IsReclaimed(const Status& adjust_status) {
    std::unique_ptr<rocksdb::Transaction> txn = Begin();
    return internal::IsReclaimedObject(adjust_status, txn.get(), families(),
                                       kId);
  }
};

const Status kUnderflow = Status::Corruption("refcount underflow");

TEST_F(ReclaimedObjectTest, UnderflowOfAnObjectThatIsEntirelyGone) {
  EXPECT_TRUE(IsReclaimed(kUnderflow));
}

TEST_F(ReclaimedObjectTest, AnyRemainingEntryMeansCorruption) {
  for (Family family :
       {Family::kObjectStore, Family::kRefcount, Family::kObjectMeta}) {
    SCOPED_TRACE(static_cast<int>(family));
    RawPut(store(), family, kId, EncodeUint64LE(0));
    EXPECT_FALSE(IsReclaimed(kUnderflow));
    RawDelete(store(), family, kId);
  }
}

TEST_F(ReclaimedObjectTest, OnlyAnUnderflowCanMeanReclaimed) {
  for (const Status& s :
       {Status::OK(), Status::NotFound(),
        Status::Corruption("refcount value is not uint64_le"),
        Status::Corruption(), Status::NotFound("refcount underflow"),
        Status::TimedOut(Status::kLockTimeout)}) {
    EXPECT_FALSE(IsReclaimed(s)) << s.ToString();
  }
  EXPECT_FALSE(
      internal::IsReclaimedObject(kUnderflow, nullptr, families(), kId));
}

// ---------------------------------------------------------------------------
// ReleaseReference

// How a case prepares the object that key "a" names before the release.
enum class Before {
  kIntact,      // as Put left it
  kGone,        // every record removed, as maintenance does
  kNoCount,     // the count removed, the rest kept
  kZeroCount,   // the count says no references
  kShortCount,  // the count is not 8 bytes
  kNoMeta,      // the metadata removed
};

struct ReleaseCase {
  const char* name;
  int keys;  // keys sharing the value "hello", "a" among them
  bool gc;   // reclaim an object whose last reference goes
  Before before;
  std::string status;       // expected status text
  int32_t staged_writes;    // expected writes counted
  bool reclaimed;           // expected reclamation of the object
  std::string count_after;  // expected count once committed ("" = no entry)
};

void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

class ReleaseReferenceTest : public ReclaimTest,
                             public ::testing::WithParamInterface<ReleaseCase> {
};

// The release runs as Delete runs it: the key goes in the same transaction,
// which commits only on OK. Writes are counted only once staged, so a failed
// reclamation adds nothing to the figure of the failed attempt.
TEST_P(ReleaseReferenceTest, ReleasesCountsAndReports) {
  const ReleaseCase& c = GetParam();
  options_.enable_gc = c.gc;
  Reopen();
  for (int i = 0; i < c.keys; ++i) {
    ASSERT_TRUE(
        store().Put(std::string(1, static_cast<char>('a' + i)), "hello").ok());
  }
  const std::string id = ObjectIdOf("a");
  switch (c.before) {
    case Before::kIntact:
      break;
    case Before::kGone:
      RemoveObjectRecords(store(), id, Sha256("hello"), clock_.now());
      break;
    case Before::kNoCount:
      RawDelete(store(), Family::kRefcount, id);
      break;
    case Before::kZeroCount:
      RawPut(store(), Family::kRefcount, id, EncodeUint64LE(0));
      break;
    case Before::kShortCount:
      RawPut(store(), Family::kRefcount, id, "1234567");
      break;
    case Before::kNoMeta:
      RawDelete(store(), Family::kObjectMeta, id);
      break;
  }
  const ObjectFamilies before = Contents();
  ClearRecordings();

  std::unique_ptr<rocksdb::Transaction> txn = Begin();
  ASSERT_TRUE(txn->Delete(families()[Family::kUserKv], "a").ok());
  internal::TracedOp op(internal::TracedOpKind::kDelete, options_, "a");
  uint64_t reclaimed_bytes = kUntouched;
  const Status s = internal::ReleaseReference(
      txn.get(), families(), id, options_.enable_gc, &op, &reclaimed_bytes);
  EXPECT_EQ(s.ToString(), c.status);
  EXPECT_EQ(op.staged_writes, c.staged_writes);
  EXPECT_EQ(reclaimed_bytes, c.reclaimed ? 5u : 0u);
  EXPECT_EQ(sink_->CounterTotal("vellamor.gc.deleted_objects_total"),
            c.reclaimed ? 1 : 0);
  op.Finish(s);
  EXPECT_EQ(tracer_->last().events,
            c.reclaimed ? std::vector<std::string>{"gc.delete_object"}
                        : std::vector<std::string>{});

  if (!s.ok()) {
    txn.reset();
    EXPECT_EQ(Contents(), before) << "a failed release is discarded";
    return;
  }
  Commit(std::move(txn));
  EXPECT_FALSE(RawGet(store(), Family::kUserKv, "a"));
  if (c.reclaimed) {
    EXPECT_EQ(Contents(), ObjectFamilies{});
  } else if (c.count_after.empty()) {
    EXPECT_EQ(Count(id), std::nullopt);
  } else {
    EXPECT_EQ(Count(id), c.count_after);
  }
  EXPECT_STORE_INVARIANTS(store());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReleaseReferenceTest,
    ::testing::Values(
        ReleaseCase{"LastReferenceReclaims", 1, true, Before::kIntact, "OK", 6,
                    true, ""},
        ReleaseCase{"LastReferenceWithoutGcLeavesAnOrphan", 1, false,
                    Before::kIntact, "OK", 1, false, EncodeUint64LE(0)},
        ReleaseCase{"SharedObjectIsDecremented", 3, true, Before::kIntact, "OK",
                    1, false, EncodeUint64LE(2)},
        ReleaseCase{"StaleReferenceReleasesNothing", 1, true, Before::kGone,
                    "OK", 0, false, ""},
        ReleaseCase{"MissingCountWithRemainsIsCorruption", 1, true,
                    Before::kNoCount, "Corruption: refcount underflow", 0,
                    false, ""},
        ReleaseCase{"ZeroCountIsCorruption", 1, true, Before::kZeroCount,
                    "Corruption: refcount underflow", 0, false, ""},
        ReleaseCase{"MalformedCountIsCorruption", 1, true, Before::kShortCount,
                    "Corruption: refcount value is not uint64_le", 0, false,
                    ""},
        // The decrement was staged; the reclamation that failed was not.
        ReleaseCase{"MissingMetadataCountsOnlyTheDecrement", 1, true,
                    Before::kNoMeta,
                    "Corruption: object_meta missing; best-effort cleanup done",
                    1, false, ""}),
    [](const ::testing::TestParamInfo<ReleaseCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace testing
}  // namespace vellamor
