// Copyright 2026 The Vellamor Authors.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/coding.h"
#include "internal/lru_key.h"
#include "internal/object_meta.h"
#include "testing/invariant_checker.h"
#include "testing/store_contents.h"
#include "testing/test_store.h"

namespace vellamor {
namespace testing {
namespace {

using internal::EncodeUint64LE;
using internal::MakeLRUKey;
using internal::ObjectMeta;
using internal::RocksDbAccess;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Tests the store's batched writes and reads through a real store, its metrics sink, its tracer
// and a fake clock. Views turns owned pairs into the form PutMany takes, and the equivalence suite
// runs a batch on one store and single puts on another, then compares their contents. The PutMany
// tests cover atomic failure, lock retries and renewal; the GetMany tests compare it with Get and
// cover access recording and snapshot reads beside a writer. Options count from the next open, so
// tests change options_ first and then call Open or Reopen. ClearRecordings comes right before the
// measured calls, so that setup does not enter the counts.
std::vector<KeyValueView> Views(const Pairs& pairs) {
  std::vector<KeyValueView> views;
  // The pairs are bound by reference: a copy made for the loop would die at the end of its pass,
  // and a view into it would dangle.
  for (const auto& [key, value] : pairs) views.emplace_back(key, value);
  return views;
}

class PutManyTest : public StoreTest {
 protected:
  void SetUp() override { Open(); }

  // The views are built inside the call expression, so they and the caller's pairs live until
  // PutMany has returned.
  Status PutMany(const Pairs& pairs) { return store().PutMany(Views(pairs)); }

  // Folds the outcome into one string, the value on success and the status text otherwise, so a
  // missing key can be compared with "NotFound: " in a single expectation.
  std::string Read(std::string_view key) {
    std::string value;
    const Status s = store().Get(key, &value);
    return s.ok() ? value : s.ToString();
  }
};

TEST_F(PutManyTest, StoresEveryPairWithOneCommit) {
  ClearRecordings();
  ASSERT_TRUE(PutMany({{"a", "1"}, {"b", "22"}, {"c", "333"}}).ok());

  // The values are 1, 2 and 3 bytes long, which makes 6; keys do not count towards this total.
  EXPECT_EQ(store().GetTotalStoreBytes(), 6u);
  EXPECT_EQ(sink_->Count("vellamor.put_many.commit_us"), 1u);
  EXPECT_EQ(sink_->Count("vellamor.put.calls"), 0u) << "not three Puts";
  // One histogram sample for the whole batch, not one per pair.
  EXPECT_EQ(sink_->HistogramValues("vellamor.put_many.batch_size"),
            std::vector<int64_t>{3});
  EXPECT_EQ(sink_->HistogramValues("vellamor.put_many.value_bytes"),
            std::vector<int64_t>{6});
  EXPECT_EQ(sink_->HistogramValues("vellamor.put_many.attempts"),
            std::vector<int64_t>{1});
  // Seven writes per new object and key.
  EXPECT_EQ(sink_->HistogramValues("vellamor.put_many.batch_writes"),
            std::vector<int64_t>{21});
  // Three different values, so none finds an object to share and three objects are created.
  EXPECT_EQ(sink_->CounterTotal("vellamor.put_many.dedup_miss_total"), 3);
  EXPECT_EQ(sink_->CounterTotal("vellamor.put_many.object_created_total"), 3);
  // Hashing is timed per pair, while the commit above is timed once.
  EXPECT_EQ(sink_->Count("vellamor.put_many.sha256_us"), 3u);
  EXPECT_EQ(sink_->CounterTotal("vellamor.put_many.ok_total"), 1);
  const RecordedSpan span = tracer_->last();
  EXPECT_EQ(span.name, "vellamor.PutMany");
  // The vector comparison fixes the order of the attributes as well as their names.
  EXPECT_EQ(span.AttributeKeys(),
            (std::vector<std::string>{"batch_size", "key_bytes", "value_bytes",
                                      "latency_us", "attempts", "status"}));
  EXPECT_EQ(span.Int("batch_size"), 3);
  EXPECT_EQ(span.Int("key_bytes"), 3);
  EXPECT_EQ(span.Int("value_bytes"), 6);
  EXPECT_EQ(span.String("status"), "ok");
  EXPECT_EQ(Read("a"), "1");
  EXPECT_EQ(Read("b"), "22");
  EXPECT_EQ(Read("c"), "333");
  EXPECT_STORE_INVARIANTS(store());
}

// A batch ends up exactly where the same pairs put one by one end up.
struct EquivalenceCase {
  // Becomes the last part of the test's name, so it has to be unique among the cases and made of
  // characters gtest accepts there.
  const char* name;
  Pairs before;  // put one by one first, on both stores
  Pairs batch;
  bool gc = true;
};

// gtest finds this through argument-dependent lookup and prints the name for a failing case;
// without it the struct would be dumped as raw bytes.
void PrintTo(const EquivalenceCase& c, std::ostream* os) { *os << c.name; }

// Puts `pairs` one at a time.
void PutOneByOne(Store& store, const Pairs& pairs) {
  // The order matters when a key repeats: the later put overwrites the earlier one, and that is
  // the result the batch has to match.
  for (const auto& [key, value] : pairs) {
    // A failed ASSERT returns from this helper alone, so a caller that must stop too has to look
    // for the fatal failure itself.
    ASSERT_TRUE(store.Put(key, value).ok());
  }
}

class PutManyEquivalenceTest
    : public StoreTest,
      public ::testing::WithParamInterface<EquivalenceCase> {
 protected:
  // Opens the fixture's store and, in `dir`, the one-by-one side, both with
  // the case's collection setting, and puts the case's `before` on both.
  void OpenBoth(const TempDir& dir, std::unique_ptr<Store>* one_by_one) {
    // Set before either store opens. This fixture has no SetUp that opens a store, unlike
    // PutManyTest, so Open happens once, with the case's setting.
    options_.enable_gc = GetParam().gc;
    Open();
    // Both stores get the same options_, so a difference found later comes from batching and not
    // from configuration.
    ASSERT_TRUE(Store::Open(dir.path(), one_by_one, options_).ok());
    PutOneByOne(store(), GetParam().before);
    PutOneByOne(**one_by_one, GetParam().before);
  }
};

TEST_P(PutManyEquivalenceTest, EndsAsTheSamePutsOneByOne) {
  const EquivalenceCase& c = GetParam();
  // Declared before the store that lives in it: destruction runs in reverse, so the store goes
  // first and its directory after it.
  TempDir other_dir;
  std::unique_ptr<Store> one_by_one;
  // OpenBoth asserts inside a helper; this macro turns a fatal failure in there into an end of the
  // test, before one_by_one could be used while still null.
  ASSERT_NO_FATAL_FAILURE(OpenBoth(other_dir, &one_by_one));

  ASSERT_TRUE(store().PutMany(Views(c.batch)).ok());
  PutOneByOne(*one_by_one, c.batch);

  EXPECT_EQ(ContentsOf(store()), ContentsOf(*one_by_one));
  EXPECT_STORE_INVARIANTS(store());
  EXPECT_STORE_INVARIANTS(*one_by_one);
}

// A Write of puts alone is a PutMany: it too ends where the puts one by one
// end.
TEST_P(PutManyEquivalenceTest, WriteOfThePutsEndsTheSame) {
  const EquivalenceCase& c = GetParam();
  TempDir other_dir;
  std::unique_ptr<Store> one_by_one;
  ASSERT_NO_FATAL_FAILURE(OpenBoth(other_dir, &one_by_one));

  WriteBatch batch;
  // Added in the order of the case, since a repeated key must end with its last value here too.
  for (const auto& [key, value] : c.batch) batch.Put(key, value);
  ASSERT_TRUE(store().Write(batch).ok());
  PutOneByOne(*one_by_one, c.batch);

  EXPECT_EQ(ContentsOf(store()), ContentsOf(*one_by_one));
  EXPECT_STORE_INVARIANTS(store());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PutManyEquivalenceTest,
    ::testing::Values(
        EquivalenceCase{"LaterPairOfAKeyWins", {}, {{"k", "a"}, {"k", "b"}}},
        EquivalenceCase{
            "KeyBackToItsFirstValue", {}, {{"k", "a"}, {"k", "b"}, {"k", "a"}}},
        EquivalenceCase{"EqualValuesShareOneObject",
                        {},
                        {{"a", "v"}, {"b", "v"}, {"c", "v"}}},
        EquivalenceCase{"SameKeyAndValueTwice", {}, {{"k", "v"}, {"k", "v"}}},
        EquivalenceCase{"OverwritesReleaseStoredObjects",
                        {{"a", "old"}, {"b", "old"}, {"c", "other"}},
                        {{"a", "new"}, {"b", "new"}, {"c", "old"}}},
        EquivalenceCase{"NoOpOverwrites",
                        {{"a", "v"}, {"b", "w"}},
                        {{"a", "v"}, {"b", "w"}}},
        EquivalenceCase{"SwappedValues",
                        {{"a", "x"}, {"b", "y"}},
                        {{"a", "y"}, {"b", "x"}}},
        EquivalenceCase{"WithoutGcOrphansStay",
                        {{"k", "old"}},
                        {{"k", "a"}, {"k", "b"}},
                        /*gc=*/false},
        EquivalenceCase{
            "EmptyKeyAndValue", {}, {{"", ""}, {"e", ""}, {"", "x"}}}),
    [](const ::testing::TestParamInfo<EquivalenceCase>& info) {
      // gtest allows ASCII letters, digits and underscores in this suffix, which is why the names
      // are written without spaces.
      return std::string(info.param.name);
    });

// One pair that fails fails the batch: the pairs before it are not stored.
TEST_F(PutManyTest, FailureMidwayStoresNothing) {
  ASSERT_TRUE(store().Put("b", "kept").ok());
  ASSERT_TRUE(store().Put("bad", "old").ok());
  // Seven bytes where a count takes eight. Overwriting "bad" has to release its old object, and
  // that step then fails to decode the count.
  RawPut(store(), Family::kRefcount, ObjectIdOf("bad"), "1234567");
  // Taken after the damage is planted, so the comparison below asks whether the batch changed
  // anything and not whether the store is sound.
  const Contents before = ContentsOf(store());
  ClearRecordings();

  // The pairs before the failing one cover a new object, an overwrite with the same value and a
  // new key on an existing object, so each of these has to be undone or withheld.
  const Status s = PutMany(
      {{"a", "new object"}, {"b", "kept"}, {"c", "kept"}, {"bad", "x"}});

  EXPECT_EQ(s.ToString(), "Corruption: refcount value is not uint64_le");
  EXPECT_EQ(sink_->CounterTotal("vellamor.put_many.error_total"), 1);
  EXPECT_EQ(tracer_->last().String("status"), "corruption");
  EXPECT_EQ(ContentsOf(store()), before);
  EXPECT_EQ(Read("a"), "NotFound: ");
}

TEST_F(PutManyTest, LockConflictRetriesTheWholeBatch) {
  // A short lock timeout and retry delay keep the three failing attempts quick.
  options_.lock_timeout_ms = 5;
  options_.retry_base_delay_us = 10;
  options_.max_retries = 3;
  Reopen();
  ClearRecordings();
  {
    // Holds the row of "b", the second key, so the batch fails on a lock although "a" is free. The
    // enclosing block ends the hold before the batch is tried again below.
    RowLock lock(store(), Family::kUserKv, "b");
    const Status s = PutMany({{"a", "1"}, {"b", "2"}});
    EXPECT_EQ(s.ToString(),
              "Operation timed out: PutMany exceeded max_retries");
  }
  EXPECT_EQ(store().GetTotalStoreBytes(), 0u) << "staged bytes taken back";
  // The limit of 3 counts attempts in total, the first included: 3 attempts, 3 retries counted and
  // 3 span events, then one timeout.
  EXPECT_EQ(sink_->HistogramValues("vellamor.put_many.attempts"),
            std::vector<int64_t>{3});
  EXPECT_EQ(sink_->CounterTotal("vellamor.put_many.retry_total"), 3);
  EXPECT_EQ(sink_->CounterTotal("vellamor.put_many.timed_out_total"), 1);
  // The event names which lock was contended: the user key's, as planted.
  EXPECT_EQ(tracer_->last().events,
            std::vector<std::string>(3, "retry.user_key_lock"));
  EXPECT_EQ(Read("a"), "NotFound: ");
  EXPECT_STORE_INVARIANTS(store());

  // The same batch goes through once the row is free, which shows that the failed attempts left no
  // lock or half-written state behind.
  ASSERT_TRUE(PutMany({{"a", "1"}, {"b", "2"}}).ok());
  EXPECT_EQ(Read("b"), "2");
  EXPECT_EQ(store().GetTotalStoreBytes(), 2u);
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(PutManyTest, EmptyBatchWritesNothing) {
  ClearRecordings();
  ASSERT_TRUE(store().PutMany({}).ok());
  EXPECT_EQ(sink_->Count("vellamor.put_many.commit_us"), 0u);
  // An empty batch still records a sample, with the value 0, because no attempt was needed; it
  // also counts as a success.
  EXPECT_EQ(sink_->HistogramValues("vellamor.put_many.attempts"),
            std::vector<int64_t>{0});
  EXPECT_EQ(sink_->CounterTotal("vellamor.put_many.ok_total"), 1);
  EXPECT_TRUE(RawScan(store(), Family::kUserKv).empty());
}

TEST_F(PutManyTest, BatchOfNoOpsCommitsNothing) {
  ASSERT_TRUE(store().Put("k", "v").ok());
  ClearRecordings();
  ASSERT_TRUE(PutMany({{"k", "v"}, {"k", "v"}}).ok());
  // Both pairs repeat what is stored, so each is counted as a no-op and there is nothing left to
  // commit.
  EXPECT_EQ(sink_->CounterTotal("vellamor.put_many.noop_overwrite_total"), 2);
  EXPECT_EQ(sink_->Count("vellamor.put_many.commit_us"), 0u);
  EXPECT_EQ(sink_->Count("vellamor.put_many.batch_writes"), 0u);
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(PutManyTest, RefusalsWriteAndReportNothing) {
  // With a limit of 0 attempts the call times out at once, although no lock is held by anyone.
  options_.max_retries = 0;
  Reopen();
  ClearRecordings();
  EXPECT_EQ(PutMany({{"k", "v"}}).ToString(),
            "Operation timed out: PutMany exceeded max_retries");
  EXPECT_TRUE(RawScan(store(), Family::kUserKv).empty());

  store().Close();
  ClearRecordings();
  EXPECT_EQ(PutMany({{"k", "v"}}).ToString(), "Invalid argument: db is closed");
  // A closed store turns the call away before a metric or a span is recorded; the recordings were
  // cleared after Close so that only this call could add to them.
  EXPECT_TRUE(sink_->calls().empty());
  EXPECT_EQ(tracer_->size(), 0u);
}

// Pairs landing on an expired object renew it once, whatever their number.
TEST_F(PutManyTest, ExpiredObjectIsRenewedOnce) {
  options_.default_ttl_seconds = 10;
  Reopen();
  ASSERT_TRUE(store().Put("old", "v").ok());
  const std::string id = ObjectIdOf("old");
  // One second past the time to live of 10, so the object of "old" has expired but its records are
  // still in place.
  clock_.AdvanceSeconds(11);
  ClearRecordings();

  // "old" stands in the middle on purpose: the first pair to reach the object is another key, and
  // the renewal must still happen just once.
  ASSERT_TRUE(PutMany({{"a", "v"}, {"old", "v"}, {"b", "v"}}).ok());

  EXPECT_EQ(sink_->CounterTotal("vellamor.put_many.object_renewed_total"), 1);
  // The expired object counts as a dedup hit for all three pairs; it is reused and not replaced.
  EXPECT_EQ(sink_->CounterTotal("vellamor.put_many.dedup_hit_total"), 3);
  EXPECT_EQ(tracer_->last().events,
            std::vector<std::string>{"ttl.renew_object"});
  for (const char* key : {"old", "a", "b"}) EXPECT_EQ(Read(key), "v") << key;
  // "old" keeps the reference it had and "a" and "b" add one each, 1 + 2 = 3.
  EXPECT_EQ(RawGet(store(), Family::kRefcount, id), EncodeUint64LE(3));
  // Exactly one row, dated now: the row with the old access time must have gone when the object
  // was renewed.
  EXPECT_EQ(RawScan(store(), Family::kLruIndex),
            (std::vector<std::pair<std::string, std::string>>{
                {MakeLRUKey(clock_.now(), id), ""}}));
  EXPECT_STORE_INVARIANTS(store());
}

// ---------------------------------------------------------------------------
// GetMany

class GetManyTest : public StoreTest {
 protected:
  void SetUp() override { Open(); }

  struct Result {
    Status status;
    std::vector<std::string> values;
    // Kept as text so that a whole batch can be compared with one list of literals.
    std::vector<std::string> statuses;  // as text
  };

  Result GetMany(const std::vector<std::string>& keys) {
    // The views point into the caller's keys, which must stay unchanged until GetMany returns.
    const std::vector<std::string_view> views(keys.begin(), keys.end());
    Result result;
    std::vector<Status> statuses;
    result.status = store().GetMany(views, &result.values, &statuses);
    for (const Status& s : statuses) result.statuses.push_back(s.ToString());
    return result;
  }
};

TEST_F(GetManyTest, OneEntryPerKeyInOrder) {
  ASSERT_TRUE(store().Put("a", "1").ok());
  ASSERT_TRUE(store().Put("b", "22").ok());
  ClearRecordings();

  const Result r = GetMany({"b", "missing", "a", "b"});

  ASSERT_TRUE(r.status.ok());
  // A missing key keeps its place with an empty value, and a key asked for twice is answered
  // twice, so index i of the outputs belongs to index i of the keys.
  EXPECT_EQ(r.values, (std::vector<std::string>{"22", "", "1", "22"}));
  EXPECT_EQ(r.statuses,
            (std::vector<std::string>{"OK", "NotFound: ", "OK", "OK"}));
  EXPECT_EQ(sink_->CounterTotal("vellamor.get_many.found_total"), 3);
  EXPECT_EQ(sink_->CounterTotal("vellamor.get_many.missing_total"), 1);
  EXPECT_EQ(sink_->HistogramValues("vellamor.get_many.batch_size"),
            std::vector<int64_t>{4});
  // 2 + 1 + 2 = 5: the repeated "b" counts twice and the missing key adds nothing.
  EXPECT_EQ(sink_->HistogramValues("vellamor.get_many.value_bytes"),
            std::vector<int64_t>{5});
  EXPECT_EQ(sink_->CounterTotal("vellamor.get_many.ok_total"), 1);
  EXPECT_EQ(sink_->Count("vellamor.get.calls"), 0u) << "not four Gets";
  const RecordedSpan span = tracer_->last();
  EXPECT_EQ(span.name, "vellamor.GetMany");
  EXPECT_EQ(span.AttributeKeys(),
            (std::vector<std::string>{"batch_size", "key_bytes", "latency_us",
                                      "status"}));
  // "b", "missing", "a" and "b" make 1 + 7 + 1 + 1 = 10; keys that are not found count here too.
  EXPECT_EQ(span.Int("key_bytes"), 10);
}

// Every key comes out as Get gives it: values, misses, expiry, gone objects.
TEST_F(GetManyTest, AgreesWithGetForEveryKey) {
  options_.default_ttl_seconds = 10;
  Reopen();
  ASSERT_TRUE(store().Put("old", "stale").ok());
  ASSERT_TRUE(store().Put("old too", "stale").ok());
  // Expires the object that "old" and "old too" share; the keys put after this are fresh.
  clock_.AdvanceSeconds(11);
  ASSERT_TRUE(store().Put("new", "fresh").ok());
  ASSERT_TRUE(store().Put("gone", "removed").ok());
  ASSERT_TRUE(store().Put("empty", "").ok());
  // Takes the object away and leaves the key "gone" in place, so the lookup finds an id that leads
  // nowhere.
  RemoveObjectRecords(store(), ObjectIdOf("gone"), Sha256("removed"),
                      clock_.now());
  const std::vector<std::string> keys = {"new",     "old",   "gone", "missing",
                                         "old too", "empty", "new"};
  ClearRecordings();

  const Result r = GetMany(keys);
  ASSERT_TRUE(r.status.ok());
  ASSERT_EQ(r.statuses.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    std::string value;
    const Status s = store().Get(keys[i], &value);
    EXPECT_EQ(r.statuses[i], s.ToString());
    // The value is compared for failures as well: GetMany has to give an empty string there.
    EXPECT_EQ(r.values[i], s.ok() ? value : "");
  }
  // Pins the text itself, since agreeing with Get alone would not show that expiry was reported.
  EXPECT_EQ(r.statuses[1], "NotFound: Object expired");
  // Counted per key and not per object: the two expired keys share one object.
  EXPECT_EQ(sink_->CounterTotal("vellamor.get_many.expired_total"), 2);
  // Expired keys are among the missing: "old", "gone", "missing" and "old too" make 4.
  EXPECT_EQ(sink_->CounterTotal("vellamor.get_many.missing_total"), 4);
}

// Values that come from table files (pinned in the block cache) read the same
// as values still in the memtable.
TEST_F(GetManyTest, ValuesFromTableFilesAndMemtablesAlike) {
  const std::string big(5000, 'b');
  ASSERT_TRUE(store().Put("table", big).ok());
  ASSERT_TRUE(store().Put("small", "s").ok());
  // Moves the first two puts into table files. The put after it stays in the memtable, so one
  // batch reads from both places.
  ASSERT_TRUE(RocksDbAccess::db(store())
                  ->Flush(rocksdb::FlushOptions(),
                          RocksDbAccess::state(store()).handles)
                  .ok());
  ASSERT_TRUE(store().Put("memtable", "m").ok());
  const Result first = GetMany({"table", "memtable", "small", "table"});
  EXPECT_EQ(first.values, (std::vector<std::string>{big, "m", "s", big}));
  // Again, now with the table's blocks in the cache.
  EXPECT_EQ(GetMany({"table", "memtable", "small"}).values,
            (std::vector<std::string>{big, "m", "s"}));
}

// Access is recorded as Get records it, once per object.
TEST_F(GetManyTest, RecordsAccessOncePerObject) {
  // An interval of 0 makes the read 5 seconds later due for recording.
  options_.lru_update_interval_seconds = 0;
  Reopen();
  ASSERT_TRUE(store().Put("a", "shared").ok());
  ASSERT_TRUE(store().Put("b", "shared").ok());
  const std::string id = ObjectIdOf("a");
  clock_.AdvanceSeconds(5);
  ClearRecordings();

  ASSERT_TRUE(GetMany({"a", "b", "a"}).status.ok());

  EXPECT_EQ(sink_->CounterTotal("vellamor.lru.update_total"), 1);
  ObjectMeta meta;
  // value_or keeps an absent record from throwing, as value() would, and hands the outcome to the
  // assertion.
  ASSERT_TRUE(ObjectMeta::Deserialize(
      RawGet(store(), Family::kObjectMeta, id).value_or(""), &meta));
  EXPECT_EQ(meta.last_access_us, clock_.now());
  // The row with the time of the put has to be gone; two rows would mean that it was added to and
  // not moved.
  EXPECT_EQ(RawScan(store(), Family::kLruIndex),
            (std::vector<std::pair<std::string, std::string>>{
                {MakeLRUKey(clock_.now(), id), ""}}));
  EXPECT_STORE_INVARIANTS(store());

  // Within the interval nothing is written.
  options_.lru_update_interval_seconds = 3600;
  Reopen();
  ClearRecordings();
  ASSERT_TRUE(GetMany({"a", "b"}).status.ok());
  // Two keys on one object make one skip, so the interval is tested per object as well.
  EXPECT_EQ(sink_->CounterTotal("vellamor.lru.skip_total"), 1);
  EXPECT_EQ(sink_->Count("vellamor.lru.update_total"), 0u);
}

// Under a time to live the one metadata read serves both tests: an expired
// object is reported and left untouched, a live one shared by several keys is
// recorded once.
TEST_F(GetManyTest, ExpiredObjectsAreNotRecordedAsAccessed) {
  options_.default_ttl_seconds = 10;
  options_.lru_update_interval_seconds = 0;
  Reopen();
  ASSERT_TRUE(store().Put("old", "stale").ok());
  const std::string old_id = ObjectIdOf("old");
  // The raw record is kept to compare bytes later, which would show any rewrite of the expired
  // object's metadata.
  const auto old_meta = RawGet(store(), Family::kObjectMeta, old_id);
  clock_.AdvanceSeconds(11);
  ASSERT_TRUE(store().Put("new", "fresh").ok());
  ASSERT_TRUE(store().Put("new too", "fresh").ok());
  const std::string new_id = ObjectIdOf("new");
  // At the read "new" is 5 seconds old, within the limit of 10, and "old" is 16 seconds old.
  clock_.AdvanceSeconds(5);
  ClearRecordings();

  const Result r = GetMany({"old", "new", "new too", "old"});

  EXPECT_EQ(r.statuses,
            (std::vector<std::string>{"NotFound: Object expired", "OK", "OK",
                                      "NotFound: Object expired"}));
  EXPECT_EQ(sink_->CounterTotal("vellamor.lru.update_total"), 1);
  EXPECT_EQ(RawGet(store(), Family::kObjectMeta, old_id), old_meta);
  ObjectMeta meta;
  ASSERT_TRUE(ObjectMeta::Deserialize(
      RawGet(store(), Family::kObjectMeta, new_id).value_or(""), &meta));
  EXPECT_EQ(meta.last_access_us, clock_.now());
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(GetManyTest, WithoutAccessTrackingNothingIsWritten) {
  options_.track_access_time = false;
  // With an interval of 0 the read would be due for recording, so it is track_access_time alone
  // that keeps the store unwritten.
  options_.lru_update_interval_seconds = 0;
  Reopen();
  ASSERT_TRUE(store().Put("a", "v").ok());
  const auto meta = RawScan(store(), Family::kObjectMeta);
  clock_.AdvanceSeconds(5);
  ASSERT_TRUE(GetMany({"a"}).status.ok());
  EXPECT_EQ(RawScan(store(), Family::kObjectMeta), meta);
}

// A batch commits at once and GetMany reads one snapshot: a reader sees every
// key of one batch, never part of a batch, nor a key whose object the next
// batch reclaimed between the reads of its id and of its value.
TEST_F(GetManyTest, ReadersSeeWholeBatchesOnly) {
  std::vector<std::string> keys;
  for (int i = 0; i < 50; ++i) keys.push_back("k" + std::to_string(i));
  auto batch_of = [&](int generation) {
    Pairs batch;
    for (const std::string& key : keys) {
      // Puts the generation before the key, as in "12/k7", so a value shows which batch wrote it.
      batch.emplace_back(key, std::to_string(generation) + "/" + key);
    }
    return batch;
  };
  // Generation 0 is in place before the readers start, so a key that is not found later is a real
  // failure.
  ASSERT_TRUE(store().PutMany(Views(batch_of(0))).ok());
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<int> reads{0};
  std::thread writer([&] {
    for (int generation = 1; generation <= 100; ++generation) {
      // EXPECT and not ASSERT: the thread must go on to set done, or the readers would loop
      // forever.
      EXPECT_TRUE(store().PutMany(Views(batch_of(generation))).ok());
    }
    done = true;
  });
  RunConcurrently(3, [&](int) {
    while (!done.load()) {
      const Result r = GetMany(keys);
      // The first key sets the generation the others must match: "12/k0" gives "12/". If that key
      // failed, its empty value gives "", as npos + 1 wraps to 0, and the status test below counts
      // it.
      const std::string generation =
          r.values[0].substr(0, r.values[0].find('/') + 1);
      for (size_t i = 0; i < keys.size(); ++i) {
        if (r.statuses[i] != "OK" || r.values[i] != generation + keys[i]) {
          ++bad;
          // One bad key is enough, so bad counts broken reads and not broken keys.
          break;
        }
      }
      ++reads;
    }
  });
  writer.join();
  EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
  // Keeps the test from passing when the writer finished before a reader completed a read.
  EXPECT_GT(reads.load(), 0);
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(GetManyTest, RefusalsLeaveTheOutputs) {
  std::vector<std::string> values = {"untouched"};
  // Aborted is a status GetMany has no reason to give here, so finding it afterwards shows that
  // the vector was not touched.
  std::vector<Status> statuses = {Status::Aborted()};
  const std::vector<std::string_view> keys = {"k"};
  EXPECT_EQ(store().GetMany(keys, nullptr, &statuses).ToString(),
            "Invalid argument: values_out is null");
  EXPECT_EQ(store().GetMany(keys, &values, nullptr).ToString(),
            "Invalid argument: statuses_out is null");
  store().Close();
  ClearRecordings();
  EXPECT_EQ(store().GetMany(keys, &values, &statuses).ToString(),
            "Invalid argument: db is closed");
  EXPECT_EQ(values, std::vector<std::string>{"untouched"});
  EXPECT_TRUE(statuses[0].IsAborted());
  EXPECT_TRUE(sink_->calls().empty());
}

TEST_F(GetManyTest, EmptyBatchGivesEmptyOutputs) {
  std::vector<std::string> values = {"x"};
  std::vector<Status> statuses = {Status::Aborted()};
  // The earlier contents have to be dropped: the outputs are sized to the batch, here 0, and not
  // appended to.
  ASSERT_TRUE(store().GetMany({}, &values, &statuses).ok());
  EXPECT_TRUE(values.empty());
  EXPECT_TRUE(statuses.empty());
}

}  // namespace
}  // namespace testing
}  // namespace vellamor
