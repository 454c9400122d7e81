// Copyright 2026 The Vellamor Authors.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "internal/coding.h"
#include "rocksdb/utilities/transaction_db.h"
#include "testing/invariant_checker.h"
#include "testing/test_store.h"

namespace vellamor {
namespace testing {
namespace {

using internal::EncodeUint64LE;

// Checks the calls that count, list, size and look up what a store holds, both the exact scans and
// the estimates. Each test writes through the public calls and compares the answers with figures
// worked out by hand. The helpers turn an error status into a test failure and return the bare
// result. Where the public calls do not reach, the tests go to the database underneath: to flush
// it, to plant a malformed record or to count the snapshots still held. SetUp() has already opened
// the store when a test body starts, so a test that needs other options changes options_ and then
// calls Reopen().
class ScansTest : public StoreTest {
 protected:
  void SetUp() override { Open(); }

  // EXPECT_ and not ASSERT_, because a fatal assertion returns without a value and does not
  // compile in a function that returns one. After a failure the helper returns whatever n holds.
  uint64_t Keys() {
    uint64_t n = 0;
    const Status s = store().CountKeys(&n);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return n;
  }
  uint64_t UniqueValues() {
    uint64_t n = 0;
    const Status s = store().CountUniqueValues(&n);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return n;
  }
  // The defaults ask for every key: a limit of 0 means no limit, not an empty result.
  std::vector<std::string> List(uint64_t limit = 0,
                                std::string_view prefix = {}) {
    std::vector<std::string> keys;
    const Status s = store().ListKeys(&keys, limit, prefix);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return keys;
  }
  // Snapshots the database currently holds; every scan must release its own.
  uint64_t LiveSnapshots() {
    uint64_t n = 0;
    // GetIntProperty() returns false when it cannot supply the property. Without this check n
    // would stay 0 and pass for a database without snapshots.
    EXPECT_TRUE(internal::RocksDbAccess::db(store())->GetIntProperty(
        rocksdb::DB::Properties::kNumSnapshots, &n));
    return n;
  }
  // Writes the memtables of every family to table files, where the size and
  // key estimates are taken from.
  void FlushMemtables() {
    rocksdb::TransactionDB* db = internal::RocksDbAccess::db(store());
    // The overload that takes handles flushes each family listed; the one without them flushes the
    // default family alone. FlushOptions waits by default, so the table files exist when the call
    // returns.
    const Status s = db->Flush(rocksdb::FlushOptions(),
                               internal::RocksDbAccess::state(store()).handles);
    ASSERT_TRUE(s.ok()) << s.ToString();
  }
};

TEST_F(ScansTest, EmptyStore) {
  EXPECT_EQ(Keys(), 0u);
  EXPECT_EQ(UniqueValues(), 0u);
  EXPECT_TRUE(List().empty());
  // Starts at 99 so that a call that returns OK without writing its output cannot pass for a count
  // of zero.
  uint64_t n = 99;
  ASSERT_TRUE(store().CountKeysApprox(&n).ok());
  EXPECT_EQ(n, 0u);
  n = 99;
  ASSERT_TRUE(store().CountUniqueValuesApprox(&n).ok());
  EXPECT_EQ(n, 0u);
  uint64_t bytes = 99;
  ASSERT_TRUE(store().GetTotalStoreBytesApprox(&bytes).ok());
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(store().GetTotalStoreBytes(), 0u);
}

TEST_F(ScansTest, DedupedKeysShareOneObject) {
  ASSERT_TRUE(store().Put("a", "same value").ok());
  ASSERT_TRUE(store().Put("b", "same value").ok());
  EXPECT_EQ(Keys(), 2u);
  EXPECT_EQ(UniqueValues(), 1u);

  std::string id_a;
  std::string id_b;
  ASSERT_TRUE(store().GetObjectId("a", &id_a).ok());
  ASSERT_TRUE(store().GetObjectId("b", &id_b).ok());
  // Reading the values back would not tell a shared object from two equal copies; comparing the
  // 16-byte ids does.
  EXPECT_EQ(id_a.size(), 16u);
  EXPECT_EQ(id_a, id_b);
  EXPECT_EQ(id_a, ObjectIdOf("a"));
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(ScansTest, OrphansAreObjectsButNotUniqueValues) {
  // With collection off, deleting b leaves its object behind with no key that refers to it, which
  // is the orphan this test needs.
  options_.enable_gc = false;
  Reopen();
  ASSERT_TRUE(store().Put("a", "kept").ok());
  ASSERT_TRUE(store().Put("b", "orphaned").ok());
  ASSERT_TRUE(store().Delete("b").ok());

  EXPECT_EQ(Keys(), 1u);
  EXPECT_EQ(UniqueValues(), 1u);
  // The constant-time count counts as the exact one does, orphans left out
  // (it used to be the database's estimate of count records, orphans in).
  uint64_t approx = 0;
  ASSERT_TRUE(store().CountUniqueValuesApprox(&approx).ok());
  EXPECT_EQ(approx, 1u);
  HealthStats stats;
  ASSERT_TRUE(store().GetHealth(&stats).ok());
  // Health counts both stored objects, the kept one and the orphan, where the unique-value counts
  // above give 1.
  EXPECT_EQ(stats.total_objects, 2u);
  EXPECT_EQ(stats.orphaned_objects, 1u);
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(ScansTest, ListKeysLimitPrefixAndByteOrder) {
  // Keys that are prefixes of one another, the empty key, and the extreme
  // byte values 0x00 and 0xFF.
  const std::string nul(1, '\0');
  // 0xFF has to sort last. Compared as a signed char it would be -1 and come before every other
  // byte used here.
  const std::string ff(1, '\xff');
  // Written in the order the listing must have: a key comes before the longer keys that start with
  // it, so b, bb, bba, bc. The vector serves both as the input and as the expected result of an
  // unlimited listing.
  const std::vector<std::string> all = {
      "",   nul,   nul + nul, "a", "a" + nul, "a" + ff, "b",
      "bb", "bba", "bc",      "c", ff,        ff + nul, ff + ff};
  // Inserted out of order; the listing comes out in bytewise order.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    // All 14 keys get the same value and so share one object; a listing drawn from objects instead
    // of keys would come out too short.
    ASSERT_TRUE(store().Put(*it, "v").ok());
  }

  struct Case {
    uint64_t limit;
    std::string prefix;
    std::vector<std::string> expected;
  };
  // The limit applies to the keys that match the prefix: limit 2 with prefix b gives b and bb, not
  // the first two keys of the store. The 0xFF prefixes need their own rows because no prefix of
  // the same length follows one made up of 0xFF bytes, so there is no such key to use as an upper
  // bound.
  const Case cases[] = {
      {0, "", all},
      {2, "", {"", nul}},
      {1, "", {""}},
      {100, "", all},
      {0, "b", {"b", "bb", "bba", "bc"}},
      {0, "bb", {"bb", "bba"}},
      {0, "bba", {"bba"}},
      {0, "bbb", {}},
      {0, "bz", {}},
      {2, "b", {"b", "bb"}},
      {0, "a", {"a", "a" + nul, "a" + ff}},
      {0, nul, {nul, nul + nul}},
      {0, nul + nul, {nul + nul}},
      {0, ff, {ff, ff + nul, ff + ff}},
      {1, ff + ff, {ff + ff}},
      {0, ff + ff + ff, {}},
      {0, "d", {}},
  };
  for (const Case& c : cases) {
    // The prefix's length is printed as well, since a 0x00 or 0xFF byte may not be visible in the
    // output.
    SCOPED_TRACE("limit " + std::to_string(c.limit) + ", prefix of " +
                 std::to_string(c.prefix.size()) + " bytes: " + c.prefix);
    EXPECT_EQ(List(c.limit, c.prefix), c.expected);
  }
}

TEST_F(ScansTest, ListKeysOfThreeKeys) {
  for (const char* key : {"a", "b", "c"}) {
    ASSERT_TRUE(store().Put(key, key).ok());
  }
  EXPECT_EQ(List(2, ""), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(List(0, "b"), (std::vector<std::string>{"b"}));
  // The next key in order after bb is c, which does not start with the prefix and must not be
  // returned.
  EXPECT_TRUE(List(0, "bb").empty());
  EXPECT_EQ(List(0, ""), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(ScansTest, ListKeysReplacesTheOutput) {
  ASSERT_TRUE(store().Put("k", "v").ok());
  // The real key is among the stale entries too. Had the call appended, there would be four
  // entries; a single k shows that the vector was replaced.
  std::vector<std::string> keys = {"stale", "entries", "k"};
  ASSERT_TRUE(store().ListKeys(&keys, 0, "").ok());
  EXPECT_EQ(keys, std::vector<std::string>{"k"});
  // A listing that finds nothing must clear the vector as well, or the caller would take old
  // entries for a result.
  keys = {"stale"};
  ASSERT_TRUE(store().ListKeys(&keys, 0, "nothing").ok());
  EXPECT_TRUE(keys.empty());
}

TEST_F(ScansTest, GetObjectIdOfMissingKeyLeavesOutputUnchanged) {
  ASSERT_TRUE(store().Put("k", "v").ok());
  std::string id = "untouched";
  const Status s = store().GetObjectId("missing", &id);
  EXPECT_TRUE(s.IsNotFound()) << s.ToString();
  EXPECT_EQ(id, "untouched");
}

TEST_F(ScansTest, GetObjectIdMakesNoExpiryTest) {
  options_.default_ttl_seconds = 1;
  Reopen();
  ASSERT_TRUE(store().Put("k", "v").ok());
  clock_.AdvanceSeconds(10);
  std::string value;
  // Shows first that the key has expired for Get(). That read leaves the key's records in place,
  // so the id can still be looked up below.
  ASSERT_EQ(store().Get("k", &value).ToString(), "NotFound: Object expired");
  std::string id;
  ASSERT_TRUE(store().GetObjectId("k", &id).ok());
  EXPECT_EQ(id, ObjectIdOf("k"));
}

// The total used to start at 0 on every open; it now counts the objects
// already stored as well.
TEST_F(ScansTest, RunningTotalCountsStoredObjectsFromTheOpenAndSurvivesClose) {
  ASSERT_TRUE(store().Put("a", "12345").ok());
  ASSERT_TRUE(store().Put("b", "12345").ok());  // a dedup hit adds nothing
  EXPECT_EQ(store().GetTotalStoreBytes(), 5u);

  Reopen();
  EXPECT_EQ(store().GetTotalStoreBytes(), 5u);
  ASSERT_TRUE(store().Put("c", "1234567").ok());
  // 5 bytes found at the open plus 7 for the new value. A total that restarted at zero would give
  // 7.
  EXPECT_EQ(store().GetTotalStoreBytes(), 12u);

  store().Close();
  // The total can still be read after Close(), unlike the counts and listings, which refuse a
  // closed store.
  EXPECT_EQ(store().GetTotalStoreBytes(), 12u);
}

// Writers that create, share and release objects after a reopen keep the
// total equal to the stored values' size, counted from the open.
TEST_F(ScansTest, RunningTotalStaysExactUnderWritersAfterAReopen) {
  options_.metrics_sink = nullptr;
  options_.tracer = nullptr;
  Reopen();
  // The lengths run from 100 to 149 and all differ, so these are fifty separate objects, and
  // releasing the wrong one would show in the total.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(
        store().Put("old" + std::to_string(i), std::string(100 + i, 'o')).ok());
  }
  // Reopens so that the old objects enter the total through the count made at the open and not
  // through their Put() calls.
  Reopen();
  RunConcurrently(4, [&](int t) {
    for (int round = 0; round < 100; ++round) {
      // Each writer has ten keys of its own, so no two threads write the same key, while the 13
      // values are common to all four and make them meet on the same objects. A key gets another
      // value each time it comes round: key 0 takes value 0 in round 0, value 10 in round 10 and
      // value 7 in round 20.
      const std::string key =
          "w" + std::to_string(t) + "-" + std::to_string(round % 10);
      // Values shared between writers, overwritten and deleted.
      EXPECT_TRUE(store().Put(key, "value " + std::to_string(round % 13)).ok());
      if (round % 4 == 0) {
        EXPECT_TRUE(store().Delete(key).ok());
      }
      // True in rounds 0, 25, 50 and 75: writer 0 deletes old0 to old3 and writer 3 deletes old30
      // to old33. No old key is deleted twice, and 34 of the fifty remain.
      if (round % 25 == 0) {
        const Status s =
            store().Delete("old" + std::to_string(t * 10 + round / 25));
        EXPECT_TRUE(s.ok()) << s.ToString();
      }
    }
  });
  const InvariantReport report = CheckInvariants(store());
  EXPECT_TRUE(report.violations.empty());
  EXPECT_EQ(store().GetTotalStoreBytes(), report.live_bytes);
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(ScansTest, EstimatesFollowTheData) {
  constexpr int kKeys = 100;
  constexpr size_t kValueBytes = 1000;
  // Random bytes, so that compressed table files keep their size.
  std::mt19937 random(1);
  for (int i = 0; i < kKeys; ++i) {
    std::string value(kValueBytes, '\0');
    // The generator has a fixed seed, so each run stores the same bytes, and the values differ
    // from one another, which gives one object per key.
    for (char& c : value) c = static_cast<char>(random());
    ASSERT_TRUE(store().Put("key" + std::to_string(i), value).ok());
  }
  FlushMemtables();

  uint64_t keys = 0;
  ASSERT_TRUE(store().CountKeysApprox(&keys).ok());
  // Equality can be asked of an estimate here because each key was written once and none was
  // deleted; overwrites and deletes are what make entry counts drift.
  EXPECT_EQ(keys, static_cast<uint64_t>(kKeys));
  uint64_t values = 0;
  ASSERT_TRUE(store().CountUniqueValuesApprox(&values).ok());
  EXPECT_GE(values, static_cast<uint64_t>(kKeys));
  uint64_t bytes = 0;
  ASSERT_TRUE(store().GetTotalStoreBytesApprox(&bytes).ok());
  // A lower bound of 100 * 1000 = 100,000 bytes, as table files hold keys and index data besides
  // the values.
  EXPECT_GE(bytes, kKeys * kValueBytes);
}

TEST_F(ScansTest, MalformedCountIsCorruption) {
  ASSERT_TRUE(store().Put("k", "v").ok());
  const std::string id = ObjectIdOf("k");
  // Lengths on either side of the 8 bytes of a uint64, and none at all. The nine zero bytes must
  // not be read as a count of zero from their first eight.
  for (const std::string& bad :
       {std::string(7, '\x01'), std::string(9, '\0'), std::string()}) {
    RawPut(store(), Family::kRefcount, id, bad);
    uint64_t n = 42;
    EXPECT_EQ(store().CountUniqueValues(&n).ToString(),
              "Corruption: refcount value is not uint64_le");
    // A failed scan leaves the output alone, so a partial count cannot reach the caller.
    EXPECT_EQ(n, 42u);
    // The scan ends early on the bad record, and its snapshot has to be released on that path too.
    EXPECT_EQ(LiveSnapshots(), 0u);
  }
  // With a proper count of 1 for the one key, the scan works again: the error came from the record
  // and does not stick to the store.
  RawPut(store(), Family::kRefcount, id, EncodeUint64LE(1));
  EXPECT_EQ(UniqueValues(), 1u);
}

TEST_F(ScansTest, EveryScanReleasesItsSnapshot) {
  for (const char* key : {"a", "b", "c"}) {
    ASSERT_TRUE(store().Put(key, key).ok());
  }
  // Covers the ways a scan can end: at the last key, at a limit, at the end of a prefix and with
  // nothing found. The scans behind health, sweep, prune and eviction follow.
  const std::function<void()> scans[] = {
      [&] { Keys(); },
      [&] { UniqueValues(); },
      [&] { List(); },
      [&] { List(1); },  // stops early
      [&] { List(0, "b"); },
      [&] { List(0, "z"); },
      [&] {
        HealthStats stats;
        ASSERT_TRUE(store().GetHealth(&stats).ok());
      },
      [&] {
        uint64_t n = 0;
        ASSERT_TRUE(store().Sweep(&n).ok());
      },
      [&] {
        uint64_t n = 0;
        ASSERT_TRUE(store().Prune(1, 1, &n).ok());
      },
      [&] {
        uint64_t n = 0;
        ASSERT_TRUE(store().EvictLRU(0, &n).ok());
      },
  };
  // A leaked snapshot stays in the count, so the first failure in this loop belongs to the scan
  // that leaked it.
  for (const auto& scan : scans) {
    scan();
    EXPECT_EQ(LiveSnapshots(), 0u);
  }
}

// Every operation of this family refuses a closed store, then a null
// out-parameter, with its own message, before doing anything else.
TEST_F(ScansTest, RefusesClosedStoreAndNullOutputs) {
  struct Case {
    const char* name;
    std::function<Status(Store&)> with_output;
    std::function<Status(Store&)> with_null;
    const char* null_message;
  };
  // The with_output functions capture these three by reference and are run on the closed store
  // alone, so the checks at the end find a write by any refused call.
  uint64_t n = 7;
  std::string id = "unchanged";
  std::vector<std::string> keys = {"unchanged"};
  const Case cases[] = {
      {"CountKeys", [&](Store& s) { return s.CountKeys(&n); },
       [](Store& s) { return s.CountKeys(nullptr); }, "out_key_count is null"},
      {"CountUniqueValues", [&](Store& s) { return s.CountUniqueValues(&n); },
       [](Store& s) { return s.CountUniqueValues(nullptr); },
       "out_unique_value_count is null"},
      {"CountKeysApprox", [&](Store& s) { return s.CountKeysApprox(&n); },
       [](Store& s) { return s.CountKeysApprox(nullptr); },
       "out_key_count is null"},
      {"CountUniqueValuesApprox",
       [&](Store& s) { return s.CountUniqueValuesApprox(&n); },
       [](Store& s) { return s.CountUniqueValuesApprox(nullptr); },
       "out_unique_value_count is null"},
      {"GetTotalStoreBytesApprox",
       [&](Store& s) { return s.GetTotalStoreBytesApprox(&n); },
       [](Store& s) { return s.GetTotalStoreBytesApprox(nullptr); },
       "out_bytes is null"},
      {"GetObjectId", [&](Store& s) { return s.GetObjectId("k", &id); },
       [](Store& s) { return s.GetObjectId("k", nullptr); },
       "out_object_id is null"},
      {"ListKeys", [&](Store& s) { return s.ListKeys(&keys, 0, ""); },
       [](Store& s) { return s.ListKeys(nullptr, 0, ""); }, "out_keys is null"},
  };
  ASSERT_TRUE(store().Put("k", "v").ok());
  ClearRecordings();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.with_null(store()).ToString(),
              std::string("Invalid argument: ") + c.null_message);
  }
  store().Close();
  // Clears whatever the close recorded, so the checks at the end concern the calls made on the
  // closed store.
  ClearRecordings();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.with_output(store()).ToString(),
              "Invalid argument: db is closed");
    // Here both conditions hold, a closed store and a null output. The message shows that the
    // closed store is tested first.
    EXPECT_EQ(c.with_null(store()).ToString(),
              "Invalid argument: db is closed");
  }
  EXPECT_EQ(n, 7u);
  EXPECT_EQ(id, "unchanged");
  EXPECT_EQ(keys, std::vector<std::string>{"unchanged"});
  // None of these operations reports metrics or opens spans.
  EXPECT_TRUE(sink_->calls().empty());
  EXPECT_EQ(tracer_->size(), 0u);
}

TEST_F(ScansTest, ScansReportNothing) {
  ASSERT_TRUE(store().Put("k", "v").ok());
  // Drops whatever Put() recorded, so that anything found at the end comes from the reads below.
  ClearRecordings();
  Keys();
  UniqueValues();
  List();
  uint64_t n = 0;
  ASSERT_TRUE(store().CountKeysApprox(&n).ok());
  ASSERT_TRUE(store().CountUniqueValuesApprox(&n).ok());
  ASSERT_TRUE(store().GetTotalStoreBytesApprox(&n).ok());
  std::string id;
  ASSERT_TRUE(store().GetObjectId("k", &id).ok());
  HealthStats stats;
  ASSERT_TRUE(store().GetHealth(&stats).ok());
  EXPECT_TRUE(sink_->calls().empty());
  EXPECT_EQ(tracer_->size(), 0u);
}

}  // namespace
}  // namespace testing
}  // namespace vellamor
