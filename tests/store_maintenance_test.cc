// Copyright 2026 The Vellamor Authors.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/coding.h"
#include "internal/lru_key.h"
#include "refcount.h"
#include "rocksdb/utilities/transaction_db.h"
#include "testing/invariant_checker.h"
#include "testing/test_store.h"

namespace vellamor {
namespace testing {
namespace {

using internal::EncodeUint64LE;
using internal::MakeLRUKey;

constexpr uint64_t kSecond = FakeClock::kMicrosPerSecond;

class MaintenanceTest : public StoreTest {
 protected:
  uint64_t Sweep() {
    uint64_t deleted = 99;
    const Status s = store().Sweep(&deleted);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return deleted;
  }
  uint64_t Prune(uint64_t max_age_seconds, uint64_t max_idle_seconds) {
    uint64_t deleted = 99;
    const Status s = store().Prune(max_age_seconds, max_idle_seconds, &deleted);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return deleted;
  }
  uint64_t Evict(uint64_t target_bytes) {
    uint64_t evicted = 99;
    const Status s = store().EvictLRU(target_bytes, &evicted);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return evicted;
  }
  // The values sent under counter `name`, in order.
  std::vector<int64_t> CounterValues(std::string_view name) {
    std::vector<int64_t> out;
    for (const RecordingMetricsSink::Call& call : sink_->calls()) {
      if (call.kind == RecordingMetricsSink::Kind::kCounter &&
          call.name == name) {
        out.push_back(static_cast<int64_t>(call.value));
      }
    }
    return out;
  }
  // The value under `key`, or the status text when Get fails.
  std::string Read(std::string_view key) {
    std::string value;
    const Status s = store().Get(key, &value);
    return s.ok() ? value : s.ToString();
  }
  // Puts `key` and then deletes it, leaving an orphan (with enable_gc off);
  // returns the orphan's id.
  std::string MakeOrphan(std::string_view key, std::string_view value) {
    EXPECT_TRUE(store().Put(key, value).ok());
    const std::string id = ObjectIdOf(key);
    EXPECT_TRUE(store().Delete(key).ok());
    return id;
  }
};

// The library's own NotFound, as Get reports a key whose object is gone
// (unlike "NotFound: Object expired").
constexpr char kGone[] = "NotFound: ";

TEST_F(MaintenanceTest, RefusesClosedStoreAndNullOutputs) {
  Open();
  ClearRecordings();
  EXPECT_EQ(store().Sweep(nullptr).ToString(),
            "Invalid argument: deleted_count is null");
  EXPECT_EQ(store().Prune(1, 1, nullptr).ToString(),
            "Invalid argument: deleted_count is null");
  EXPECT_EQ(store().EvictLRU(0, nullptr).ToString(),
            "Invalid argument: evicted_count is null");
  EXPECT_TRUE(sink_->calls().empty());

  store().Close();
  ClearRecordings();
  uint64_t n = 7;
  EXPECT_EQ(store().Sweep(&n).ToString(), "Invalid argument: db is closed");
  EXPECT_EQ(store().Prune(1, 1, &n).ToString(),
            "Invalid argument: db is closed");
  EXPECT_EQ(store().EvictLRU(0, &n).ToString(),
            "Invalid argument: db is closed");
  EXPECT_EQ(store().Sweep(nullptr).ToString(),
            "Invalid argument: db is closed");
  EXPECT_EQ(store().EvictLRU(0, nullptr).ToString(),
            "Invalid argument: db is closed");
  EXPECT_EQ(n, 7u);
  EXPECT_TRUE(sink_->calls().empty());
}

TEST_F(MaintenanceTest, SweepRemovesOrphansOnce) {
  options_.enable_gc = false;
  Open();
  ASSERT_TRUE(store().Put("a", "x1").ok());
  ASSERT_TRUE(store().Put("c", "x1").ok());
  const std::string orphan = MakeOrphan("b", "x2");
  ASSERT_TRUE(store().Delete("a").ok());  // x1 keeps one reference
  EXPECT_EQ(store().GetTotalStoreBytes(), 4u);

  EXPECT_EQ(Sweep(), 1u);
  EXPECT_EQ(Sweep(), 0u);
  EXPECT_EQ(CounterValues("vellamor.sweep.deleted_total"),
            (std::vector<int64_t>{1, 0}));
  for (Family family :
       {Family::kObjectStore, Family::kRefcount, Family::kObjectMeta}) {
    EXPECT_FALSE(RawGet(store(), family, orphan));
  }
  EXPECT_FALSE(RawGet(store(), Family::kDedupIndex, Sha256("x2")));
  EXPECT_EQ(store().GetTotalStoreBytes(), 2u);
  EXPECT_EQ(Read("c"), "x1");
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(MaintenanceTest, SweepSendsZeroWhenNothingQualifies) {
  Open();
  ASSERT_TRUE(store().Put("a", "1").ok());
  ASSERT_TRUE(store().Put("b", "2").ok());
  clock_.AdvanceSeconds(1000000);  // old, but without a time to live
  EXPECT_EQ(Sweep(), 0u);
  EXPECT_EQ(CounterValues("vellamor.sweep.deleted_total"),
            std::vector<int64_t>{0});
  EXPECT_EQ(Read("a"), "1");
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(MaintenanceTest, SweepRemovesExpiredObjectsAfterTheirTimeToLive) {
  options_.default_ttl_seconds = 10;
  options_.enable_gc = false;
  Open();
  ASSERT_TRUE(store().Put("k", "referenced").ok());
  MakeOrphan("o", "orphan");
  clock_.AdvanceSeconds(10);  // exactly the time to live: not expired yet
  EXPECT_EQ(Sweep(), 1u);     // the orphan only
  EXPECT_EQ(Read("k"), "referenced");

  clock_.AdvanceMicros(1);
  EXPECT_EQ(Sweep(), 1u);  // expired although a key still names it
  EXPECT_EQ(Read("k"), kGone);
  EXPECT_FALSE(RawGet(store(), Family::kUserKv, "k")) << "the key went too";
  EXPECT_EQ(Sweep(), 0u);
  EXPECT_EQ(CounterValues("vellamor.sweep.deleted_total"),
            (std::vector<int64_t>{1, 1, 0}));
  EXPECT_EQ(CounterValues("vellamor.sweep.keys_removed_total"),
            (std::vector<int64_t>{0, 1, 0}));
  EXPECT_EQ(store().GetTotalStoreBytes(), 0u);
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(MaintenanceTest, HugeLimitsDoNotWrapAround) {
  // 18446744073710 seconds in microseconds is just above 2^64: a wrapping
  // product would be a limit of less than half a second.
  constexpr uint64_t kWrappingSeconds = 18446744073710ull;
  options_.default_ttl_seconds = kWrappingSeconds;
  Open();
  ASSERT_TRUE(store().Put("k", "v").ok());
  clock_.AdvanceSeconds(100);
  EXPECT_EQ(Sweep(), 0u);
  EXPECT_EQ(Prune(kWrappingSeconds, 0), 0u);
  EXPECT_EQ(Prune(0, kWrappingSeconds), 0u);
  EXPECT_EQ(Prune(UINT64_MAX, UINT64_MAX), 0u);
  EXPECT_EQ(Read("k"), "v");
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(MaintenanceTest, FutureStoredTimesAreNeitherExpiredNorOldNorIdle) {
  options_.default_ttl_seconds = 1;
  Open();
  const uint64_t created = clock_.now();
  ASSERT_TRUE(store().Put("k", "v").ok());
  clock_.SetMicros(created - 100 * kSecond);  // the clock was set back
  EXPECT_EQ(Sweep(), 0u);
  EXPECT_EQ(Prune(1, 1), 0u);
  EXPECT_EQ(Read("k"), "v");

  clock_.SetMicros(created + 2 * kSecond);
  EXPECT_EQ(Sweep(), 1u);
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(MaintenanceTest, SweepSkipsDamagedRecords) {
  options_.enable_gc = false;
  options_.default_ttl_seconds = 1;
  Open();
  const std::string swept = MakeOrphan("a", "swept");
  const std::string no_meta = MakeOrphan("b", "no metadata");
  ASSERT_TRUE(store().Put("c", "unset metadata").ok());
  const std::string unset = ObjectIdOf("c");
  const std::optional<std::string> unset_meta =
      RawGet(store(), Family::kObjectMeta, unset);
  const std::optional<std::string> no_meta_meta =
      RawGet(store(), Family::kObjectMeta, no_meta);
  RawDelete(store(), Family::kObjectMeta, no_meta);
  // An unframed record reads with every number 0: no age, no expiry.
  RawPut(store(), Family::kObjectMeta, unset, "unframed");
  RawPut(store(), Family::kRefcount, "bad-count", "123");
  clock_.AdvanceSeconds(5);

  EXPECT_EQ(Sweep(), 1u);
  EXPECT_FALSE(RawGet(store(), Family::kObjectStore, swept));
  // The object without metadata cannot be reclaimed; all of it stays.
  EXPECT_EQ(RawGet(store(), Family::kObjectStore, no_meta), "no metadata");
  EXPECT_EQ(RawGet(store(), Family::kRefcount, no_meta), EncodeUint64LE(0));
  EXPECT_EQ(RawGet(store(), Family::kDedupIndex, Sha256("no metadata")),
            no_meta);
  EXPECT_EQ(Read("c"), "unset metadata");
  EXPECT_EQ(RawGet(store(), Family::kRefcount, "bad-count"), "123");

  RawDelete(store(), Family::kRefcount, "bad-count");
  RawPut(store(), Family::kObjectMeta, no_meta, *no_meta_meta);
  RawPut(store(), Family::kObjectMeta, unset, *unset_meta);
  EXPECT_STORE_INVARIANTS(store());
}

// A candidate whose records another transaction holds is skipped, and the
// operation goes on with the next one.
TEST_F(MaintenanceTest, SkipsBusyCandidatesAndGoesOn) {
  options_.enable_gc = false;
  options_.lock_timeout_ms = 20;
  Open();
  const std::string busy = MakeOrphan("a", "busy");
  MakeOrphan("b", "free");
  struct Case {
    const char* name;
    Family family;
    std::string key;
  };
  const Case cases[] = {
      {"metadata", Family::kObjectMeta, busy},
      {"dedup entry", Family::kDedupIndex, Sha256("busy")},
      {"count", Family::kRefcount, busy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearRecordings();
    {
      RowLock lock(store(), c.family, c.key);
      EXPECT_EQ(Sweep(), 1u);
    }
    EXPECT_EQ(RawGet(store(), Family::kObjectStore, busy), "busy");
    EXPECT_STORE_INVARIANTS(store());
    // Re-create the other orphan for the next case.
    if (!RawGet(store(), Family::kDedupIndex, Sha256("free"))) {
      MakeOrphan("b", "free");
    }
  }
  EXPECT_EQ(Sweep(), 2u);
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(MaintenanceTest, PruneByAge) {
  Open();
  ASSERT_TRUE(store().Put("old", "created first").ok());
  clock_.AdvanceSeconds(10);
  ASSERT_TRUE(store().Put("young", "created later").ok());
  clock_.AdvanceSeconds(5);

  EXPECT_EQ(Prune(12, 0), 1u);
  EXPECT_EQ(Read("old"), kGone);
  EXPECT_EQ(Read("young"), "created later");
  EXPECT_EQ(Prune(5, 0), 0u);  // exactly the limit is not older than it
  clock_.AdvanceMicros(1);
  EXPECT_EQ(Prune(5, 0), 1u);
  EXPECT_EQ(Read("young"), kGone);
  EXPECT_EQ(CounterValues("vellamor.prune.deleted_total"),
            (std::vector<int64_t>{1, 0, 1}));
  EXPECT_EQ(store().GetTotalStoreBytes(), 0u);
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(MaintenanceTest, PruneByIdleTime) {
  options_.lru_update_interval_seconds = 0;
  Open();
  ASSERT_TRUE(store().Put("read", "read later").ok());
  ASSERT_TRUE(store().Put("idle", "never read").ok());
  clock_.AdvanceSeconds(10);
  ASSERT_EQ(Read("read"), "read later");
  clock_.AdvanceSeconds(5);

  EXPECT_EQ(Prune(0, 12), 1u);
  EXPECT_EQ(Read("idle"), kGone);
  EXPECT_EQ(Read("read"), "read later");
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(MaintenanceTest, WithoutAccessTrackingIdleTimeCountsFromCreation) {
  options_.track_access_time = false;
  Open();
  ASSERT_TRUE(store().Put("first", "shared value").ok());
  clock_.AdvanceSeconds(10);
  ASSERT_TRUE(store().Put("second", "other value").ok());
  clock_.AdvanceSeconds(4);
  // Neither a read nor a Put that reuses the object moves its access time.
  ASSERT_EQ(Read("first"), "shared value");
  ASSERT_TRUE(store().Put("third", "shared value").ok());
  clock_.AdvanceSeconds(1);

  EXPECT_EQ(Prune(0, 12), 1u);
  EXPECT_EQ(Read("first"), kGone);
  EXPECT_EQ(Read("third"), kGone);
  EXPECT_EQ(Read("second"), "other value");
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(MaintenanceTest, PruneGoesByMetadataAlone) {
  Open();
  ASSERT_TRUE(store().Put("damaged", "malformed count").ok());
  ASSERT_TRUE(store().Put("lost", "missing count").ok());
  const std::string damaged = ObjectIdOf("damaged");
  const std::string lost = ObjectIdOf("lost");
  RawPut(store(), Family::kRefcount, damaged, "bad");
  clock_.AdvanceSeconds(10);
  // The scan finds the malformed count but not the missing one.
  RawDelete(store(), Family::kRefcount, lost);

  EXPECT_EQ(Prune(5, 0), 1u);
  EXPECT_FALSE(RawGet(store(), Family::kObjectStore, damaged));
  EXPECT_FALSE(RawGet(store(), Family::kRefcount, damaged));
  EXPECT_EQ(RawGet(store(), Family::kObjectStore, lost), "missing count");
  RawPut(store(), Family::kRefcount, lost, EncodeUint64LE(1));
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(MaintenanceTest, PruneWithoutLimitsDoesNothingAtAll) {
  Open();
  ASSERT_TRUE(store().Put("k", "v").ok());
  clock_.AdvanceSeconds(1000000);
  ClearRecordings();
  uint64_t deleted = 99;
  ASSERT_TRUE(store().Prune(0, 0, &deleted).ok());
  EXPECT_EQ(deleted, 0u);
  EXPECT_TRUE(sink_->calls().empty());
  EXPECT_EQ(Read("k"), "v");
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(MaintenanceTest, EvictsOldestAccessFirstAndStopsAtTheTarget) {
  options_.lru_update_interval_seconds = 0;
  Open();
  ASSERT_TRUE(store().Put("a", "0123456789").ok());
  clock_.AdvanceSeconds(1);
  ASSERT_TRUE(store().Put("b", "abcdefghij").ok());
  clock_.AdvanceSeconds(1);
  ASSERT_TRUE(store().Put("c", "ABCDEFGHIJ").ok());
  clock_.AdvanceSeconds(1);
  ASSERT_EQ(Read("a"), "0123456789");  // now the most recent access
  ASSERT_EQ(store().GetTotalStoreBytes(), 30u);
  ClearRecordings();

  EXPECT_EQ(Evict(15), 2u);
  EXPECT_EQ(Read("b"), kGone);
  EXPECT_EQ(Read("c"), kGone);
  EXPECT_EQ(Read("a"), "0123456789");
  EXPECT_EQ(store().GetTotalStoreBytes(), 10u);
  EXPECT_EQ(CounterValues("vellamor.evict.count"), std::vector<int64_t>{2});

  // A target at or above the running total returns at once, unreported.
  ClearRecordings();
  EXPECT_EQ(Evict(10), 0u);
  EXPECT_EQ(Evict(1000), 0u);
  EXPECT_TRUE(sink_->calls().empty());

  EXPECT_EQ(Evict(9), 1u);
  EXPECT_EQ(Read("a"), kGone);
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(MaintenanceTest, EvictionPassesOverOrphansAndReportsZero) {
  options_.enable_gc = false;
  Open();
  ASSERT_TRUE(store().Put("a", "1").ok());
  ASSERT_TRUE(store().Put("b", "22").ok());
  const std::string orphan = MakeOrphan("o", "orphan");
  ClearRecordings();

  EXPECT_EQ(Evict(0), 2u);
  EXPECT_EQ(RawGet(store(), Family::kObjectStore, orphan), "orphan");
  EXPECT_EQ(store().GetTotalStoreBytes(), 6u);  // the orphan's bytes
  EXPECT_EQ(Evict(0), 0u);
  EXPECT_EQ(CounterValues("vellamor.evict.count"),
            (std::vector<int64_t>{2, 0}));
  EXPECT_EQ(Sweep(), 1u);
  EXPECT_STORE_INVARIANTS(store());
}

// After a reopen the running total used to be 0, so eviction to a size
// bound silently did nothing. It now counts what is on disk.
TEST_F(MaintenanceTest, EvictionAfterReopenEvictsToTheTarget) {
  options_.lru_update_interval_seconds = 0;
  Open();
  ASSERT_TRUE(store().Put("a", "1").ok());
  clock_.AdvanceSeconds(1);
  ASSERT_TRUE(store().Put("b", "22").ok());
  clock_.AdvanceSeconds(1);
  ASSERT_TRUE(store().Put("c", "333").ok());
  Reopen();
  ClearRecordings();
  EXPECT_EQ(store().GetTotalStoreBytes(), 6u);
  EXPECT_EQ(Evict(5), 1u);  // the oldest, "a", brings the total to 5
  EXPECT_EQ(CounterValues("vellamor.evict.count"), std::vector<int64_t>{1});
  EXPECT_EQ(store().GetTotalStoreBytes(), 5u);
  EXPECT_NE(Read("a"), "1");
  EXPECT_EQ(Read("b"), "22");
  EXPECT_EQ(Read("c"), "333");
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(MaintenanceTest, EvictionSkipsStaleAndShortEntries) {
  Open();
  ASSERT_TRUE(store().Put("a", "value").ok());
  // Older than every real entry: keys too short to hold a time, and an
  // entry whose object is gone.
  RawPut(store(), Family::kLruIndex, "", "");
  RawPut(store(), Family::kLruIndex, "short", "");
  RawPut(store(), Family::kLruIndex, MakeLRUKey(1, "gone-object-id.."), "");
  RawPut(store(), Family::kLruIndex, MakeLRUKey(2, ""), "");

  EXPECT_EQ(Evict(0), 1u);
  EXPECT_EQ(Read("a"), kGone);
  EXPECT_EQ(CounterValues("vellamor.evict.count"), std::vector<int64_t>{1});
  constexpr InvariantOptions kStaleEntriesAllowed{.allow_stale_lru = true};
  EXPECT_EQ(CheckInvariants(store(), kStaleEntriesAllowed).stale_lru_entries,
            4u);
  EXPECT_STORE_INVARIANTS(store(), kStaleEntriesAllowed);
}

// The keys of an object that maintenance removes go with it. They used to
// stay for ever: counted, listed and in the dedup ratio, while `get` said
// NotFound.
enum class RemovalKind {
  kSweepOfExpired,
  kPruneByAge,
  kPruneByIdleTime,
  kEvict
};

struct Removal {
  const char* name;
  RemovalKind kind;
  const char* keys_removed_counter;
};

class ReclaimedKeyTest : public MaintenanceTest,
                         public ::testing::WithParamInterface<Removal> {
 protected:
  // Removes the objects older or idler than 5 seconds, or, for eviction, the
  // oldest ones down to the 13 bytes of the value written last.
  uint64_t Remove() {
    switch (GetParam().kind) {
      case RemovalKind::kSweepOfExpired:
        return Sweep();
      case RemovalKind::kPruneByAge:
        return Prune(5, 0);
      case RemovalKind::kPruneByIdleTime:
        return Prune(0, 5);
      case RemovalKind::kEvict:
        break;
    }
    return Evict(13);
  }
};

TEST_P(ReclaimedKeyTest, KeysOfRemovedObjectsGoWithThem) {
  options_.default_ttl_seconds =
      GetParam().kind == RemovalKind::kSweepOfExpired ? 5 : 0;
  Open();
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(store().Put("k" + std::to_string(i), "same").ok());
  }
  const std::string id = ObjectIdOf("k1");
  clock_.AdvanceSeconds(10);
  ASSERT_TRUE(store().Put("fresh", "written later").ok());
  ClearRecordings();
  ASSERT_EQ(Remove(), 1u);  // an object count, not a key count

  uint64_t n = 99;
  ASSERT_TRUE(store().CountKeys(&n).ok());
  EXPECT_EQ(n, 1u);
  std::vector<std::string> keys;
  ASSERT_TRUE(store().ListKeys(&keys, 0, "").ok());
  EXPECT_EQ(keys, std::vector<std::string>{"fresh"});
  std::string listed_id;
  EXPECT_TRUE(store().GetObjectId("k1", &listed_id).IsNotFound());
  HealthStats health;
  ASSERT_TRUE(store().GetHealth(&health).ok());
  EXPECT_EQ(health.total_keys, 1u);
  EXPECT_EQ(health.dedup_ratio, 1.0);
  EXPECT_EQ(Read("fresh"), "written later");
  EXPECT_EQ(CounterValues(GetParam().keys_removed_counter),
            std::vector<int64_t>{10});
  EXPECT_STORE_INVARIANTS(store());

  // The content can be stored again, as a new object.
  ASSERT_TRUE(store().Put("k1", "same").ok());
  EXPECT_EQ(Read("k1"), "same");
  EXPECT_NE(ObjectIdOf("k1"), id);
  EXPECT_STORE_INVARIANTS(store());
}

// A key whose object is gone for another reason (a crash between the
// removal of an object and that of its keys, or a store written before keys
// went with their objects) stays deletable and overwritable, and Sweep
// removes it.
TEST_F(MaintenanceTest, SweepRemovesKeysWhoseObjectIsGone) {
  Open();
  for (const char* key : {"a", "b", "c", "d"}) {
    ASSERT_TRUE(store().Put(key, "lost").ok());
  }
  ASSERT_TRUE(store().Put("kept", "kept value").ok());
  const uint64_t access = clock_.now();
  RemoveObjectRecords(store(), ObjectIdOf("a"), Sha256("lost"), access);
  const Status deleted = store().Delete("a");
  EXPECT_TRUE(deleted.ok()) << deleted.ToString();
  const Status overwritten = store().Put("b", "new value");
  EXPECT_TRUE(overwritten.ok()) << overwritten.ToString();
  ClearRecordings();

  EXPECT_EQ(Sweep(), 0u);
  EXPECT_EQ(CounterValues("vellamor.sweep.keys_removed_total"),
            std::vector<int64_t>{2});
  std::vector<std::string> keys;
  ASSERT_TRUE(store().ListKeys(&keys, 0, "").ok());
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "kept"}));
  EXPECT_EQ(Read("b"), "new value");
  EXPECT_EQ(Read("kept"), "kept value");
  EXPECT_STORE_INVARIANTS(store());
}

INSTANTIATE_TEST_SUITE_P(
    AllRemovals, ReclaimedKeyTest,
    ::testing::Values(Removal{"SweepOfExpired", RemovalKind::kSweepOfExpired,
                              "vellamor.sweep.keys_removed_total"},
                      Removal{"PruneByAge", RemovalKind::kPruneByAge,
                              "vellamor.prune.keys_removed_total"},
                      Removal{"PruneByIdleTime", RemovalKind::kPruneByIdleTime,
                              "vellamor.prune.keys_removed_total"},
                      Removal{"EvictLRU", RemovalKind::kEvict,
                              "vellamor.evict.keys_removed_total"}),
    [](const ::testing::TestParamInfo<Removal>& info) {
      return std::string(info.param.name);
    });

// Holds locks as a writer does, to stop a removal between its choice of
// candidate and its re-check.
class WriterLocksTest : public MaintenanceTest {
 protected:
  void SetUp() override {
    options_.enable_gc = false;
    // Long enough that the removal waits for this test's writer.
    options_.lock_timeout_ms = 60000;
    Open();
  }

  std::unique_ptr<rocksdb::Transaction> BeginWriter() {
    return std::unique_ptr<rocksdb::Transaction>(
        internal::RocksDbAccess::db(store())->BeginTransaction(
            rocksdb::WriteOptions()));
  }

  // Lets the removal of `id` go ahead once it chose that object; returns
  // what becomes ready then. The removal then waits for the locks this
  // test's writer holds.
  std::future<void> AwaitChoiceOf(const std::string& id) {
    auto chosen = std::make_shared<std::promise<void>>();
    std::future<void> ready = chosen->get_future();
    internal::RocksDbAccess::state(store()).before_removal_locks =
        [id, chosen, once = std::make_shared<std::once_flag>()](
            std::string_view object_id) {
          if (object_id == id) {
            std::call_once(*once, [&] { chosen->set_value(); });
          }
        };
    return ready;
  }

  std::string GetForUpdate(rocksdb::Transaction* txn, Family family,
                           std::string_view key) {
    std::string value;
    const Status s = txn->GetForUpdate(rocksdb::ReadOptions(),
                                       Handle(store(), family), key, &value);
    EXPECT_TRUE(s.ok() || s.IsNotFound()) << s.ToString();
    return value;
  }
};

// A Put that re-references an orphan after Sweep chose it: the removal,
// waiting behind the Put's lock on the content hash, finds the count no
// longer 0 and leaves the object alone.
TEST_F(WriterLocksTest, SweepKeepsAnOrphanThatAPutReReferences) {
  const std::string id = MakeOrphan("a", "value");
  MakeOrphan("other", "swept as usual");

  // Put("b", "value") up to its deduplication hit: key, then hash entry.
  const std::unique_ptr<rocksdb::Transaction> put = BeginWriter();
  GetForUpdate(put.get(), Family::kUserKv, "b");
  ASSERT_EQ(GetForUpdate(put.get(), Family::kDedupIndex, Sha256("value")), id);

  uint64_t deleted = 99;
  std::future<void> chosen = AwaitChoiceOf(id);
  std::thread sweeper([&] { ASSERT_TRUE(store().Sweep(&deleted).ok()); });
  chosen.wait();

  // The rest of the Put: point the key at the object and count it.
  ASSERT_TRUE(put->Put(Handle(store(), Family::kUserKv), "b", id).ok());
  uint64_t count = 0;
  internal::StagedWrites put_writes(put.get());
  ASSERT_TRUE(internal::AdjustRefcount(&put_writes,
                                       Handle(store(), Family::kRefcount), id,
                                       +1, &count)
                  .ok());
  ASSERT_EQ(count, 1u);
  ASSERT_TRUE(put->Commit().ok());
  sweeper.join();

  EXPECT_EQ(deleted, 1u);
  EXPECT_EQ(Read("b"), "value");
  EXPECT_EQ(store().GetTotalStoreBytes(), 5u);
  EXPECT_STORE_INVARIANTS(store());
}

// A Delete that drops the last reference after EvictLRU chose the object:
// the eviction finds an orphan and passes over it.
TEST_F(WriterLocksTest, EvictionPassesOverAnObjectThatLostItsLastKey) {
  ASSERT_TRUE(store().Put("a", "value").ok());
  const std::string id = ObjectIdOf("a");

  // A writer holding the hash entry stops the removal after its choice.
  const std::unique_ptr<rocksdb::Transaction> writer = BeginWriter();
  GetForUpdate(writer.get(), Family::kDedupIndex, Sha256("value"));

  uint64_t evicted = 99;
  std::future<void> chosen = AwaitChoiceOf(id);
  std::thread evictor([&] { ASSERT_TRUE(store().EvictLRU(0, &evicted).ok()); });
  chosen.wait();

  // Delete("a"): drop the key and its reference.
  GetForUpdate(writer.get(), Family::kUserKv, "a");
  ASSERT_TRUE(writer->Delete(Handle(store(), Family::kUserKv), "a").ok());
  uint64_t count = 99;
  internal::StagedWrites writes(writer.get());
  ASSERT_TRUE(internal::AdjustRefcount(
                  &writes, Handle(store(), Family::kRefcount), id, -1, &count)
                  .ok());
  ASSERT_EQ(count, 0u);
  ASSERT_TRUE(writer->Commit().ok());
  evictor.join();

  EXPECT_EQ(evicted, 0u);
  EXPECT_EQ(RawGet(store(), Family::kObjectStore, id), "value");
  EXPECT_EQ(CheckInvariants(store()).orphans, 1u);
  EXPECT_EQ(Sweep(), 1u);
  EXPECT_STORE_INVARIANTS(store());
}

class MaintenanceRaceTest : public MaintenanceTest {
 protected:
  void SetUp() override {
    // Recording would only serialize the threads.
    options_.metrics_sink = nullptr;
    options_.tracer = nullptr;
  }
};

// Puts re-reference orphans while Sweep removes them: whichever wins, every
// key ends up reading its value.
TEST_F(MaintenanceRaceTest, PutsReReferencingOrphansDuringSweepKeepTheirValue) {
  options_.enable_gc = false;
  Open();
  constexpr int kIterations = 100;
  constexpr int kOrphans = 16;
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    std::vector<std::string> values;
    for (int i = 0; i < kOrphans; ++i) {
      values.push_back("value " + std::to_string(iteration) + "/" +
                       std::to_string(i));
      MakeOrphan("orphan maker", values.back());
    }
    RunConcurrently(2, [&](int t) {
      if (t == 0) {
        Sweep();
        return;
      }
      for (int i = 0; i < kOrphans; ++i) {
        const Status s = store().Put("key" + std::to_string(i), values[i]);
        EXPECT_TRUE(s.ok()) << s.ToString();
      }
    });
    for (int i = 0; i < kOrphans; ++i) {
      ASSERT_EQ(Read("key" + std::to_string(i)), values[i])
          << "iteration " << iteration;
    }
    EXPECT_STORE_INVARIANTS(store());
  }
}

// Writers releasing and creating objects while Prune and EvictLRU remove
// them never fail because of it, and the store stays consistent.
TEST_F(MaintenanceRaceTest, WritersSucceedWhileMaintenanceRemovesTheirObjects) {
  options_.lock_timeout_ms = 500;
  Open();
  constexpr int kWriters = 4;
  constexpr int kRounds = 400;
  std::atomic<int> writers_left{kWriters};
  std::vector<std::string> last_values(kWriters);
  RunConcurrently(kWriters + 1, [&](int t) {
    if (t == kWriters) {
      while (writers_left.load() > 0) {
        clock_.AdvanceSeconds(2);
        Prune(1, 0);
        Evict(0);
        Sweep();
      }
      return;
    }
    // Each writer has keys and values of its own, so writers never wait for
    // one another, only for maintenance.
    const std::string key = "writer" + std::to_string(t);
    for (int round = 0; round < kRounds; ++round) {
      const std::string value = key + " round " + std::to_string(round);
      Status s = store().Put(key, value);
      EXPECT_TRUE(s.ok()) << s.ToString();
      s = store().Put(key + " copy", value);
      EXPECT_TRUE(s.ok()) << s.ToString();
      if (round % 3 == 0) {
        // Maintenance may have removed the key together with its object
        // since the put.
        s = store().Delete(key + " copy");
        EXPECT_TRUE(s.ok() || s.IsNotFound()) << s.ToString();
      }
      last_values[t] = value;
    }
    writers_left.fetch_sub(1);
  });
  for (int t = 0; t < kWriters; ++t) {
    const std::string read = Read("writer" + std::to_string(t));
    EXPECT_TRUE(read == last_values[t] || read == kGone) << read;
  }
  EXPECT_STORE_INVARIANTS(store());
}

}  // namespace
}  // namespace testing
}  // namespace vellamor
