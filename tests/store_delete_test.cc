// Copyright 2026 The Vellamor Authors.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/coding.h"
#include "internal/lru_key.h"
#include "testing/invariant_checker.h"
#include "testing/test_store.h"

namespace vellamor {
namespace testing {
namespace {

using internal::EncodeUint64LE;

// Pins down what Delete does to the stored records and what it reports through metrics and trace
// spans. Tests put keys, clear the recordings so that only the call under test is counted, then
// compare the raw column families, metric values and last span with exact expectations. Options
// are read when the store opens, so a test that changes them in an open store has to call Reopen
// before they count. Damage cases alter one record by hand, and retry cases hold a row lock while
// the call runs.
class DeleteTest : public StoreTest {
 protected:
  void SetUp() override { Open(); }
};

TEST_F(DeleteTest, LastKeyReclaimsTheObject) {
  ASSERT_TRUE(store().Put("k", "value").ok());
  const std::string id = ObjectIdOf("k");
  // Drops what Open and Put recorded, so the exact metric list below describes Delete alone.
  ClearRecordings();

  ASSERT_TRUE(store().Delete("k").ok());

  for (Family family :
       {Family::kUserKv, Family::kObjectStore, Family::kDedupIndex,
        Family::kRefcount, Family::kObjectMeta, Family::kLruIndex}) {
    EXPECT_TRUE(RawScan(store(), family).empty());
  }
  EXPECT_EQ(store().GetTotalStoreBytes(), 0u);
  const std::vector<std::string> expected = {
      "vellamor.delete.calls",     "vellamor.gc.deleted_objects_total",
      "vellamor.delete.commit_us", "vellamor.delete.latency_us",
      "vellamor.delete.attempts",  "vellamor.delete.batch_writes",
      "vellamor.delete.ok_total"};
  // Vector equality makes this strict: an extra, missing or reordered metric fails the test.
  EXPECT_EQ(sink_->names(), expected);
  EXPECT_EQ(sink_->HistogramValues("vellamor.delete.batch_writes"),
            std::vector<int64_t>{7});
  const RecordedSpan span = tracer_->last();
  EXPECT_EQ(span.name, "vellamor.Delete");
  EXPECT_EQ(span.AttributeKeys(),
            (std::vector<std::string>{"key_bytes", "latency_us", "attempts",
                                      "status"}));
  EXPECT_EQ(span.events, std::vector<std::string>{"gc.delete_object"});
  EXPECT_EQ(span.String("status"), "ok");
}

TEST_F(DeleteTest, SharedObjectSurvivesUntilItsLastKey) {
  ASSERT_TRUE(store().Put("a", "shared").ok());
  ASSERT_TRUE(store().Put("b", "shared").ok());
  // Equal values share one object, so the id read through "a" also finds the object of "b", and
  // stays usable after "a" is gone.
  const std::string id = ObjectIdOf("a");
  ClearRecordings();

  ASSERT_TRUE(store().Delete("a").ok());
  // Two keys gave a count of 2; removing one leaves 1, stored as eight little-endian bytes.
  EXPECT_EQ(RawGet(store(), Family::kRefcount, id), EncodeUint64LE(1));
  std::string value;
  ASSERT_TRUE(store().Get("b", &value).ok());
  EXPECT_EQ(value, "shared");
  // Two writes here against seven when the last key goes, because the object's own records stay in
  // place.
  EXPECT_EQ(sink_->HistogramValues("vellamor.delete.batch_writes"),
            std::vector<int64_t>{2});
  EXPECT_EQ(sink_->Count("vellamor.txn.wait_us"), 0u);
  EXPECT_STORE_INVARIANTS(store());

  ASSERT_TRUE(store().Delete("b").ok());
  // Recordings are not cleared between the two deletes, so a total of 1 also shows that the first
  // one reclaimed nothing.
  EXPECT_EQ(sink_->CounterTotal("vellamor.gc.deleted_objects_total"), 1);
  EXPECT_FALSE(RawGet(store(), Family::kObjectStore, id));
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(DeleteTest, MissingKeyIsNotFound) {
  ASSERT_TRUE(store().Put("k", "v").ok());
  ASSERT_TRUE(store().Delete("k").ok());
  ClearRecordings();
  const Status s = store().Delete("k");
  EXPECT_TRUE(s.IsNotFound());
  EXPECT_EQ(sink_->CounterTotal("vellamor.delete.not_found_total"), 1);
  // Absence is a final answer found on the first attempt, not a reason to retry.
  EXPECT_EQ(sink_->HistogramValues("vellamor.delete.attempts"),
            std::vector<int64_t>{1});
  EXPECT_EQ(sink_->Count("vellamor.delete.batch_writes"), 0u);
  EXPECT_EQ(tracer_->last().String("status"), "not_found");
}

TEST_F(DeleteTest, WithoutGcTheObjectStaysAsAnOrphan) {
  // SetUp has already opened the store with the default options, hence the Reopen.
  options_.enable_gc = false;
  Reopen();
  ASSERT_TRUE(store().Put("k", "v").ok());
  const std::string id = ObjectIdOf("k");
  ASSERT_TRUE(store().Delete("k").ok());
  // The count drops to a stored zero; the record itself is kept, unlike with collection on.
  EXPECT_EQ(RawGet(store(), Family::kRefcount, id), EncodeUint64LE(0));
  EXPECT_EQ(RawGet(store(), Family::kObjectStore, id), "v");
  // The orphan still counts towards the total: "v" is one byte.
  EXPECT_EQ(store().GetTotalStoreBytes(), 1u);
  // An orphan is reported in its own figure and does not break the invariants checked next.
  EXPECT_EQ(CheckInvariants(store()).orphans, 1u);
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(DeleteTest, MaxRetriesZeroMakesNoAttempt) {
  options_.max_retries = 0;
  Reopen();
  ASSERT_TRUE(RawGet(store(), Family::kUserKv, "k") == std::nullopt);
  // The key is absent, yet the result is a timeout and not NotFound, since with zero attempts
  // nothing looks the key up.
  const Status s = store().Delete("k");
  EXPECT_EQ(s.ToString(), "Operation timed out: Delete exceeded max_retries");
  EXPECT_EQ(sink_->HistogramValues("vellamor.delete.attempts"),
            std::vector<int64_t>{0});
  EXPECT_EQ(sink_->CounterTotal("vellamor.delete.timed_out_total"), 1);
}

TEST_F(DeleteTest, ClosedStoreEmitsNothing) {
  store().Close();
  // Cleared after Close, so that whatever opening and closing recorded cannot hide or fake output
  // from the refused Delete.
  ClearRecordings();
  EXPECT_EQ(store().Delete("k").ToString(), "Invalid argument: db is closed");
  EXPECT_TRUE(sink_->calls().empty());
  EXPECT_EQ(tracer_->size(), 0u);
}

// Records that are damaged make Delete fail without changing anything.
struct DamageCase {
  const char* name;
  Family family;            // the record to damage
  bool remove;              // remove it, or else overwrite it
  std::string replacement;  // the bytes written when not removing
  std::string expected;     // the status text
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in place of
// the raw bytes of the struct.
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

// Has no SetUp of its own that opens the store, so the test body calls Open.
class DeleteDamageTest : public StoreTest,
                         public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DeleteDamageTest, FailsAndKeepsEverything) {
  const DamageCase& c = GetParam();
  Open();
  ASSERT_TRUE(store().Put("k", "v").ok());
  // Read before the damage is done, while the records are still intact.
  const std::string id = ObjectIdOf("k");
  if (c.remove) {
    RawDelete(store(), c.family, id);
  } else {
    RawPut(store(), c.family, id, c.replacement);
  }
  // The snapshots are taken after the damage, so the comparison below shows what Delete changed
  // and not what the test did.
  const auto user_kv = RawScan(store(), Family::kUserKv);
  const auto values = RawScan(store(), Family::kObjectStore);
  const auto counts = RawScan(store(), Family::kRefcount);

  const Status s = store().Delete("k");
  EXPECT_EQ(s.ToString(), c.expected);
  EXPECT_EQ(RawScan(store(), Family::kUserKv), user_kv);
  EXPECT_EQ(RawScan(store(), Family::kObjectStore), values);
  EXPECT_EQ(RawScan(store(), Family::kRefcount), counts);
  EXPECT_EQ(sink_->CounterTotal("vellamor.delete.error_total"), 1);
  EXPECT_EQ(tracer_->last().String("status"), "corruption");
}

// A missing count and a well-formed zero both end as underflow, as neither can be lowered. Seven
// and nine bytes miss the eight-byte width on either side and fail decoding instead. The zero
// count is built with a length because a plain literal would stop at its first NUL.
INSTANTIATE_TEST_SUITE_P(
    Records, DeleteDamageTest,
    ::testing::Values(
        DamageCase{"MissingCount", Family::kRefcount, true, "",
                   "Corruption: refcount underflow"},
        DamageCase{"ZeroCount", Family::kRefcount, false, std::string(8, '\0'),
                   "Corruption: refcount underflow"},
        DamageCase{"ShortCount", Family::kRefcount, false, "1234567",
                   "Corruption: refcount value is not uint64_le"},
        DamageCase{"LongCount", Family::kRefcount, false, "123456789",
                   "Corruption: refcount value is not uint64_le"},
        DamageCase{"MissingMetadata", Family::kObjectMeta, true, "",
                   "Corruption: object_meta missing; best-effort cleanup "
                   "done"}),
    [](const ::testing::TestParamInfo<DamageCase>& info) {
      // This becomes part of the test's name, so case names must be unique and made of letters,
      // digits or underscores.
      return std::string(info.param.name);
    });

// A key whose object maintenance removed entirely is simply dropped.
TEST_F(DeleteTest, KeyOfAReclaimedObjectIsRemoved) {
  ASSERT_TRUE(store().Put("k", "v").ok());
  // Only the object's records go; the key's entry remains and now points to nothing.
  RemoveObjectRecords(store(), ObjectIdOf("k"), Sha256("v"), clock_.now());
  ClearRecordings();

  ASSERT_TRUE(store().Delete("k").ok());
  EXPECT_FALSE(RawGet(store(), Family::kUserKv, "k"));
  EXPECT_EQ(sink_->CounterTotal("vellamor.delete.ok_total"), 1);
  // The object was gone already, so Delete must not count it as reclaimed a second time.
  EXPECT_EQ(sink_->Count("vellamor.gc.deleted_objects_total"), 0u);
  EXPECT_TRUE(store().Delete("k").IsNotFound());
  EXPECT_STORE_INVARIANTS(store());
}

class DeleteRetryTest : public StoreTest {
 protected:
  // Short lock timeouts and backoffs keep tests that exhaust their retries quick. They are set
  // before Open so that the store takes them up.
  void SetUp() override {
    options_.lock_timeout_ms = 5;
    options_.retry_base_delay_us = 50;
    options_.retry_max_delay_us = 200;
    Open();
  }
};

TEST_F(DeleteRetryTest, HeldKeyExhaustsTheRetries) {
  for (int max_retries : {1, 4}) {
    SCOPED_TRACE(max_retries);
    options_.max_retries = max_retries;
    Reopen();
    ASSERT_TRUE(store().Put("k", "v").ok());
    ClearRecordings();
    {
      // The inner block bounds the lock's life: it is held for the whole failing call and released
      // before the Delete that must succeed.
      RowLock lock(store(), Family::kUserKv, "k");
      EXPECT_EQ(store().Delete("k").ToString(),
                "Operation timed out: Delete exceeded max_retries");
    }
    // max_retries bounds all attempts, the first included: a value of 1 gives one attempt, 4 gives
    // four.
    EXPECT_EQ(sink_->HistogramValues("vellamor.delete.attempts"),
              std::vector<int64_t>{max_retries});
    EXPECT_EQ(sink_->CounterTotal("vellamor.delete.retry_total"), max_retries);
    // Each failed attempt records a backoff, the last one too, so the count equals max_retries.
    EXPECT_EQ(sink_->Count("vellamor.txn.backoff_us"),
              static_cast<size_t>(max_retries));
    // Waiting is recorded once for the call, not once per attempt: with four attempts there are
    // four backoffs but one wait figure.
    EXPECT_EQ(sink_->Count("vellamor.txn.wait_us"), 1u);
    EXPECT_EQ(tracer_->last().events,
              std::vector<std::string>(max_retries, "retry.user_key_lock"));
    EXPECT_EQ(tracer_->last().IntValues("backoff_us").size(),
              static_cast<size_t>(max_retries));
    EXPECT_TRUE(RawGet(store(), Family::kUserKv, "k"));
    // Shows that the key is usable once the lock is free, and leaves it absent for the next pass.
    ASSERT_TRUE(store().Delete("k").ok());
  }
}

TEST_F(DeleteRetryTest, CountLockTimeOutIsNotRetried) {
  // Five attempts are allowed, so the single one recorded below shows that this timeout ends the
  // call at once.
  options_.max_retries = 5;
  Reopen();
  ASSERT_TRUE(store().Put("k", "v").ok());
  ClearRecordings();
  Status s;
  {
    RowLock lock(store(), Family::kRefcount, ObjectIdOf("k"));
    s = store().Delete("k");
  }
  EXPECT_TRUE(s.IsTimedOut());
  EXPECT_EQ(sink_->HistogramValues("vellamor.delete.attempts"),
            std::vector<int64_t>{1});
  EXPECT_EQ(sink_->Count("vellamor.delete.retry_total"), 0u);
  EXPECT_TRUE(RawGet(store(), Family::kUserKv, "k"));
  EXPECT_STORE_INVARIANTS(store());
}

// A writer releasing the last reference of an object first takes the
// object's hash entry only if it is free; when another writer holds it, the
// retry locks it in order, before it stages anything, and waits there.
// With the entry held throughout, the retry therefore ends with nothing
// staged (no batch-writes figure); a retry that tried the free-only way
// again would have staged the key's change and the count first.
TEST_F(DeleteRetryTest, HeldHashEntryIsAwaitedInOrderOnTheRetry) {
  // Two attempts are the least that cover both ways of locking: the first tries the entry without
  // waiting, the second waits for it in order.
  options_.max_retries = 2;
  Reopen();
  const struct {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    Status (*call)(Store&);
    const char* status;
    const char* batch_writes;
    const char* retries;
  } cases[] = {
      {"delete", [](Store& s) { return s.Delete("k"); },
       "Operation timed out: Delete exceeded max_retries",
       "vellamor.delete.batch_writes", "vellamor.delete.retry_total"},
      {"overwrite", [](Store& s) { return s.Put("k", "new"); },
       "Operation timed out: Put exceeded max_retries",
       "vellamor.put.batch_writes", "vellamor.put.retry_total"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs "k" to be the sole key of "old", so that both deleting and overwriting it
    // release the last reference.
    ASSERT_TRUE(store().Put("k", "old").ok());
    ClearRecordings();
    {
      // The entry is keyed by the hash of the old value, since that is the object being released;
      // the overwrite's new value has a different hash.
      RowLock held(store(), Family::kDedupIndex, Sha256("old"));
      EXPECT_EQ(c.call(store()).ToString(), c.status);
    }
    EXPECT_EQ(sink_->CounterTotal(c.retries), 2);
    EXPECT_EQ(
        tracer_->last().events,
        (std::vector<std::string>{"retry.dedup_lock", "retry.dedup_lock"}));
    EXPECT_EQ(sink_->Count(c.batch_writes), 0u);
    std::string value;
    ASSERT_TRUE(store().Get("k", &value).ok());
    EXPECT_EQ(value, "old");
    EXPECT_STORE_INVARIANTS(store());
    // The same call succeeds once the entry is free, so the failure came from the held lock alone.
    ASSERT_TRUE(c.call(store()).ok());
    // Removes what the overwrite case stored. After the delete case the key is already gone, so
    // the status is deliberately left unchecked.
    store().Delete("k").PermitUncheckedError();
  }
}

}  // namespace
}  // namespace testing
}  // namespace vellamor
