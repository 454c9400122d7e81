// Copyright 2026 The Vellamor Authors.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/coding.h"
#include "internal/lru_key.h"
#include "internal/object_meta.h"
#include "testing/invariant_checker.h"
#include "testing/test_store.h"
#include "txn_retry.h"

namespace vellamor {
namespace testing {
namespace {

using internal::EncodeUint64LE;
using internal::MakeLRUKey;
using internal::ObjectMeta;
using Kind = RecordingMetricsSink::Kind;
using Call = RecordingMetricsSink::Call;

// Checks what Put writes to the six record families and what it reports, comparing raw records,
// metric calls and spans with exact expectations. The fixtures open a store on a clock that the
// tests move by hand; a test that needs other settings changes options_ and calls Reopen, because
// an open store does not see later edits. ClearRecordings separates the setup from the call under
// test, so counts taken after it belong to that call alone. The suites go from plain puts through
// normalization, damaged records and renewal of expired objects to held locks and a deadlock.
class PutTest : public StoreTest {
 protected:
  void SetUp() override { Open(); }

  // Sums the raw entries over the six families, so an exact total also catches stray records in a
  // family the test does not look at by name.
  size_t TotalEntries() {
    size_t total = 0;
    for (Family family :
         {Family::kUserKv, Family::kObjectStore, Family::kDedupIndex,
          Family::kRefcount, Family::kObjectMeta, Family::kLruIndex}) {
      total += RawScan(store(), family).size();
    }
    return total;
  }
};

// An empty store gains one record per family. The six lookups name the expected records, and the
// total of six then rules out anything extra.
TEST_F(PutTest, NewObjectWritesExactlySixEntries) {
  // Taken before the Put and compared exactly afterwards, which works because the clock stands
  // still unless a test moves it.
  const uint64_t t = clock_.now();
  ASSERT_TRUE(store().Put("k", "hello").ok());

  const std::string id = ObjectIdOf("k");
  ASSERT_EQ(id.size(), 16u);
  EXPECT_EQ(RawGet(store(), Family::kObjectStore, id), "hello");
  EXPECT_EQ(RawGet(store(), Family::kDedupIndex, Sha256("hello")), id);
  EXPECT_EQ(RawGet(store(), Family::kRefcount, id), EncodeUint64LE(1));
  ObjectMeta meta;
  meta.content_hash = Sha256("hello");
  meta.created_at_us = t;
  meta.last_access_us = t;
  meta.size_bytes = 5;
  EXPECT_EQ(RawGet(store(), Family::kObjectMeta, id), meta.Serialize());
  // The LRU key is built from the access time and the object id, so finding it under t also proves
  // which time the entry was filed at.
  EXPECT_EQ(RawGet(store(), Family::kLruIndex, MakeLRUKey(t, id)), "");
  EXPECT_EQ(TotalEntries(), 6u);
  EXPECT_EQ(store().GetTotalStoreBytes(), 5u);
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(PutTest, NewObjectReportsMetricsAndSpanInOrder) {
  ASSERT_TRUE(store().Put("key", "hello").ok());

  // The -1 entries are durations, whose real values differ from run to run. Seven writes leave
  // only six entries: five for the new object, then the key and the raised count, so the count
  // entry is written twice.
  const std::vector<Call> expected = {
      {Kind::kCounter, "vellamor.put.calls", 1},
      {Kind::kHistogram, "vellamor.put.value_bytes", 5},
      {Kind::kHistogram, "vellamor.put.sha256_us", -1},
      {Kind::kCounter, "vellamor.put.dedup_miss_total", 1},
      {Kind::kCounter, "vellamor.put.object_created_total", 1},
      {Kind::kHistogram, "vellamor.put.commit_us", -1},
      {Kind::kHistogram, "vellamor.put.latency_us", -1},
      {Kind::kHistogram, "vellamor.put.attempts", 1},
      {Kind::kHistogram, "vellamor.put.batch_writes", 7},
      {Kind::kCounter, "vellamor.put.ok_total", 1},
  };
  // Comparing whole vectors fixes the order of the calls and fails on an additional one, so a new
  // metric in Put has to be added to this list.
  EXPECT_EQ(sink_->CallsWithoutDurations(), expected);

  ASSERT_EQ(tracer_->size(), 1u);
  const RecordedSpan span = tracer_->last();
  EXPECT_EQ(span.name, "vellamor.Put");
  // The attribute list is compared in order as well, so adding, dropping or moving an attribute in
  // Put breaks this check.
  EXPECT_EQ(span.AttributeKeys(),
            (std::vector<std::string>{"key_bytes", "value_bytes", "latency_us",
                                      "attempts", "dedup_hit", "had_old",
                                      "noop_overwrite", "status"}));
  EXPECT_EQ(span.Int("key_bytes"), 3);
  EXPECT_EQ(span.Int("value_bytes"), 5);
  EXPECT_EQ(span.Int("attempts"), 1);
  EXPECT_EQ(span.Int("dedup_hit"), 0);
  EXPECT_EQ(span.Int("had_old"), 0);
  EXPECT_EQ(span.Int("noop_overwrite"), 0);
  EXPECT_EQ(span.String("status"), "ok");
  // Three separate steps of the span's life: it is ended, it is ended with an ok status, and the
  // span object is then released.
  EXPECT_TRUE(span.ended);
  EXPECT_TRUE(span.end_status.ok());
  EXPECT_TRUE(span.destroyed);
  EXPECT_TRUE(span.events.empty());
}

TEST_F(PutTest, SameValueUnderTwoKeysSharesOneObject) {
  ASSERT_TRUE(store().Put("a", "shared").ok());
  // Drops the first Put's metrics; without this its dedup miss and its seven writes would show up
  // in the checks below.
  ClearRecordings();
  ASSERT_TRUE(store().Put("b", "shared").ok());

  EXPECT_EQ(ObjectIdOf("a"), ObjectIdOf("b"));
  EXPECT_EQ(RawGet(store(), Family::kRefcount, ObjectIdOf("a")),
            EncodeUint64LE(2));
  EXPECT_EQ(RawScan(store(), Family::kObjectStore).size(), 1u);
  // The six bytes of "shared" count once although two keys name them.
  EXPECT_EQ(store().GetTotalStoreBytes(), 6u);
  EXPECT_EQ(sink_->CounterTotal("vellamor.put.dedup_hit_total"), 1);
  EXPECT_EQ(sink_->Count("vellamor.put.dedup_miss_total"), 0u);
  // Only the key and the count are written.
  EXPECT_EQ(sink_->HistogramValues("vellamor.put.batch_writes"),
            std::vector<int64_t>{2});
  EXPECT_EQ(tracer_->last().Int("dedup_hit"), 1);
  EXPECT_EQ(tracer_->last().Int("had_old"), 0);
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(PutTest, SameKeyAndValueAgainIsANoOp) {
  ASSERT_TRUE(store().Put("k", "v").ok());
  // Snapshot of the counts after the first Put. A second Put that raised the count without
  // releasing the old reference would leave 2 here instead of 1.
  const auto before = RawScan(store(), Family::kRefcount);
  ClearRecordings();

  ASSERT_TRUE(store().Put("k", "v").ok());

  EXPECT_EQ(RawScan(store(), Family::kRefcount), before);
  EXPECT_EQ(sink_->CounterTotal("vellamor.put.noop_overwrite_total"), 1);
  // No commit time and no batch size are reported, so the Put ends without committing, yet it
  // still counts as one attempt and as a success.
  EXPECT_EQ(sink_->Count("vellamor.put.commit_us"), 0u);
  EXPECT_EQ(sink_->Count("vellamor.put.batch_writes"), 0u);
  EXPECT_EQ(sink_->HistogramValues("vellamor.put.attempts"),
            std::vector<int64_t>{1});
  EXPECT_EQ(sink_->CounterTotal("vellamor.put.ok_total"), 1);
  const RecordedSpan span = tracer_->last();
  EXPECT_EQ(span.Int("dedup_hit"), 1);
  EXPECT_EQ(span.Int("had_old"), 1);
  EXPECT_EQ(span.Int("noop_overwrite"), 1);
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(PutTest, OverwriteReclaimsTheOldObject) {
  ASSERT_TRUE(store().Put("k", "old value").ok());
  // Must be read before the second Put, because afterwards the key names the new object and the
  // old id can no longer be looked up through it.
  const std::string old_id = ObjectIdOf("k");
  ClearRecordings();

  ASSERT_TRUE(store().Put("k", "new").ok());

  EXPECT_NE(ObjectIdOf("k"), old_id);
  EXPECT_FALSE(RawGet(store(), Family::kObjectStore, old_id).has_value());
  EXPECT_FALSE(RawGet(store(), Family::kObjectMeta, old_id).has_value());
  EXPECT_FALSE(RawGet(store(), Family::kRefcount, old_id).has_value());
  EXPECT_FALSE(
      RawGet(store(), Family::kDedupIndex, Sha256("old value")).has_value());
  // The old object's LRU entry has no check of its own; a total of six shows that it went too,
  // since the new object and its key account for six by themselves.
  EXPECT_EQ(TotalEntries(), 6u);
  // The total goes from the 9 bytes of "old value" to the 3 bytes of "new".
  EXPECT_EQ(store().GetTotalStoreBytes(), 3u);
  EXPECT_EQ(sink_->CounterTotal("vellamor.gc.deleted_objects_total"), 1);
  // Five for the new object, the key, two counts and five for the reclaim.
  EXPECT_EQ(sink_->HistogramValues("vellamor.put.batch_writes"),
            std::vector<int64_t>{13});
  const RecordedSpan span = tracer_->last();
  EXPECT_EQ(span.events, std::vector<std::string>{"gc.delete_object"});
  EXPECT_EQ(span.Int("had_old"), 1);
  EXPECT_EQ(span.Int("noop_overwrite"), 0);
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(PutTest, OverwriteWithoutGcLeavesAnOrphan) {
  options_.enable_gc = false;
  // SetUp has already opened the store with collection on, so the changed option takes effect only
  // through a new opening.
  Reopen();
  ASSERT_TRUE(store().Put("k", "old").ok());
  const std::string old_id = ObjectIdOf("k");
  ASSERT_TRUE(store().Put("k", "new").ok());

  // With collection off the release stops at a count of zero: the count record stays, holding 0,
  // and so does the value.
  EXPECT_EQ(RawGet(store(), Family::kRefcount, old_id), EncodeUint64LE(0));
  EXPECT_EQ(RawGet(store(), Family::kObjectStore, old_id), "old");
  EXPECT_EQ(sink_->Count("vellamor.gc.deleted_objects_total"), 0u);
  // The checker reports an unreferenced object as an orphan and not as a violation, so the two are
  // checked separately here.
  const InvariantReport report = CheckInvariants(store());
  EXPECT_TRUE(report.violations.empty());
  EXPECT_EQ(report.orphans, 1u);
}

TEST_F(PutTest, OverwriteOfASharedObjectKeepsIt) {
  ASSERT_TRUE(store().Put("a", "shared").ok());
  ASSERT_TRUE(store().Put("b", "shared").ok());
  ASSERT_TRUE(store().Put("a", "other").ok());
  // The count goes 1, 2, then back to 1 as "a" moves away. It never reaches zero, so the object
  // must not be reclaimed while "b" names it.
  EXPECT_EQ(RawGet(store(), Family::kRefcount, ObjectIdOf("b")),
            EncodeUint64LE(1));
  EXPECT_EQ(sink_->Count("vellamor.gc.deleted_objects_total"), 0u);
  EXPECT_STORE_INVARIANTS(store());
}

// The option bounds the number of attempts, the first one included, so zero means that no
// transaction is tried and the Put ends as timed out.
TEST_F(PutTest, MaxRetriesZeroMakesNoAttempt) {
  options_.max_retries = 0;
  Reopen();
  ClearRecordings();
  const Status s = store().Put("k", "v");
  EXPECT_TRUE(s.IsTimedOut());
  EXPECT_EQ(s.ToString(), "Operation timed out: Put exceeded max_retries");
  EXPECT_EQ(sink_->HistogramValues("vellamor.put.attempts"),
            std::vector<int64_t>{0});
  EXPECT_EQ(sink_->CounterTotal("vellamor.put.timed_out_total"), 1);
  // The hash is still timed once, which shows that it is computed ahead of the attempts and not
  // inside them.
  EXPECT_EQ(sink_->Count("vellamor.put.sha256_us"), 1u);
  EXPECT_EQ(tracer_->last().String("status"), "timed_out");
  EXPECT_EQ(TotalEntries(), 0u);
}

// The closed check comes before any reporting: not even the call counter moves, and no span is
// started.
TEST_F(PutTest, ClosedStoreEmitsNothing) {
  store().Close();
  ClearRecordings();
  const Status s = store().Put("k", "v");
  EXPECT_TRUE(s.IsInvalidArgument());
  EXPECT_EQ(s.ToString(), "Invalid argument: db is closed");
  EXPECT_TRUE(sink_->calls().empty());
  EXPECT_EQ(tracer_->size(), 0u);
}

// Empty keys and values are ordinary data: the value gets an object, a hash entry and a size of 0,
// and Get finds it again.
TEST_F(PutTest, EmptyKeyAndEmptyValue) {
  ASSERT_TRUE(store().Put("", "").ok());
  const std::string id = ObjectIdOf("");
  EXPECT_EQ(RawGet(store(), Family::kObjectStore, id), "");
  EXPECT_EQ(RawGet(store(), Family::kDedupIndex, Sha256("")), id);
  ObjectMeta meta;
  ObjectMeta::Deserialize(*RawGet(store(), Family::kObjectMeta, id), &meta);
  EXPECT_EQ(meta.size_bytes, 0u);
  // Starts out non-empty, so a Get that reports success without touching the output fails the
  // check.
  std::string value = "x";
  ASSERT_TRUE(store().Get("", &value).ok());
  EXPECT_EQ(value, "");
  EXPECT_STORE_INVARIANTS(store());
}

// Which values share one object under each normalization setting.
struct NormalizationCase {
  // Also becomes the suffix of the test's name, so it must be unique within the list and use only
  // characters GoogleTest accepts there.
  const char* name;
  NormalizationMode mode;
  // Longest value in bytes that is still normalized before hashing; a longer one is hashed as it
  // is, and 0 means no limit.
  uint64_t max_bytes;
  std::string first;
  std::string second;
  bool shared;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to print the parameter;
// without it a failure would show the struct as raw bytes.
void PrintTo(const NormalizationCase& c, std::ostream* os) { *os << c.name; }

// Derives from StoreTest and not PutTest, whose SetUp would open the store before the case's
// options are known.
class PutNormalizationTest
    : public StoreTest,
      public ::testing::WithParamInterface<NormalizationCase> {};

TEST_P(PutNormalizationTest, SharesObjectsByCanonicalForm) {
  const NormalizationCase& c = GetParam();
  options_.normalization_mode = c.mode;
  options_.normalization_max_bytes = c.max_bytes;
  Open();
  ASSERT_TRUE(store().Put("first", c.first).ok());
  ASSERT_TRUE(store().Put("second", c.second).ok());

  // Two keys share an object exactly when they resolve to the same id, so this one comparison
  // covers both the cases that share and those that do not.
  EXPECT_EQ(ObjectIdOf("first") == ObjectIdOf("second"), c.shared);
  // The stored bytes are always those of the Put that created the object.
  std::string value;
  ASSERT_TRUE(store().Get("second", &value).ok());
  // For "two  words" followed by "two words", reading "second" gives the version with two spaces:
  // normalization affects the hash, never the stored bytes.
  EXPECT_EQ(value, c.shared ? c.first : c.second);
  EXPECT_STORE_INVARIANTS(store());
}

// The limit is inclusive. With a limit of 4, the five bytes of "HELLO" are hashed raw and stay
// apart from "hello", while the four bytes of "HELL" are folded and match "hell".
INSTANTIATE_TEST_SUITE_P(
    Modes, PutNormalizationTest,
    ::testing::Values(
        NormalizationCase{"NoneIsExact", NormalizationMode::NONE, 0, "a  b",
                          "a b", false},
        NormalizationCase{"WhitespaceCollapses", NormalizationMode::WHITESPACE,
                          1048576, "two  words", "two words", true},
        NormalizationCase{"WhitespaceKeepsCase", NormalizationMode::WHITESPACE,
                          1048576, "Word", "word", false},
        NormalizationCase{"AsciiFoldsCase", NormalizationMode::ASCII, 1048576,
                          "HELLO  World", "hello world", true},
        NormalizationCase{"LongerThanLimitHashedRaw", NormalizationMode::ASCII,
                          4, "HELLO", "hello", false},
        NormalizationCase{"AtLimitNormalized", NormalizationMode::ASCII, 4,
                          "HELL", "hell", true},
        NormalizationCase{"ZeroLimitMeansUnlimited", NormalizationMode::ASCII,
                          0, "HELLO", "hello", true},
        NormalizationCase{"UnicodeFolds", NormalizationMode::UNICODE, 1048576,
                          "\xEF\xBC\xA1 \xC2\xBD", "a 1/2", true}),
    [](const ::testing::TestParamInfo<NormalizationCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(PutTest, NormalizationIsReportedOnlyWhenItRuns) {
  options_.normalization_mode = NormalizationMode::WHITESPACE;
  options_.normalization_max_bytes = 8;
  Reopen();
  ClearRecordings();
  // Seven bytes, within the limit of 8. Trimming both ends and collapsing the inner run leaves "a
  // b", hence the 3 normalized bytes below.
  ASSERT_TRUE(store().Put("short", "  a  b ").ok());
  EXPECT_EQ(sink_->Count("vellamor.put.normalize_us"), 1u);
  EXPECT_EQ(tracer_->last().Int("normalized_bytes"), 3);

  ClearRecordings();
  // Eleven bytes, over the limit, so normalization is skipped. The attribute is then absent
  // altogether, not reported as 0.
  ASSERT_TRUE(store().Put("long", "  a  b  c  ").ok());
  EXPECT_EQ(sink_->Count("vellamor.put.normalize_us"), 0u);
  EXPECT_FALSE(tracer_->last().Int("normalized_bytes").has_value());
}

TEST_F(PutTest, OverwriteOfObjectWithoutCountIsCorruption) {
  ASSERT_TRUE(store().Put("k", "old").ok());
  const std::string old_id = ObjectIdOf("k");
  // Takes away the count that the next Put has to lower when it releases the old object.
  RawDelete(store(), Family::kRefcount, old_id);
  ClearRecordings();

  const Status s = store().Put("k", "new");
  EXPECT_TRUE(s.IsCorruption());
  EXPECT_EQ(s.ToString(), "Corruption: refcount underflow");
  // The failed Put leaves no trace: the key still names the old object, and the hash entry for
  // "new" was not kept.
  EXPECT_EQ(ObjectIdOf("k"), old_id);
  EXPECT_FALSE(RawGet(store(), Family::kDedupIndex, Sha256("new")));
  EXPECT_EQ(sink_->CounterTotal("vellamor.put.error_total"), 1);
  EXPECT_EQ(tracer_->last().String("status"), "corruption");
}

TEST_F(PutTest, OverwriteOfABadCountIsCorruption) {
  ASSERT_TRUE(store().Put("k", "old").ok());
  // Seven bytes, one short of an encoded uint64, so the count is present but cannot be decoded.
  // This gives a different message from a missing count.
  RawPut(store(), Family::kRefcount, ObjectIdOf("k"), "1234567");
  EXPECT_EQ(store().Put("k", "new").ToString(),
            "Corruption: refcount value is not uint64_le");
}

// Raising a missing count starts from zero and gives 1, whereas lowering a missing count, as in
// the overwrite tests, is refused.
TEST_F(PutTest, DedupHitRecreatesAMissingCount) {
  ASSERT_TRUE(store().Put("a", "v").ok());
  const std::string id = ObjectIdOf("a");
  RawDelete(store(), Family::kRefcount, id);
  // Removes the other reference as well. Otherwise two keys would name the object while the
  // recreated count says 1, and the invariant check would fail.
  RawDelete(store(), Family::kUserKv, "a");

  ASSERT_TRUE(store().Put("b", "v").ok());
  EXPECT_EQ(ObjectIdOf("b"), id);
  EXPECT_EQ(RawGet(store(), Family::kRefcount, id), EncodeUint64LE(1));
  EXPECT_STORE_INVARIANTS(store());
}

// A key whose object maintenance removed entirely keeps working.
TEST_F(PutTest, OverwriteOfAReclaimedObjectStoresTheNewValue) {
  ASSERT_TRUE(store().Put("k", "old").ok());
  // Leaves the key pointing at an id that has no records. The clock has not moved since the Put,
  // so now() is still the time under which the object's LRU entry was filed.
  RemoveObjectRecords(store(), ObjectIdOf("k"), Sha256("old"), clock_.now());

  ASSERT_TRUE(store().Put("k", "new").ok());
  std::string value;
  ASSERT_TRUE(store().Get("k", &value).ok());
  EXPECT_EQ(value, "new");
  EXPECT_STORE_INVARIANTS(store());
}

// The value or metadata of an object still being there means its missing
// count is real corruption, not a reclaimed object.
TEST_F(PutTest, MissingCountWithRemainsStaysCorruption) {
  // Each round leaves exactly one of the two records in place, so either one alone must be enough
  // to make the missing count an error.
  for (Family survivor : {Family::kObjectStore, Family::kObjectMeta}) {
    SCOPED_TRACE(static_cast<int>(survivor));
    // The family number makes the content differ per round. The hash entry is not deleted below,
    // so a repeated value would hit the first round's damaged object instead of creating a new
    // one.
    ASSERT_TRUE(
        store()
            .Put("k", "old" + std::to_string(static_cast<int>(survivor)))
            .ok());
    const std::string old_id = ObjectIdOf("k");
    for (Family family :
         {Family::kObjectStore, Family::kRefcount, Family::kObjectMeta}) {
      if (family != survivor) RawDelete(store(), family, old_id);
    }
    EXPECT_EQ(store().Put("k", "new").ToString(),
              "Corruption: refcount underflow");
    // Drops the key that still names the damaged object; otherwise the next round's first Put
    // would itself be an overwrite and be refused.
    RawDelete(store(), Family::kUserKv, "k");
  }
}

TEST_F(PutTest, CreatedTimeComesFromTheClock) {
  // All eight bytes of this time differ and none is zero, so losing part of the value on the way
  // into the metadata or the LRU key would show.
  clock_.SetMicros(0x0102030405060708ull);
  ASSERT_TRUE(store().Put("k", "v").ok());
  const std::string id = ObjectIdOf("k");
  ObjectMeta meta;
  ObjectMeta::Deserialize(*RawGet(store(), Family::kObjectMeta, id), &meta);
  EXPECT_EQ(meta.created_at_us, 0x0102030405060708ull);
  EXPECT_EQ(meta.last_access_us, 0x0102030405060708ull);
  EXPECT_TRUE(
      RawGet(store(), Family::kLruIndex, MakeLRUKey(0x0102030405060708ull, id))
          .has_value());
}

TEST_F(PutTest, ResultsDoNotDependOnSinkOrTracer) {
  Options bare;
  // Both stores run on the same clock; this one is opened with neither sink nor tracer set.
  bare.clock = &clock_;
  TempDir other_dir;
  std::unique_ptr<Store> bare_store;
  ASSERT_TRUE(Store::Open(other_dir.path(), &bare_store, bare).ok());
  // Covers new objects, dedup hits and overwrites. "1" is named by a and b, loses a to "2" and
  // loses b to "3", so its count runs 1, 2, 1, 0; "2" ends shared by a and c.
  const std::vector<std::pair<std::string, std::string>> puts = {
      {"a", "1"}, {"b", "1"}, {"a", "2"}, {"c", "2"}, {"b", "3"}};
  for (const auto& [key, value] : puts) {
    EXPECT_EQ(store().Put(key, value).ToString(),
              bare_store->Put(key, value).ToString());
  }
  for (Family family : {Family::kUserKv, Family::kRefcount}) {
    EXPECT_EQ(RawScan(store(), family).size(),
              RawScan(*bare_store, family).size());
  }
  EXPECT_EQ(store().GetTotalStoreBytes(), bare_store->GetTotalStoreBytes());
  EXPECT_STORE_INVARIANTS(*bare_store);
}

// A tracer may decline a span by returning null. Put must then go on without one, and its metrics
// are still reported.
TEST_F(PutTest, UntracedWhenTheTracerReturnsNoSpan) {
  tracer_->ReturnNull();
  ASSERT_TRUE(store().Put("k", "v").ok());
  EXPECT_EQ(tracer_->size(), 0u);
  EXPECT_EQ(sink_->CounterTotal("vellamor.put.ok_total"), 1);
}

// A put whose content names an expired object renews that object, so that
// what was just written can be read back.
class PutRenewalTest : public PutTest {
 protected:
  static constexpr uint64_t kSecond = FakeClock::kMicrosPerSecond;

  // Replaces the parent's SetUp, so the store is opened once, with the time to live already in
  // place.
  void SetUp() override {
    options_.default_ttl_seconds = 10;
    Open();
  }

  // Reads an object's metadata straight from its record. EXPECT is used because ASSERT cannot
  // appear in a function that returns a value; after a failure the caller still gets an ObjectMeta
  // back.
  ObjectMeta Meta(const std::string& id) {
    ObjectMeta meta;
    EXPECT_TRUE(ObjectMeta::Deserialize(
        RawGet(store(), Family::kObjectMeta, id).value_or(""), &meta));
    return meta;
  }

  // Returns the value or else the status text, so one string comparison tells apart a hit, an
  // expired object and any other failure.
  std::string Read(std::string_view key) {
    std::string value;
    const Status s = store().Get(key, &value);
    return s.ok() ? value : s.ToString();
  }
};

TEST_F(PutRenewalTest, DedupHitOnAnExpiredObjectRenewsIt) {
  ASSERT_TRUE(store().Put("a", "v").ok());
  const std::string id = ObjectIdOf("a");
  // Kept for comparison: renewal may change only the two times, not the size or the hash.
  const ObjectMeta created = Meta(id);
  // One microsecond past ten seconds. An object at exactly its time to live has not expired, so
  // the extra microsecond matters.
  clock_.AdvanceMicros(10 * kSecond + 1);
  // Confirms that the object really is expired before the Put. The failed read removes nothing, so
  // the hash still leads to the object.
  ASSERT_EQ(Read("a"), "NotFound: Object expired");
  ClearRecordings();

  ASSERT_TRUE(store().Put("b", "v").ok());

  // One object, now created and accessed at the time of the put, with its
  // one LRU entry there; every key naming it reads again.
  EXPECT_EQ(ObjectIdOf("b"), id);
  EXPECT_EQ(RawScan(store(), Family::kObjectStore).size(), 1u);
  // The expired object kept the reference held by "a", so "b" raises the count from 1 to 2.
  EXPECT_EQ(RawGet(store(), Family::kRefcount, id), EncodeUint64LE(2));
  const ObjectMeta renewed = Meta(id);
  EXPECT_EQ(renewed.created_at_us, clock_.now());
  EXPECT_EQ(renewed.last_access_us, clock_.now());
  EXPECT_EQ(renewed.size_bytes, created.size_bytes);
  EXPECT_EQ(renewed.content_hash, created.content_hash);
  // Comparing the whole family, not just the new key, shows that the entry under the old access
  // time was removed and not left beside the new one.
  EXPECT_EQ(RawScan(store(), Family::kLruIndex),
            (std::vector<std::pair<std::string, std::string>>{
                {MakeLRUKey(clock_.now(), id), ""}}));
  EXPECT_EQ(store().GetTotalStoreBytes(), 1u);
  EXPECT_EQ(sink_->CounterTotal("vellamor.put.dedup_hit_total"), 1);
  EXPECT_EQ(sink_->CounterTotal("vellamor.put.object_renewed_total"), 1);
  // The key, its count and the three renewal writes.
  EXPECT_EQ(sink_->HistogramValues("vellamor.put.batch_writes"),
            std::vector<int64_t>{5});
  EXPECT_EQ(tracer_->last().events,
            std::vector<std::string>{"ttl.renew_object"});
  EXPECT_EQ(Read("a"), "v");
  EXPECT_EQ(Read("b"), "v");
  EXPECT_STORE_INVARIANTS(store());

  // Renewed, not immortal: the time to live runs again from the put.
  uint64_t swept = 99;
  // The output starts at 99, so the zero below must come from Sweep, which finds nothing expired
  // right after the renewal.
  ASSERT_TRUE(store().Sweep(&swept).ok());
  EXPECT_EQ(swept, 0u);
  clock_.AdvanceMicros(10 * kSecond + 1);
  EXPECT_EQ(Read("b"), "NotFound: Object expired");
  EXPECT_STORE_INVARIANTS(store());
}

// The key already names this content, so neither the mapping nor the count is written and the
// batch holds just the three renewal writes. The call still counts as a no-op overwrite, though
// unlike a plain one it commits.
TEST_F(PutRenewalTest, SameKeyAndContentOnAnExpiredObjectRenewsIt) {
  ASSERT_TRUE(store().Put("k", "v").ok());
  const std::string id = ObjectIdOf("k");
  clock_.AdvanceSeconds(3600);
  ClearRecordings();

  ASSERT_TRUE(store().Put("k", "v").ok());

  EXPECT_EQ(Meta(id).created_at_us, clock_.now());
  EXPECT_EQ(RawGet(store(), Family::kRefcount, id), EncodeUint64LE(1));
  EXPECT_EQ(sink_->CounterTotal("vellamor.put.noop_overwrite_total"), 1);
  EXPECT_EQ(sink_->CounterTotal("vellamor.put.object_renewed_total"), 1);
  EXPECT_EQ(sink_->Count("vellamor.put.commit_us"), 1u) << "it commits";
  EXPECT_EQ(sink_->HistogramValues("vellamor.put.batch_writes"),
            std::vector<int64_t>{3});
  const RecordedSpan span = tracer_->last();
  EXPECT_EQ(span.Int("noop_overwrite"), 1);
  EXPECT_EQ(span.events, std::vector<std::string>{"ttl.renew_object"});
  EXPECT_EQ(Read("k"), "v");
  EXPECT_STORE_INVARIANTS(store());
}

// Objects that have not expired, or cannot expire, keep their records byte
// for byte, and a no-op overwrite of them still writes nothing.
TEST_F(PutRenewalTest, ObjectsThatHaveNotExpiredAreUntouched) {
  const struct {
    // Serves both as the trace label and as the stored value, which gives each case content of its
    // own.
    const char* what;
    uint64_t ttl_seconds;
    uint64_t age_us;
    // Replaces the metadata after the Put. The case's age of 3600 seconds is far beyond its limit
    // of 10, so only the unusable metadata keeps the object from being renewed.
    bool unset_meta;
  } cases[] = {
      {"at exactly the time to live", 10, 10 * kSecond, false},
      {"without a time to live", 0, 3650 * 24 * 3600 * kSecond, false},
      {"with metadata that is not set", 10, 3600 * kSecond, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    options_.default_ttl_seconds = c.ttl_seconds;
    // Each case has its own time to live, which the store picks up only when it is opened.
    Reopen();
    ASSERT_TRUE(store().Put("a", c.what).ok());
    const std::string id = ObjectIdOf("a");
    if (c.unset_meta) {
      RawPut(store(), Family::kObjectMeta, id, std::string(10, 'x'));
    }
    // Taken after the metadata may have been replaced, so the comparison below also proves that a
    // put does not repair such a record.
    const auto meta = RawScan(store(), Family::kObjectMeta);
    const auto lru = RawScan(store(), Family::kLruIndex);
    clock_.AdvanceMicros(c.age_us);
    ClearRecordings();

    // Two paths reach the same object: first the unchanged key, then a second key that hits the
    // hash entry. Neither may renew it.
    ASSERT_TRUE(store().Put("a", c.what).ok());
    ASSERT_TRUE(store().Put("b", c.what).ok());

    EXPECT_EQ(RawScan(store(), Family::kObjectMeta), meta);
    EXPECT_EQ(RawScan(store(), Family::kLruIndex), lru);
    EXPECT_EQ(sink_->Count("vellamor.put.object_renewed_total"), 0u);
    EXPECT_EQ(sink_->HistogramValues("vellamor.put.batch_writes"),
              std::vector<int64_t>{2})
        << "the no-op writes nothing, the second key its mapping and count";
    if (!c.unset_meta) EXPECT_STORE_INVARIANTS(store());
    // Clears both keys so that the next case's first Put creates its mapping afresh instead of
    // overwriting this one.
    ASSERT_TRUE(store().Delete("a").ok());
    ASSERT_TRUE(store().Delete("b").ok());
  }
}

// A put of content whose object has not expired reads the metadata without
// locking it, so a writer holding that lock does not hold the put up.
TEST_F(PutRenewalTest, UnexpiredObjectIsNotLocked) {
  // A short time-out makes a Put that did ask for the metadata lock fail quickly instead of
  // stalling the test.
  options_.lock_timeout_ms = 5;
  Reopen();
  ASSERT_TRUE(store().Put("a", "v").ok());
  // Held to the end of the test, so it covers both the dedup hit under "b" and the no-op overwrite
  // of "a".
  RowLock lock(store(), Family::kObjectMeta, ObjectIdOf("a"));
  EXPECT_TRUE(store().Put("b", "v").ok());
  EXPECT_TRUE(store().Put("a", "v").ok());
}

// Retries against a writer that holds a lock the Put needs.
class PutRetryTest : public StoreTest {
 protected:
  // Short time-outs and sleeps keep the contention tests fast, and three attempts are few enough
  // to check one by one.
  void SetUp() override {
    options_.lock_timeout_ms = 5;
    options_.retry_base_delay_us = 50;
    options_.retry_max_delay_us = 200;
    options_.max_retries = 3;
    Open();
  }
};

TEST_F(PutRetryTest, HeldUserKeyExhaustsTheRetries) {
  ASSERT_TRUE(store().Put("k", "old").ok());
  ClearRecordings();
  {
    // Scoped, so the lock is gone before the Get and the invariant check that follow the block.
    RowLock lock(store(), Family::kUserKv, "k");
    const Status s = store().Put("k", "new");
    EXPECT_TRUE(s.IsTimedOut());
    EXPECT_EQ(s.ToString(), "Operation timed out: Put exceeded max_retries");
  }
  EXPECT_EQ(sink_->HistogramValues("vellamor.put.attempts"),
            std::vector<int64_t>{3});
  // Equal to the attempts: the last failed attempt also counts as a retry and records a backoff,
  // while the total wait is reported once per Put.
  EXPECT_EQ(sink_->CounterTotal("vellamor.put.retry_total"), 3);
  EXPECT_EQ(sink_->Count("vellamor.txn.backoff_us"), 3u);
  EXPECT_EQ(sink_->Count("vellamor.txn.wait_us"), 1u);
  EXPECT_EQ(sink_->CounterTotal("vellamor.put.timed_out_total"), 1);
  const RecordedSpan span = tracer_->last();
  EXPECT_EQ(span.events, std::vector<std::string>(3, "retry.user_key_lock"));
  EXPECT_EQ(span.IntValues("backoff_us").size(), 3u);
  EXPECT_EQ(span.Int("attempts"), 3);
  EXPECT_EQ(span.String("status"), "timed_out");

  std::string value;
  ASSERT_TRUE(store().Get("k", &value).ok());
  EXPECT_EQ(value, "old");
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(PutRetryTest, HeldContentHashRetriesAsDedupLock) {
  {
    // The lock is on a hash that has no entry yet, so a Put of new content must lock the hash even
    // when there is nothing to find.
    RowLock lock(store(), Family::kDedupIndex, Sha256("v"));
    EXPECT_TRUE(store().Put("k", "v").IsTimedOut());
  }
  EXPECT_EQ(tracer_->last().events,
            std::vector<std::string>(3, "retry.dedup_lock"));
  // Whether the content exists is not known until the hash is locked, so none of the attempts
  // reports a miss.
  EXPECT_EQ(sink_->Count("vellamor.put.dedup_miss_total"), 0u);
  EXPECT_TRUE(store().Put("k", "v").ok());
  EXPECT_STORE_INVARIANTS(store());
}

// A lock time-out outside the two locking reads and the commit is final.
TEST_F(PutRetryTest, CountLockTimeOutIsNotRetried) {
  ASSERT_TRUE(store().Put("a", "v").ok());
  ClearRecordings();
  Status s;
  {
    RowLock lock(store(), Family::kRefcount, ObjectIdOf("a"));
    s = store().Put("b", "v");
  }
  EXPECT_TRUE(s.IsTimedOut());
  // The text is the lock's own time-out and not "Put exceeded max_retries", which tells this
  // failure from exhausted retries.
  EXPECT_NE(s.ToString().find("Timeout"), std::string::npos) << s.ToString();
  EXPECT_EQ(sink_->HistogramValues("vellamor.put.attempts"),
            std::vector<int64_t>{1});
  EXPECT_EQ(sink_->Count("vellamor.put.retry_total"), 0u);
  // The mapping for "b" did not survive the failed attempt, so the object's count of 1 is still
  // right.
  EXPECT_FALSE(RawGet(store(), Family::kUserKv, "b").has_value());
  EXPECT_STORE_INVARIANTS(store());
}

// A failed Put created nothing, so the running total does not count it.
TEST_F(PutRetryTest, FailedPutLeavesTheRunningTotal) {
  ASSERT_TRUE(store().Put("k", "old").ok());
  const uint64_t before = store().GetTotalStoreBytes();
  ClearRecordings();
  Status s;
  {
    // The new object is staged before the old object's count is reached.
    RowLock lock(store(), Family::kRefcount, ObjectIdOf("k"));
    s = store().Put("k", "a much longer new value");
  }
  EXPECT_TRUE(s.IsTimedOut()) << s.ToString();
  // This counter moves when the object is staged, even though the attempt then fails. It proves
  // that the Put got that far, which gives the byte total checked next its meaning.
  EXPECT_EQ(sink_->Count("vellamor.put.object_created_total"), 1u);
  EXPECT_EQ(store().GetTotalStoreBytes(), before);
  EXPECT_STORE_INVARIANTS(store());
}

// The sleeps between attempts follow the options the store was opened with;
// later changes to the caller's options do not reach it.
TEST_F(PutRetryTest, BackoffUsesTheStoresOwnOptions) {
  // The delay doubles from 7 to 14 and would then be 28, which the maximum cuts to 20. A jitter of
  // zero makes the three values exact.
  options_.retry_base_delay_us = 7;
  options_.retry_max_delay_us = 20;
  options_.retry_jitter_factor = 0.0;
  Reopen();
  options_.retry_base_delay_us = 1;  // the store keeps its own copy
  ClearRecordings();
  {
    RowLock lock(store(), Family::kUserKv, "k");
    EXPECT_TRUE(store().Put("k", "v").IsTimedOut());
  }
  EXPECT_EQ(sink_->HistogramValues("vellamor.txn.backoff_us"),
            (std::vector<int64_t>{7, 14, 20}));
  EXPECT_EQ(tracer_->last().IntValues("backoff_us"),
            (std::vector<int64_t>{7, 14, 20}));
  EXPECT_STORE_INVARIANTS(store());
}

// Waits, polling, until `done()` holds; fails the test after ten seconds.
template <typename Done>
void WaitUntil(Done done) {
  // A steady clock is not affected by changes to the system time, which could otherwise shorten or
  // stretch the limit.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    // ASSERT returns from this function only. The caller carries on after a time-out, so a
    // releasing thread still frees its lock and the test can finish.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "gave up waiting";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST_F(PutRetryTest, ReleasedLockLetsALaterAttemptSucceed) {
  options_.lock_timeout_ms = 50;
  // Generous on purpose: the release depends on another thread being scheduled, and the Put must
  // not run out of attempts before that.
  options_.max_retries = 100;
  Reopen();
  ClearRecordings();
  // On the heap so that the releasing thread can end the lock's life with reset() while this
  // thread is inside Put.
  auto lock = std::make_unique<RowLock>(store(), Family::kUserKv, "k");
  // Released once the Put's first attempt has failed on it, however long
  // that takes on this machine.
  std::thread releaser([&] {
    WaitUntil(
        [&] { return sink_->CounterTotal("vellamor.put.retry_total") >= 1; });
    lock.reset();
  });
  const Status s = store().Put("k", "v");
  // Joined before the first ASSERT, because returning with a joinable std::thread would terminate
  // the whole program.
  releaser.join();
  ASSERT_TRUE(s.ok()) << s.ToString();
  const int64_t attempts = sink_->HistogramValues("vellamor.put.attempts")[0];
  EXPECT_GT(attempts, 1);
  // The successful attempt is not a retry, so the total is one less than the attempts, unlike a
  // Put that fails on every attempt.
  EXPECT_EQ(sink_->CounterTotal("vellamor.put.retry_total"), attempts - 1);
  EXPECT_EQ(sink_->Count("vellamor.txn.wait_us"), 1u);
  EXPECT_STORE_INVARIANTS(store());
}

// A writer that takes a shared object's locks against the store's order
// (only a foreign transaction can) and a Put: the Put that closes the cycle
// is refused at once and tries again, instead of waiting out the lock
// time-out and failing.
TEST_F(PutTest, DeadlockWithAnotherWriterIsRetried) {
  // Longer than WaitUntil's ten seconds and far longer than the backoff, so the cycle has to be
  // broken by deadlock detection and not by a lock running out.
  options_.lock_timeout_ms = 20000;
  options_.retry_base_delay_us = 100;
  Reopen();
  ASSERT_TRUE(store().Put("source", "X").ok());
  ASSERT_TRUE(store().Put("k", "Y").ok());
  const std::string x = ObjectIdOf("source");
  const std::string y = ObjectIdOf("k");
  // The Put raises X's count and releases Y's, taking the two in id order.
  const std::string& first_count = std::min(x, y);
  // Ids are not known in advance, so the roles are assigned by comparing them; the cycle works
  // whichever object sorts first.
  const std::string& second_count = std::max(x, y);
  ClearRecordings();

  rocksdb::TransactionDB* db = internal::RocksDbAccess::db(store());
  rocksdb::TransactionOptions txn_options;
  txn_options.lock_timeout = 20000;
  // RocksDB follows a waiting transaction in its search for cycles only if that transaction has
  // detection on, so the foreign writer needs it too for the Put to be refused.
  txn_options.deadlock_detect = true;
  auto begin = [&] {
    return std::unique_ptr<rocksdb::Transaction>(
        db->BeginTransaction(rocksdb::WriteOptions(), txn_options));
  };
  std::string ignored;
  // `pause` holds the first count so that the Put stops after locking both
  // hash entries; `other` holds the second count and then asks for X's hash
  // entry, which the Put holds.
  auto pause = begin();
  ASSERT_TRUE(pause
                  ->GetForUpdate(rocksdb::ReadOptions(),
                                 Handle(store(), Family::kRefcount),
                                 first_count, &ignored)
                  .ok());
  auto other = begin();
  ASSERT_TRUE(other
                  ->GetForUpdate(rocksdb::ReadOptions(),
                                 Handle(store(), Family::kRefcount),
                                 second_count, &ignored)
                  .ok());

  Status put_status;
  // Runs on its own thread because it blocks on the first count until that is released below.
  std::thread put([&] { put_status = store().Put("k", "X"); });
  // Once X's hash can no longer be locked, the Put holds it, so the other writer's request is
  // certain to wait.
  WaitUntil(
      [&] { return !CanLock(store(), Family::kDedupIndex, Sha256("X")); });

  Status other_status;
  std::thread waiter([&] {
    std::string value;
    other_status = other->GetForUpdate(rocksdb::ReadOptions(),
                                       Handle(store(), Family::kDedupIndex),
                                       Sha256("X"), &value);
  });
  // Waits until the other writer is really blocked. Its wait must be in place before the first
  // count is freed, so that the Put, and not this writer, closes the cycle.
  WaitUntil([&] {
    uint32_t family = 0;
    std::string key;
    return !other->GetWaitingTxns(&family, &key).empty();
  });
  // The Put now takes the first count and asks for the second, closing the
  // cycle.
  pause->Rollback().PermitUncheckedError();
  // The request has to finish before `other` is rolled back, since a transaction must not be used
  // from two threads at once.
  waiter.join();
  // The other writer gets the hash once the Put's refused attempt is gone,
  // or is refused itself when the Put's next attempt takes the hash first.
  EXPECT_TRUE(other_status.ok() || other_status.IsNotFound() ||
              internal::IsDeadlock(other_status))
      << other_status.ToString();
  // Frees the second count, and the hash if it was obtained. The Put needs both, so this must come
  // before joining its thread.
  other->Rollback().PermitUncheckedError();
  put.join();

  // Read only after the join, which makes the write from the other thread visible here.
  ASSERT_TRUE(put_status.ok()) << put_status.ToString();
  const RecordedSpan span = tracer_->last();
  // Released first (when its id sorts first), Y's reclamation is an event of
  // the refused attempt too.
  EXPECT_NE(std::find(span.events.begin(), span.events.end(), "retry.deadlock"),
            span.events.end());
  EXPECT_GE(sink_->CounterTotal("vellamor.put.retry_total"), 1);
  // The retried Put did complete the overwrite: "k" now names the object that "source" created.
  EXPECT_EQ(ObjectIdOf("k"), x);
  EXPECT_STORE_INVARIANTS(store());
}

}  // namespace
}  // namespace testing
}  // namespace vellamor
