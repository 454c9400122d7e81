// Copyright 2026 The Vellamor Authors.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/lru_key.h"
#include "internal/object_meta.h"
#include "testing/invariant_checker.h"
#include "testing/test_store.h"

namespace vellamor {
namespace testing {
namespace {

using internal::MakeLRUKey;
using internal::ObjectMeta;

// Runs single-key reads against a store whose clock moves just when a test moves it, and checks
// four things: the value or status, the metrics in order, the span, and the raw records left
// behind. SetUp() has already opened the store with default options, so a test that changes
// options_ must call Reopen() before its first Put. ClearRecordings() separates the metrics of the
// setup from those of the read under test. A read may also write, since it can move the object's
// access time and its index entry.
constexpr uint64_t kSecond = FakeClock::kMicrosPerSecond;

class GetTest : public StoreTest {
 protected:
  void SetUp() override { Open(); }

  // Bypasses Get(), so looking at the metadata moves no access time and adds no metrics. A missing
  // record reaches Deserialize as an empty string and its result is not checked, so call this for
  // keys that were stored.
  ObjectMeta MetaOf(std::string_view key) {
    ObjectMeta meta;
    const auto bytes =
        RawGet(store(), Family::kObjectMeta, ObjectIdOf(key)).value_or("");
    ObjectMeta::Deserialize(bytes, &meta);
    return meta;
  }

  // Folds value and status into one string, so a single comparison covers both. Stored test values
  // must therefore not look like a status text.
  std::string Read(std::string_view key) {
    std::string value;
    const Status s = store().Get(key, &value);
    return s.ok() ? value : s.ToString();
  }
};

TEST_F(GetTest, ReturnsTheStoredBytes) {
  // The explicit length keeps the leading zero byte; built from the literal alone, the string
  // would end there and be empty.
  const std::string binary("\x00\xff\x01", 3);
  ASSERT_TRUE(store().Put("k", binary).ok());
  ClearRecordings();

  EXPECT_EQ(Read("k"), binary);
  // Order matters in this comparison. The skip entry is there because the object was stored at
  // this same clock time, well inside the update interval, so its access time is left alone.
  const std::vector<std::string> expected = {"vellamor.get.calls",
                                             "vellamor.get.user_lookup_us",
                                             "vellamor.get.object_lookup_us",
                                             "vellamor.get.value_bytes",
                                             "vellamor.lru.skip_total",
                                             "vellamor.get.latency_us",
                                             "vellamor.get.ok_total"};
  EXPECT_EQ(sink_->names(), expected);
  EXPECT_EQ(sink_->HistogramValues("vellamor.get.value_bytes"),
            std::vector<int64_t>{3});
  const RecordedSpan span = tracer_->last();
  EXPECT_EQ(span.name, "vellamor.Get");
  EXPECT_EQ(span.AttributeKeys(),
            (std::vector<std::string>{"key_bytes", "latency_us", "status"}));
  EXPECT_EQ(span.Int("key_bytes"), 1);
  EXPECT_EQ(span.String("status"), "ok");
}

TEST_F(GetTest, MissingKeyIsNotFound) {
  std::string value;
  const Status s = store().Get("missing", &value);
  EXPECT_TRUE(s.IsNotFound());
  // The list ends the lookups at the user key: without an object id there is no object lookup to
  // time.
  EXPECT_EQ(sink_->names(),
            (std::vector<std::string>{
                "vellamor.get.calls", "vellamor.get.user_lookup_us",
                "vellamor.get.latency_us", "vellamor.get.not_found_total"}));
  EXPECT_EQ(tracer_->last().String("status"), "not_found");
}

TEST_F(GetTest, KeyWhoseObjectIsGoneIsNotFound) {
  ASSERT_TRUE(store().Put("k", "v").ok());
  // Removes the object but leaves the key naming it, so the first lookup succeeds and the second
  // one misses.
  RawDelete(store(), Family::kObjectStore, ObjectIdOf("k"));
  ClearRecordings();
  std::string value;
  EXPECT_TRUE(store().Get("k", &value).IsNotFound());
  EXPECT_EQ(sink_->Count("vellamor.get.object_lookup_us"), 1u);
  EXPECT_EQ(sink_->CounterTotal("vellamor.get.not_found_total"), 1);
}

TEST_F(GetTest, RefusedCallsEmitNothing) {
  EXPECT_EQ(store().Get("k", nullptr).ToString(),
            "Invalid argument: value_bytes_out is null");
  store().Close();
  std::string value;
  EXPECT_EQ(store().Get("k", &value).ToString(),
            "Invalid argument: db is closed");
  // These four entries come from Close() itself. An exact match shows that neither refused Get
  // counted even as a call.
  EXPECT_TRUE(sink_->names() ==
              (std::vector<std::string>{
                  "vellamor.flush.calls", "vellamor.flush.latency_us",
                  "vellamor.flush.ok_total", "vellamor.close.ok_total"}));
  EXPECT_EQ(tracer_->size(), 0u);
}

TEST_F(GetTest, ExpiresOneMicrosecondAfterTheTimeToLive) {
  options_.default_ttl_seconds = 10;
  Reopen();
  ASSERT_TRUE(store().Put("a", "v").ok());
  // Both keys hold the same bytes and so share one object, which is what lets the expiry of "a"
  // show through "b".
  ASSERT_TRUE(store().Put("b", "v").ok());

  // An age equal to the time to live is still valid: 10,000,000 us passes, and 10,000,001 us after
  // the next advance is expired.
  clock_.AdvanceMicros(10 * kSecond);
  EXPECT_EQ(Read("a"), "v");
  clock_.AdvanceMicros(1);
  ClearRecordings();
  EXPECT_EQ(Read("a"), "NotFound: Object expired");
  // No object lookup or value size appears, because expiry is decided before the object's bytes
  // are read.
  EXPECT_EQ(sink_->names(),
            (std::vector<std::string>{
                "vellamor.get.calls", "vellamor.get.user_lookup_us",
                "vellamor.get.expired_total", "vellamor.get.latency_us",
                "vellamor.get.not_found_total"}));
  EXPECT_EQ(tracer_->last().String("status"), "not_found");
  // Expiry belongs to the object: every key naming it is refused, again and
  // again, and nothing is deleted.
  EXPECT_EQ(Read("b"), "NotFound: Object expired");
  EXPECT_EQ(Read("a"), "NotFound: Object expired");
  EXPECT_TRUE(RawGet(store(), Family::kObjectStore, ObjectIdOf("a")));
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(GetTest, WithoutTimeToLiveNothingExpires) {
  ASSERT_TRUE(store().Put("k", "v").ok());
  // The ull suffix keeps the product in 64 bits; 3,153,600,000 seconds would overflow a 32-bit
  // int.
  clock_.AdvanceSeconds(100ull * 365 * 24 * 3600);
  EXPECT_EQ(Read("k"), "v");
  EXPECT_EQ(sink_->Count("vellamor.get.expired_total"), 0u);
}

TEST_F(GetTest, HugeTimeToLiveDoesNotWrap) {
  // In microseconds this wraps to 2^64 - 1,000,000, and adding that to the creation time wraps
  // again, to one second before creation. A deadline computed that way would expire the object at
  // once.
  options_.default_ttl_seconds = UINT64_MAX / 2;
  Reopen();
  ASSERT_TRUE(store().Put("k", "v").ok());
  clock_.AdvanceSeconds(1000);
  EXPECT_EQ(Read("k"), "v");
}

// A stored time later than now (the clock was set back) has age 0.
TEST_F(GetTest, FutureCreationTimeIsNotExpired) {
  options_.default_ttl_seconds = 10;
  Reopen();
  ASSERT_TRUE(store().Put("k", "v").ok());
  const ObjectMeta before = MetaOf("k");
  // Creation now lies an hour ahead. An unsigned now - created would wrap to a huge age, far over
  // the 10 seconds allowed.
  clock_.SetMicros(clock_.now() - 3600 * kSecond);
  ClearRecordings();
  EXPECT_EQ(Read("k"), "v");
  EXPECT_EQ(sink_->CounterTotal("vellamor.lru.skip_total"), 1);
  // Age 0 also falls inside the update interval, so the stored access time is not moved backwards.
  EXPECT_EQ(MetaOf("k").last_access_us, before.last_access_us);
}

TEST_F(GetTest, UnsetMetadataIsNeitherExpiredNorTouched) {
  options_.default_ttl_seconds = 1;
  // With these two settings, readable times would make the object expire after 100 seconds, or
  // make the read record an access. Neither happening shows that unset times skip both decisions.
  options_.lru_update_interval_seconds = 0;
  Reopen();
  ASSERT_TRUE(store().Put("k", "v").ok());
  const std::string unframed(10, 'x');
  RawPut(store(), Family::kObjectMeta, ObjectIdOf("k"), unframed);
  clock_.AdvanceSeconds(100);
  ClearRecordings();
  EXPECT_EQ(Read("k"), "v");
  EXPECT_EQ(RawGet(store(), Family::kObjectMeta, ObjectIdOf("k")), unframed);
  for (const char* name :
       {"vellamor.get.expired_total", "vellamor.lru.skip_total",
        "vellamor.lru.update_total"}) {
    EXPECT_EQ(sink_->Count(name), 0u) << name;
  }
}

TEST_F(GetTest, AccessIsRecordedOncePerInterval) {
  ASSERT_TRUE(store().Put("k", "v").ok());
  const std::string id = ObjectIdOf("k");
  // The clock stands still between calls, so this equals the creation time stored by Put.
  const uint64_t created = clock_.now();

  EXPECT_EQ(Read("k"), "v");
  EXPECT_EQ(sink_->CounterTotal("vellamor.lru.skip_total"), 1);

  // One microsecond short of the default interval of an hour. The counters are not cleared in this
  // test, so the skip total grows from 1 to 2.
  clock_.AdvanceMicros(3600 * kSecond - 1);
  EXPECT_EQ(Read("k"), "v");
  EXPECT_EQ(sink_->CounterTotal("vellamor.lru.skip_total"), 2);
  EXPECT_EQ(MetaOf("k").last_access_us, created);

  // An age equal to the interval is enough for an update, unlike expiry, which needs one
  // microsecond more. The skipped reads did not restart the interval.
  clock_.AdvanceMicros(1);
  const uint64_t accessed = clock_.now();
  EXPECT_EQ(Read("k"), "v");
  EXPECT_EQ(sink_->CounterTotal("vellamor.lru.update_total"), 1);
  const ObjectMeta meta = MetaOf("k");
  EXPECT_EQ(meta.last_access_us, accessed);
  EXPECT_EQ(meta.created_at_us, created);
  // The access time is part of the index key, so an update has to remove the old entry as well as
  // add the new one.
  EXPECT_FALSE(RawGet(store(), Family::kLruIndex, MakeLRUKey(created, id)));
  EXPECT_TRUE(RawGet(store(), Family::kLruIndex, MakeLRUKey(accessed, id)));

  EXPECT_EQ(Read("k"), "v");
  EXPECT_EQ(sink_->CounterTotal("vellamor.lru.update_total"), 1);
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(GetTest, ZeroIntervalRecordsEveryRead) {
  options_.lru_update_interval_seconds = 0;
  Reopen();
  ASSERT_TRUE(store().Put("k", "v").ok());
  for (int i = 0; i < 3; ++i) {
    // Moving the clock gives each read its own time, so the comparison below fails if a read
    // leaves the old one in place.
    clock_.AdvanceMicros(1);
    EXPECT_EQ(Read("k"), "v");
    EXPECT_EQ(MetaOf("k").last_access_us, clock_.now());
  }
  EXPECT_EQ(sink_->CounterTotal("vellamor.lru.update_total"), 3);
  EXPECT_EQ(RawScan(store(), Family::kLruIndex).size(), 1u);
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(GetTest, WithoutAccessTrackingReadsNeverWrite) {
  options_.track_access_time = false;
  // An interval of 0 would record each read if tracking were on, so the unchanged records are due
  // to track_access_time alone.
  options_.lru_update_interval_seconds = 0;
  Reopen();
  ASSERT_TRUE(store().Put("k", "v").ok());
  const auto meta_before = RawScan(store(), Family::kObjectMeta);
  const auto lru_before = RawScan(store(), Family::kLruIndex);
  clock_.AdvanceSeconds(7200);
  EXPECT_EQ(Read("k"), "v");
  EXPECT_EQ(RawScan(store(), Family::kObjectMeta), meta_before);
  EXPECT_EQ(RawScan(store(), Family::kLruIndex), lru_before);
  // Not even a skip is counted, so with tracking off the interval is not consulted at all.
  EXPECT_EQ(sink_->Count("vellamor.lru.skip_total"), 0u);
  EXPECT_EQ(sink_->Count("vellamor.lru.update_total"), 0u);
}

}  // namespace
}  // namespace testing
}  // namespace vellamor
