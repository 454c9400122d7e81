// Copyright 2026 The Vellamor Authors.
//
// The records of one object: the counting of staged writes, the new object's
// records, the access move, the metadata read and the look for an object's
// own records. The reclamation is tested with the reference counts
// (refcount_test.cc), whose release stages it.

#include "object_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/coding.h"
#include "internal/lru_key.h"
#include "internal/object_meta.h"
#include "rocksdb/utilities/transaction_db.h"
#include "rocksdb_access.h"
#include "testing/test_store.h"
#include "txn_retry.h"

namespace vellamor {
namespace testing {
namespace {

using internal::EncodeUint64LE;
using internal::MakeLRUKey;
using internal::ObjectMeta;
using internal::RocksDbAccess;
using internal::StagedWrites;
using rocksdb::Status;

const std::string kId = "object-id-000001";  // 16 bytes
constexpr uint64_t kCreated = 1700000000000000ULL;
// The three times differ so that a mix-up shows: an LRU entry filed under the creation time, or an
// access time left unmoved, gives a different key or record.
constexpr uint64_t kAccessed = kCreated + 5;
constexpr uint64_t kNow = kCreated + 1000;

class ObjectRecordsTest : public StoreTest {
 protected:
  // Set in the constructor, before SetUp() opens the store with these options. Several tests run
  // into held locks on purpose, and a timeout of 1 ms keeps each such wait short.
  ObjectRecordsTest() { options_.lock_timeout_ms = 1; }
  void SetUp() override { Open(); }

  std::unique_ptr<rocksdb::Transaction> Begin() {
    return BeginStoreTransaction(store(), options_);
  }

  // Takes the transaction over by value, so the caller's pointer is null afterwards and can't
  // stage anything more.
  static void Commit(std::unique_ptr<rocksdb::Transaction> txn) {
    CommitOrFail(std::move(txn));
  }

  const internal::StoreFamilies& families() {
    return RocksDbAccess::families(store());
  }

  // The records of an object holding "hello", as a put leaves them.
  ObjectMeta Seed() {
    // Writes the five rows directly, without the staging functions under test, and returns the
    // metadata as stored. The LRU key is built from the last access, not the creation. Tests that
    // loop call this again to put back rows that an earlier pass changed or removed; it does not
    // clear rows under other keys, such as an LRU entry at kNow.
    ObjectMeta meta;
    meta.content_hash = Sha256("hello");
    meta.created_at_us = kCreated;
    meta.last_access_us = kAccessed;
    meta.size_bytes = 5;
    RawPut(store(), Family::kObjectStore, kId, "hello");
    RawPut(store(), Family::kObjectMeta, kId, meta.Serialize());
    RawPut(store(), Family::kDedupIndex, meta.content_hash, kId);
    RawPut(store(), Family::kRefcount, kId, EncodeUint64LE(1));
    RawPut(store(), Family::kLruIndex, MakeLRUKey(kAccessed, kId), "");
    return meta;
  }
};

TEST_F(ObjectRecordsTest, StagedWritesCountOnlyTheWritesThatWereStaged) {
  std::unique_ptr<rocksdb::Transaction> txn = Begin();
  int32_t count = 0;
  // The counter belongs to the test and is raised through the pointer, so it has to outlive
  // `writes`.
  StagedWrites writes(txn.get(), &count);
  ASSERT_TRUE(writes.Put(Handle(store(), Family::kUserKv), "a", "id").ok());
  ASSERT_TRUE(writes.Delete(Handle(store(), Family::kUserKv), "b").ok());
  EXPECT_EQ(count, 2);
  {
    // A write that cannot take its key's lock is not staged.
    const RowLock holder(store(), Family::kUserKv, "held");
    // The lock is held elsewhere, so the write times out with nothing staged. Counting it anyway
    // would make the count differ from what the transaction will commit.
    EXPECT_TRUE(writes.Put(Handle(store(), Family::kUserKv), "held", "id")
                    .IsTimedOut());
    EXPECT_TRUE(
        writes.Delete(Handle(store(), Family::kUserKv), "held").IsTimedOut());
  }
  EXPECT_EQ(count, 2);
  // Without a counter the writes are still staged in the same transaction, but the first wrapper's
  // count stays at 2.
  StagedWrites uncounted(txn.get());
  EXPECT_TRUE(uncounted.Put(Handle(store(), Family::kUserKv), "c", "id").ok());
  EXPECT_EQ(count, 2);
}

TEST_F(ObjectRecordsTest, NewObjectHasItsFiveRecords) {
  std::unique_ptr<rocksdb::Transaction> txn = Begin();
  int32_t count = 0;
  StagedWrites writes(txn.get(), &count);
  const std::string hash = Sha256("hello");
  ASSERT_TRUE(
      internal::StageNewObject(&writes, families(), kId, hash, "hello", kNow)
          .ok());
  // One write each for the value, the metadata, the dedup entry, the reference count and the LRU
  // entry.
  EXPECT_EQ(count, 5);
  // RawGet reads the store from outside the transaction, so a staged value must not show yet.
  EXPECT_EQ(RawGet(store(), Family::kObjectStore, kId), std::nullopt)
      << "visible before the commit";
  Commit(std::move(txn));

  ObjectMeta expected;
  expected.content_hash = hash;
  expected.created_at_us = kNow;
  expected.last_access_us = kNow;
  expected.size_bytes = 5;
  EXPECT_EQ(RawGet(store(), Family::kObjectStore, kId), "hello");
  EXPECT_EQ(RawGet(store(), Family::kObjectMeta, kId), expected.Serialize());
  EXPECT_EQ(RawGet(store(), Family::kDedupIndex, hash), kId);
  // The count starts at 0, not at the 1 that Seed() writes: staging the object does not count a
  // reference to it.
  EXPECT_EQ(RawGet(store(), Family::kRefcount, kId), EncodeUint64LE(0));
  // Scanning the whole family shows that there is exactly one entry, which a lookup of the
  // expected key would not.
  EXPECT_EQ(RawScan(store(), Family::kLruIndex),
            (std::vector<std::pair<std::string, std::string>>{
                {MakeLRUKey(kNow, kId), ""}}));
}

// The metadata's own records, with or without the dedup entry (which a
// rebuild of lost metadata leaves to the object that holds it).
TEST_F(ObjectRecordsTest, MetadataStandsForItsLRUAndDedupEntries) {
  for (bool with_dedup : {true, false}) {
    SCOPED_TRACE(with_dedup);
    const ObjectMeta meta = internal::FreshObjectMeta("hash", 5, kNow);
    std::unique_ptr<rocksdb::Transaction> txn = Begin();
    int32_t count = 0;
    StagedWrites writes(txn.get(), &count);
    ASSERT_TRUE(
        internal::StageObjectMeta(&writes, families(), kId, meta, with_dedup)
            .ok());
    // The metadata and the LRU entry make 2 writes; the dedup entry is the third when asked for.
    EXPECT_EQ(count, with_dedup ? 3 : 2);
    Commit(std::move(txn));
    EXPECT_EQ(RawGet(store(), Family::kObjectMeta, kId), meta.Serialize());
    EXPECT_EQ(RawGet(store(), Family::kLruIndex, MakeLRUKey(kNow, kId)), "");
    EXPECT_EQ(RawGet(store(), Family::kDedupIndex, "hash"),
              with_dedup ? std::optional<std::string>(kId) : std::nullopt);
    // Neither the value nor the count is this function's to write, so both must still be missing.
    EXPECT_EQ(RawGet(store(), Family::kObjectStore, kId), std::nullopt);
    EXPECT_EQ(RawGet(store(), Family::kRefcount, kId), std::nullopt);
    // Both passes use the same id, hash and time. Without this cleanup the dedup entry of the
    // first pass would still be there in the second, which expects none.
    RawDelete(store(), Family::kObjectMeta, kId);
    RawDelete(store(), Family::kLruIndex, MakeLRUKey(kNow, kId));
    RawDelete(store(), Family::kDedupIndex, "hash");
  }
}

// A read moves the access time alone; a renewal the creation time too. The
// value, count and dedup entry stay as they are.
TEST_F(ObjectRecordsTest, AccessMoveRewritesTheMetadataAndMovesTheLRUEntry) {
  struct Case {
    const char* name;
    internal::AccessMove move;
    uint64_t created_after;
  };
  for (const Case& c : {Case{"access", internal::AccessMove::kAccess, kCreated},
                        Case{"renew", internal::AccessMove::kRenew, kNow}}) {
    SCOPED_TRACE(c.name);
    const ObjectMeta meta = Seed();
    std::unique_ptr<rocksdb::Transaction> txn = Begin();
    int32_t count = 0;
    StagedWrites writes(txn.get(), &count);
    ASSERT_TRUE(
        internal::StageAccessMove(&writes, families(), kId, meta, kNow, c.move)
            .ok());
    // Moving the LRU entry takes two writes, a delete at the old time and a put at the new one,
    // because the time is part of the key. Rewriting the metadata is the third.
    EXPECT_EQ(count, 3);
    Commit(std::move(txn));

    ObjectMeta expected = meta;
    expected.created_at_us = c.created_after;
    expected.last_access_us = kNow;
    EXPECT_EQ(RawGet(store(), Family::kObjectMeta, kId), expected.Serialize());
    // The scan must return only the entry at kNow. If the one at kAccessed were left behind, the
    // object would be listed twice, once under a time its metadata no longer records.
    EXPECT_EQ(RawScan(store(), Family::kLruIndex),
              (std::vector<std::pair<std::string, std::string>>{
                  {MakeLRUKey(kNow, kId), ""}}));
    EXPECT_EQ(RawGet(store(), Family::kObjectStore, kId), "hello");
    EXPECT_EQ(RawGet(store(), Family::kRefcount, kId), EncodeUint64LE(1));
    EXPECT_EQ(RawGet(store(), Family::kDedupIndex, meta.content_hash), kId);
    // The next Seed() writes an entry at kAccessed but doesn't remove this one. Left in place, it
    // would hide a second pass that failed to write its own.
    RawDelete(store(), Family::kLruIndex, MakeLRUKey(kNow, kId));
  }
}

TEST_F(ObjectRecordsTest, MetadataReadLocksOnlyWhenAsked) {
  const ObjectMeta meta = Seed();
  for (internal::MetaLock lock :
       {internal::MetaLock::kNone, internal::MetaLock::kExclusive}) {
    SCOPED_TRACE(static_cast<int>(lock));
    // Made anew in each pass and destroyed at its end, which releases the locks it took.
    std::unique_ptr<rocksdb::Transaction> txn = Begin();
    ObjectMeta read;
    std::string raw;
    ASSERT_TRUE(
        internal::ReadObjectMeta(txn.get(), families(), kId, lock, &read, &raw)
            .ok());
    EXPECT_EQ(read.Serialize(), meta.Serialize());
    EXPECT_EQ(raw, meta.Serialize());
    // Tried while the reading transaction is still open: the row can be locked from outside after
    // a kNone read and can't after a kExclusive one.
    EXPECT_EQ(CanLock(store(), Family::kObjectMeta, kId),
              lock == internal::MetaLock::kNone);
  }
}

TEST_F(ObjectRecordsTest, MetadataReadTellsAMissingRecordFromAnUnframedOne) {
  std::unique_ptr<rocksdb::Transaction> txn = Begin();
  ObjectMeta read;
  std::string raw = "untouched";
  EXPECT_TRUE(internal::ReadObjectMeta(txn.get(), families(), kId,
                                       internal::MetaLock::kNone, &read, &raw)
                  .IsNotFound());
  // A missing record must leave the caller's buffer as it was, so callers have to go by the status
  // and not by `raw`.
  EXPECT_EQ(raw, "untouched");

  // Unframed: the whole record is the hash, and no number is set.
  RawPut(store(), Family::kObjectMeta, kId, "short");
  // This overload reads through the database with ReadOptions instead of a transaction. The 5
  // stored bytes are fewer than the 28 of the fixed part, so the read succeeds with an unframed
  // record instead of reporting it missing.
  ASSERT_TRUE(internal::ReadObjectMeta(RocksDbAccess::db(store()),
                                       rocksdb::ReadOptions(), families(), kId,
                                       &read)
                  .ok());
  EXPECT_EQ(read.content_hash, "short");
  EXPECT_FALSE(read.IsSet());
}

// An object is gone when its value, count and metadata are all missing,
// whatever LRU or dedup entries still name it.
TEST_F(ObjectRecordsTest, FindsAnObjectByAnyOfItsOwnRecords) {
  struct Case {
    const char* name;
    std::vector<Family> removed;
    bool gone;
  };
  // Each of the three records is left alone once, so a look that skips one of them fails in that
  // record's case. In the last case the LRU and dedup entries from Seed() remain and must not
  // count.
  for (const Case& c :
       {Case{"intact", {}, false},
        Case{"value only", {Family::kRefcount, Family::kObjectMeta}, false},
        Case{"count only", {Family::kObjectStore, Family::kObjectMeta}, false},
        Case{"metadata only", {Family::kObjectStore, Family::kRefcount}, false},
        Case{"none",
             {Family::kObjectStore, Family::kRefcount, Family::kObjectMeta},
             true}}) {
    SCOPED_TRACE(c.name);
    // Puts back the rows that the previous case removed.
    Seed();
    for (Family family : c.removed) RawDelete(store(), family, kId);
    // The same question is put to both overloads, the one that reads through the database and the
    // one that locks in a transaction, and they must agree in every case.
    const Status snapshot = internal::FindObjectRecords(
        RocksDbAccess::db(store()), rocksdb::ReadOptions(), families(), kId);
    EXPECT_EQ(snapshot.IsNotFound(), c.gone) << snapshot.ToString();
    EXPECT_EQ(snapshot.ok(), !c.gone) << snapshot.ToString();

    std::unique_ptr<rocksdb::Transaction> txn = Begin();
    const Status locked =
        internal::FindObjectRecords(txn.get(), families(), kId);
    EXPECT_EQ(locked.IsNotFound(), c.gone) << locked.ToString();
    // This holds even where the count row was removed: the transaction locks the key whether or
    // not a row exists there.
    EXPECT_FALSE(CanLock(store(), Family::kRefcount, kId))
        << "the count is read, and locked, first";
    // To answer that the object is gone, the look has to go through all three keys. It keeps them
    // locked, so another transaction can't write one of them before this one ends. For an object
    // that is found, the test asserts nothing about the later two locks.
    if (c.gone) {
      EXPECT_FALSE(CanLock(store(), Family::kObjectStore, kId));
      EXPECT_FALSE(CanLock(store(), Family::kObjectMeta, kId));
    }
  }
}

TEST_F(ObjectRecordsTest, LockedLookReturnsALockTimeout) {
  Seed();
  // With the count missing the look must go on to the value, whose lock is held elsewhere.
  RawDelete(store(), Family::kRefcount, kId);
  const RowLock holder(store(), Family::kObjectStore, kId);
  std::unique_ptr<rocksdb::Transaction> txn = Begin();
  const Status s = internal::FindObjectRecords(txn.get(), families(), kId);
  // The timeout has to reach the caller as it is. Taken for a missing row, it could make an object
  // whose value still exists look gone.
  EXPECT_TRUE(s.IsTimedOut()) << s.ToString();
}

}  // namespace
}  // namespace testing
}  // namespace vellamor
