// Copyright 2026 The Vellamor Authors.
//
// Write (puts and deletes in one transaction) and DeleteMany: each ends where
// the same calls one by one end, is all or nothing, and is retried as a
// whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/coding.h"
#include "store_open.h"
#include "testing/fault_file_system.h"
#include "testing/invariant_checker.h"
#include "testing/store_contents.h"
#include "testing/test_store.h"
#include "vellamor/write_batch.h"

namespace vellamor {
namespace testing {
namespace {

using internal::EncodeUint64LE;

// One operation of a batch: a put when `value` is set, a delete otherwise.
struct Op {
  // An operation is taken as given: the same key may occur several times in one list, and the
  // order then decides the outcome.
  std::string key;
  // An engaged but empty string is still a put, so storing "" and deleting the key stay distinct;
  // only nullopt means delete.
  std::optional<std::string> value;
};
Op P(std::string key, std::string value) {
  return Op{std::move(key), std::move(value)};
}
Op D(std::string key) { return Op{std::move(key), std::nullopt}; }

using Ops = std::vector<Op>;

// Keeps order and repeats: {P("k", "a"), D("k")} becomes two operations on "k", which the batch
// has to resolve itself.
WriteBatch BatchOf(const Ops& ops) {
  WriteBatch batch;
  for (const Op& op : ops) {
    if (op.value) {
      batch.Put(op.key, *op.value);
    } else {
      batch.Delete(op.key);
    }
  }
  return batch;
}

// The same operations as single calls; a delete of a missing key is the
// batch's no-op.
void OneByOne(Store& store, const Ops& ops) {
  // The ASSERT only returns from this helper, so later operations are skipped but the calling test
  // goes on unless it checks for fatal failures. NotFound is tolerated for a delete alone; a put
  // that reports it fails.
  for (const Op& op : ops) {
    const Status s =
        op.value ? store.Put(op.key, *op.value) : store.Delete(op.key);
    ASSERT_TRUE(s.ok() || (!op.value && s.IsNotFound())) << s.ToString();
  }
}

// The views point into `keys`, so that vector must outlive the call that uses them. This is why
// the tests keep their keys in a named vector.
std::vector<std::string_view> Views(const std::vector<std::string>& keys) {
  return std::vector<std::string_view>(keys.begin(), keys.end());
}

class WriteTest : public StoreTest {
 protected:
  // Opens with the options as they stand here. A test that changes options_ afterwards has to open
  // the store again for them to count.
  void SetUp() override { Open(); }

  // Folds value and failure into one string, so a missing key can be compared as "NotFound: " in
  // the same way as a stored value.
  std::string Read(std::string_view key) {
    std::string value;
    const Status s = store().Get(key, &value);
    return s.ok() ? value : s.ToString();
  }

  // A second store with the fixture's options, for the one-by-one side.
  std::unique_ptr<Store> OpenOther(const TempDir& dir) {
    // EXPECT is used because ASSERT needs a function returning void. Callers that go on to use the
    // pointer check it themselves, as OpenBoth does.
    std::unique_ptr<Store> other;
    EXPECT_TRUE(Store::Open(dir.path(), &other, options_).ok());
    return other;
  }

  // Opens the fixture's store and, in `dir`, the one-by-one side, both with
  // collection set to `gc`, and applies `before` one by one on both.
  void OpenBoth(bool gc, const Ops& before, const TempDir& dir,
                std::unique_ptr<Store>* one_by_one) {
    // Has to be set before either open, since both stores are opened from options_ and must run
    // with the same collection setting.
    options_.enable_gc = gc;
    Open();
    *one_by_one = OpenOther(dir);
    // Stops here if the second store did not open, before the pointer is dereferenced below.
    ASSERT_NE(*one_by_one, nullptr);
    // Both sides start from the same contents, built by single calls, so a difference found later
    // comes from the batch and not from the setup.
    OneByOne(store(), before);
    OneByOne(**one_by_one, before);
  }
};

TEST_F(WriteTest, CommitsPutsAndDeletesAtOnce) {
  // The object "x" exists so that the delete in the batch has something to reclaim. Recordings are
  // cleared after it, so the put made here is not counted below.
  ASSERT_TRUE(store().Put("b", "x").ok());
  ClearRecordings();

  ASSERT_TRUE(store().Write(BatchOf({P("a", "1"), D("b"), P("c", "22")})).ok());

  // "1" and "22" make 1 + 2 = 3 bytes; the byte of "x" has left the total along with its object.
  EXPECT_EQ(store().GetTotalStoreBytes(), 3u);
  EXPECT_EQ(sink_->Count("vellamor.write.commit_us"), 1u);
  // A batch reports under its own names: its operations must not show up as single Put or Delete
  // calls.
  EXPECT_EQ(sink_->Count("vellamor.put.calls"), 0u);
  EXPECT_EQ(sink_->Count("vellamor.delete.calls"), 0u);
  EXPECT_EQ(sink_->HistogramValues("vellamor.write.batch_size"),
            std::vector<int64_t>{3});
  // Only puts carry value bytes: 1 for "1" and 2 for "22". The delete adds nothing here, although
  // it counts in batch_size.
  EXPECT_EQ(sink_->HistogramValues("vellamor.write.value_bytes"),
            std::vector<int64_t>{3});
  EXPECT_EQ(sink_->HistogramValues("vellamor.write.attempts"),
            std::vector<int64_t>{1});
  // Seven writes per new object and key; the delete: the key, the count and
  // the five records of the object it reclaims.
  EXPECT_EQ(sink_->HistogramValues("vellamor.write.batch_writes"),
            std::vector<int64_t>{21});
  EXPECT_EQ(sink_->CounterTotal("vellamor.write.object_created_total"), 2);
  EXPECT_EQ(sink_->CounterTotal("vellamor.gc.deleted_objects_total"), 1);
  EXPECT_EQ(sink_->CounterTotal("vellamor.write.ok_total"), 1);
  const RecordedSpan span = tracer_->last();
  EXPECT_EQ(span.name, "vellamor.Write");
  EXPECT_EQ(span.AttributeKeys(),
            (std::vector<std::string>{"batch_size", "key_bytes", "value_bytes",
                                      "latency_us", "attempts", "status"}));
  // One byte each for "a", "b" and "c": the key of a delete counts as well.
  EXPECT_EQ(span.Int("key_bytes"), 3);
  EXPECT_EQ(span.Int("value_bytes"), 3);
  // One event for the one object reclaimed, "x"; the new objects leave no event.
  EXPECT_EQ(span.events, std::vector<std::string>{"gc.delete_object"});
  EXPECT_EQ(Read("a"), "1");
  EXPECT_EQ(Read("b"), "NotFound: ");
  EXPECT_EQ(Read("c"), "22");
  EXPECT_STORE_INVARIANTS(store());
}

// A batch ends up exactly where the same operations one by one end up.
struct MixedCase {
  const char* name;
  Ops before;  // applied one by one first, on both stores
  Ops batch;
  bool gc = true;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name on
// failure instead of the raw bytes of the struct.
void PrintTo(const MixedCase& c, std::ostream* os) { *os << c.name; }

class WriteEquivalenceTest : public WriteTest,
                             public ::testing::WithParamInterface<MixedCase> {
 protected:
  // Replaces the opening done by WriteTest: the case's collection setting must be in options_
  // first, so OpenBoth does the opening.
  void SetUp() override {}
};

TEST_P(WriteEquivalenceTest, EndsAsTheSameCallsOneByOne) {
  const MixedCase& c = GetParam();
  // Declared before the store that lives in it, because locals are destroyed in reverse order: the
  // store goes first, then its directory.
  TempDir other_dir;
  std::unique_ptr<Store> one_by_one;
  ASSERT_NO_FATAL_FAILURE(OpenBoth(c.gc, c.before, other_dir, &one_by_one));

  ASSERT_TRUE(store().Write(BatchOf(c.batch)).ok());
  OneByOne(*one_by_one, c.batch);

  // Compares what the two stores hold, not just the values of the keys, so a wrong reference count
  // or a leftover object would show even when every Get agrees.
  EXPECT_EQ(ContentsOf(store()), ContentsOf(*one_by_one));
  EXPECT_STORE_INVARIANTS(store());
  EXPECT_STORE_INVARIANTS(*one_by_one);
}

// The cases aim at keys and contents met more than once in a batch. In
// ContentDroppedAndStoredAgainInOneBatch the references to "x" go 1, 2, 1, 0 and back to 1, so the
// object must exist at the end though its count touched zero. In SwapThroughADelete "x" drops to 0
// and "y" rises to 2 before the last put evens them out at 1 each.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteEquivalenceTest,
    ::testing::Values(
        MixedCase{"PutThenDeleteLeavesNothing", {}, {P("k", "a"), D("k")}},
        MixedCase{"DeleteThenPutStoresTheNewValue",
                  {P("k", "old")},
                  {D("k"), P("k", "new")}},
        MixedCase{"DeleteThenPutOfTheSameValue",
                  {P("k", "v")},
                  {D("k"), P("k", "v")}},
        MixedCase{"PutDeletePut",
                  {P("k", "old")},
                  {P("k", "a"), D("k"), P("k", "b")}},
        MixedCase{"DeletesOfMissingKeysDoNothing",
                  {P("a", "1")},
                  {D("nope"), P("b", "2"), D("nope")}},
        MixedCase{"DeleteReleasesOneReferenceOfAShared",
                  {P("a", "v"), P("b", "v")},
                  {D("a"), P("c", "v")}},
        MixedCase{"ContentDroppedAndStoredAgainInOneBatch",
                  {},
                  {P("a", "x"), P("b", "x"), D("a"), D("b"), P("c", "x")}},
        MixedCase{"DeleteEveryKeyTwice",
                  {P("a", "1"), P("b", "2"), P("c", "1")},
                  {D("a"), D("b"), D("c"), D("a"), D("b")}},
        MixedCase{"SwapThroughADelete",
                  {P("a", "x"), P("b", "y")},
                  {D("a"), P("a", "y"), P("b", "x")}},
        MixedCase{"WithoutGcOrphansStay",
                  {P("k", "old"), P("j", "kept")},
                  {D("k"), P("k", "new"), D("k"), D("j")},
                  /*gc=*/false},
        MixedCase{"EmptyKeyAndValue",
                  {P("", "x")},
                  {D(""), P("", ""), P("e", ""), D("e")}}),
    [](const ::testing::TestParamInfo<MixedCase>& info) {
      // The name becomes part of the test's name, so it must be unique within the suite and made
      // of letters, digits and underscores.
      return std::string(info.param.name);
    });

// DeleteMany ends where the same Deletes end, and counts the keys that
// existed, each once.
struct DeleteManyCase {
  const char* name;
  Ops before;
  std::vector<std::string> keys;
  // The expected count of distinct keys found: for {"a", "missing", "b", "a"} it is 2, as the
  // second "a" is already gone when its turn comes.
  uint64_t existed;
  bool gc = true;
};

void PrintTo(const DeleteManyCase& c, std::ostream* os) { *os << c.name; }

class DeleteManyEquivalenceTest
    : public WriteTest,
      public ::testing::WithParamInterface<DeleteManyCase> {
 protected:
  // Empty for the same reason as in WriteEquivalenceTest: OpenBoth opens the store once the case's
  // setting is known.
  void SetUp() override {}
};

TEST_P(DeleteManyEquivalenceTest, EndsAsTheSameDeletesOneByOne) {
  const DeleteManyCase& c = GetParam();
  TempDir other_dir;
  std::unique_ptr<Store> one_by_one;
  ASSERT_NO_FATAL_FAILURE(OpenBoth(c.gc, c.before, other_dir, &one_by_one));

  // No case expects 99, so a call that succeeds without setting the count is caught, also in the
  // cases that expect 0.
  uint64_t existed = 99;
  ASSERT_TRUE(store().DeleteMany(Views(c.keys), &existed).ok());
  // Repeated and missing keys are kept in the list; OneByOne accepts the NotFound that their
  // single deletes return.
  Ops deletes;
  for (const std::string& key : c.keys) deletes.push_back(D(key));
  OneByOne(*one_by_one, deletes);

  EXPECT_EQ(existed, c.existed);
  EXPECT_EQ(ContentsOf(store()), ContentsOf(*one_by_one));
  EXPECT_STORE_INVARIANTS(store());
}

// EmptyKey deletes "" while "f" holds the same content, so one reference to "e" must remain.
// WithoutGcOrphansStay checks that objects without references are left in place by both ways of
// deleting.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteManyEquivalenceTest,
    ::testing::Values(
        DeleteManyCase{"EveryKey", {P("a", "1"), P("b", "2")}, {"a", "b"}, 2},
        DeleteManyCase{"MissingAndRepeatedKeys",
                       {P("a", "v"), P("b", "v"), P("c", "w")},
                       {"a", "missing", "b", "a"},
                       2},
        DeleteManyCase{"NoKeyExists", {P("a", "1")}, {"x", "y"}, 0},
        DeleteManyCase{"Empty", {P("a", "1")}, {}, 0},
        DeleteManyCase{"EmptyKey", {P("", "e"), P("f", "e")}, {""}, 1},
        DeleteManyCase{"WithoutGcOrphansStay",
                       {P("a", "v"), P("b", "w")},
                       {"a", "b"},
                       2,
                       /*gc=*/false}),
    [](const ::testing::TestParamInfo<DeleteManyCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(WriteTest, DeleteManyReportsAsOneCall) {
  // Both keys hold the same content, so there is one object with two references, and it can go
  // only when both keys have been deleted.
  ASSERT_TRUE(store().Put("a", "1").ok());
  ASSERT_TRUE(store().Put("b", "1").ok());
  ClearRecordings();
  uint64_t existed = 0;
  // "zz" does not exist: it counts in batch_size (3) and in key_bytes (1 + 1 + 2 = 4), but not in
  // `existed` (2).
  const std::vector<std::string> keys = {"a", "b", "zz"};
  ASSERT_TRUE(store().DeleteMany(Views(keys), &existed).ok());
  EXPECT_EQ(existed, 2u);
  EXPECT_EQ(sink_->Count("vellamor.delete.calls"), 0u);
  EXPECT_EQ(sink_->Count("vellamor.delete_many.commit_us"), 1u);
  EXPECT_EQ(sink_->HistogramValues("vellamor.delete_many.batch_size"),
            std::vector<int64_t>{3});
  EXPECT_EQ(sink_->HistogramValues("vellamor.delete_many.attempts"),
            std::vector<int64_t>{1});
  EXPECT_EQ(sink_->CounterTotal("vellamor.delete_many.ok_total"), 1);
  const RecordedSpan span = tracer_->last();
  EXPECT_EQ(span.name, "vellamor.DeleteMany");
  EXPECT_EQ(span.AttributeKeys(),
            (std::vector<std::string>{"batch_size", "key_bytes", "latency_us",
                                      "attempts", "status"}));
  EXPECT_EQ(span.Int("key_bytes"), 4);
  // Both references to "1" were dropped in one transaction, so its single byte has left the total.
  EXPECT_EQ(store().GetTotalStoreBytes(), 0u);
}

// One operation that fails fails the batch: nothing before it is applied.
TEST_F(WriteTest, FailureMidwayAppliesNothing) {
  ASSERT_TRUE(store().Put("b", "kept").ok());
  ASSERT_TRUE(store().Put("bad", "old").ok());
  // Seven bytes where the count needs eight, so it cannot be decoded. Replacing or deleting "bad"
  // has to release its old object, and that step reads this record.
  RawPut(store(), Family::kRefcount, ObjectIdOf("bad"), "1234567");
  // Taken after the damage, so the comparisons below include the broken record and show that
  // nothing else moved.
  const Contents before = ContentsOf(store());
  ClearRecordings();

  // The failing operation stands last on purpose: the new object and the delete of "b" come before
  // it and must be dropped with it.
  EXPECT_EQ(store()
                .Write(BatchOf({P("a", "new object"), D("b"), P("bad", "x")}))
                .ToString(),
            "Corruption: refcount value is not uint64_le");
  EXPECT_EQ(sink_->CounterTotal("vellamor.write.error_total"), 1);
  EXPECT_EQ(ContentsOf(store()), before);

  uint64_t existed = 7;
  // Again the good key comes first, so the delete of "b" must be undone when "bad" fails.
  const std::vector<std::string> keys = {"b", "bad"};
  EXPECT_EQ(store().DeleteMany(Views(keys), &existed).ToString(),
            "Corruption: refcount value is not uint64_le");
  EXPECT_EQ(existed, 7u) << "untouched on failure";
  EXPECT_EQ(sink_->CounterTotal("vellamor.delete_many.error_total"), 1);
  EXPECT_EQ(ContentsOf(store()), before);
  EXPECT_EQ(Read("b"), "kept");
}

// A disk that takes no more bytes: the commit fails, nothing of the batch
// is visible before or after a reopen, and once space is back the same
// batch commits without a reopen.
TEST_F(WriteTest, FullDiskAppliesNothing) {
  auto fs = std::make_shared<FaultFileSystem>();
  // The fixture's store has to let go of the directory first: RocksDB locks it, and a second open
  // would be refused.
  store_.reset();
  // Opens the same path through the fault file system, so that the test can make writes fail while
  // the store is running.
  ASSERT_TRUE(internal::OpenStore(path(), &store_, options_, fs).ok());
  ASSERT_TRUE(store().Put("a", "1").ok());
  ASSERT_TRUE(store().Put("b", "2").ok());
  const Contents before = ContentsOf(store());
  const Ops ops = {P("a", "new"), D("b"), P("c", "3")};

  fs->SetNoSpace(true);
  const Status s = store().Write(BatchOf(ops));
  EXPECT_TRUE(s.IsIOError()) << s.ToString();
  uint64_t existed = 0;
  const std::vector<std::string> keys = {"a", "b"};
  EXPECT_TRUE(store().DeleteMany(Views(keys), &existed).IsIOError());
  // Checked while the disk is still full, after both failed calls, so neither may have left a
  // trace in what the store shows.
  EXPECT_EQ(ContentsOf(store()), before);
  fs->SetNoSpace(false);

  // The very batch that failed before. It succeeds only if the earlier failure left the open store
  // able to write.
  ASSERT_TRUE(store().Write(BatchOf(ops)).ok());
  EXPECT_EQ(Read("a"), "new");
  EXPECT_EQ(Read("b"), "NotFound: ");
  // The reads are repeated on a reopened store, where the result has to come from what reached the
  // disk.
  store().Close();
  Reopen();
  EXPECT_EQ(Read("a"), "new");
  EXPECT_EQ(Read("b"), "NotFound: ");
  EXPECT_EQ(Read("c"), "3");
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(WriteTest, LockConflictExhaustsTheRetriesOfTheWholeBatch) {
  // Small waits and few attempts keep the test short, as every attempt below is bound to run into
  // the lock. Reopen applies them.
  options_.lock_timeout_ms = 5;
  options_.retry_base_delay_us = 10;
  options_.max_retries = 3;
  Reopen();
  ASSERT_TRUE(store().Put("d", "old").ok());
  ClearRecordings();
  {
    // Held until the end of the block, across both calls. "b" is the last key of each batch, so
    // "a" and "d" come before the conflict in every attempt and must be given up each time.
    RowLock lock(store(), Family::kUserKv, "b");
    EXPECT_EQ(
        store().Write(BatchOf({P("a", "1"), D("d"), P("b", "2")})).ToString(),
        "Operation timed out: Write exceeded max_retries");
    uint64_t existed = 0;
    const std::vector<std::string> keys = {"d", "b"};
    EXPECT_EQ(store().DeleteMany(Views(keys), &existed).ToString(),
              "Operation timed out: DeleteMany exceeded max_retries");
  }
  EXPECT_EQ(sink_->HistogramValues("vellamor.write.attempts"),
            std::vector<int64_t>{3});
  // Each of the three attempts ends in a conflict and is counted, the last one too, although no
  // further attempt follows it.
  EXPECT_EQ(sink_->CounterTotal("vellamor.write.retry_total"), 3);
  EXPECT_EQ(sink_->CounterTotal("vellamor.write.timed_out_total"), 1);
  EXPECT_EQ(sink_->CounterTotal("vellamor.delete_many.timed_out_total"), 1);
  EXPECT_EQ(Read("a"), "NotFound: ");
  EXPECT_EQ(Read("d"), "old");
  // The 3 bytes are those of "old"; the values "1" and "2" of the failed batch must not remain in
  // the total.
  EXPECT_EQ(store().GetTotalStoreBytes(), 3u) << "staged bytes taken back";
  EXPECT_STORE_INVARIANTS(store());
}

// A batch that meets a lock is staged again from the start once the lock
// goes: every operation lands exactly once, counts and total included.
TEST_F(WriteTest, RetriedBatchAppliesEachOperationOnce) {
  options_.lock_timeout_ms = 5;
  options_.retry_base_delay_us = 100;
  // Plenty of attempts, so that the batch outlasts the lock instead of timing out before the other
  // thread releases it.
  options_.max_retries = 1000;
  Reopen();
  const Ops before = {P("gone", "dropped"), P("kept", "shared")};
  OneByOne(store(), before);
  const Ops ops = {P("a", "shared"), D("gone"), P("b", "shared"),
                   P("c", "fresh")};
  ClearRecordings();

  // An optional, so that the lock can be released from the other thread at a chosen moment rather
  // than at the end of a scope.
  std::optional<RowLock> lock;
  lock.emplace(store(), Family::kUserKv, "b");
  std::thread releaser([&] {
    // Waits until a retry has been counted, so the first attempt is sure to have met the lock.
    // Releasing after a fixed time would leave that to chance.
    while (sink_->CounterTotal("vellamor.write.retry_total") < 1) {
      std::this_thread::yield();
    }
    lock.reset();
  });
  const Status s = store().Write(BatchOf(ops));
  // Joined before any ASSERT: returning early with a thread still joinable would end the whole
  // program.
  releaser.join();
  ASSERT_TRUE(s.ok()) << s.ToString();

  // One entry for the whole call, however many attempts it took; its value is at least 2, the
  // blocked attempt and the one that committed.
  ASSERT_EQ(sink_->HistogramValues("vellamor.write.attempts").size(), 1u);
  EXPECT_GE(sink_->HistogramValues("vellamor.write.attempts")[0], 2);
  const std::vector<std::string> events = tracer_->last().events;
  EXPECT_NE(std::find(events.begin(), events.end(), "retry.user_key_lock"),
            events.end());
  // "kept", "a" and "b" share this object, which makes 3. Had the blocked attempt's put of "a"
  // been counted as well, it would be higher.
  EXPECT_EQ(RawGet(store(), Family::kRefcount, ObjectIdOf("a")),
            EncodeUint64LE(3));
  // 6 + 5 bytes. "shared" counts once despite its three keys, and "dropped" went with the only key
  // that held it.
  EXPECT_EQ(store().GetTotalStoreBytes(), 11u);  // "shared" and "fresh"
  TempDir other_dir;
  std::unique_ptr<Store> one_by_one = OpenOther(other_dir);
  OneByOne(*one_by_one, before);
  OneByOne(*one_by_one, ops);
  EXPECT_EQ(ContentsOf(store()), ContentsOf(*one_by_one));
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(WriteTest, EmptyBatchesWriteNothing) {
  ClearRecordings();
  ASSERT_TRUE(store().Write(WriteBatch()).ok());
  // Starts at 5 to show that an empty call still sets the count, here to 0.
  uint64_t existed = 5;
  ASSERT_TRUE(store().DeleteMany({}, &existed).ok());
  EXPECT_EQ(existed, 0u);
  // Nothing is committed, yet both calls still count as successful below.
  EXPECT_EQ(sink_->Count("vellamor.write.commit_us"), 0u);
  EXPECT_EQ(sink_->Count("vellamor.delete_many.commit_us"), 0u);
  EXPECT_EQ(sink_->CounterTotal("vellamor.write.ok_total"), 1);
  EXPECT_EQ(sink_->CounterTotal("vellamor.delete_many.ok_total"), 1);
}

// Deletes of missing keys and puts that change nothing: no commit.
TEST_F(WriteTest, BatchThatChangesNothingCommitsNothing) {
  ASSERT_TRUE(store().Put("k", "v").ok());
  ClearRecordings();
  // "k" already holds "v" and "missing" is not there, so neither operation has anything to write.
  ASSERT_TRUE(store().Write(BatchOf({P("k", "v"), D("missing")})).ok());
  uint64_t existed = 5;
  const std::vector<std::string> keys = {"missing"};
  ASSERT_TRUE(store().DeleteMany(Views(keys), &existed).ok());
  EXPECT_EQ(existed, 0u);
  EXPECT_EQ(sink_->Count("vellamor.write.commit_us"), 0u);
  EXPECT_EQ(sink_->Count("vellamor.delete_many.commit_us"), 0u);
  EXPECT_TRUE(CanLock(store(), Family::kUserKv, "k")) << "locks let go";
}

TEST_F(WriteTest, Refusals) {
  uint64_t existed = 0;
  const std::vector<std::string> keys = {"k"};
  EXPECT_EQ(store().DeleteMany(Views(keys), nullptr).ToString(),
            "Invalid argument: existed_count is null");
  // With no attempts allowed, even an uncontended batch times out: the limit counts the first
  // attempt too.
  options_.max_retries = 0;
  Reopen();
  EXPECT_EQ(store().Write(BatchOf({P("k", "v")})).ToString(),
            "Operation timed out: Write exceeded max_retries");
  EXPECT_EQ(store().DeleteMany(Views(keys), &existed).ToString(),
            "Operation timed out: DeleteMany exceeded max_retries");
  // The timed-out put of "k" left no key behind.
  EXPECT_TRUE(RawScan(store(), Family::kUserKv).empty());

  // max_retries is still 0 here, so the errors below also show that a closed store is reported
  // ahead of exhausted attempts.
  store().Close();
  ClearRecordings();
  EXPECT_EQ(store().Write(BatchOf({P("k", "v")})).ToString(),
            "Invalid argument: db is closed");
  EXPECT_EQ(store().DeleteMany(Views(keys), &existed).ToString(),
            "Invalid argument: db is closed");
  // A call refused because the store is closed records no metrics at all.
  EXPECT_TRUE(sink_->calls().empty());
}

// Batches of several threads over the same keys and contents, in different
// orders: none fails, and the store stays sound.
TEST_F(WriteTest, ConcurrentMixedBatchesKeepTheStoreSound) {
  constexpr int kThreads = 4;
  constexpr int kBatches = 60;
  RunConcurrently(kThreads, [&](int t) {
    // Seeded by the thread's index: each thread issues the same operations on every run, and only
    // the interleaving differs.
    std::mt19937 random(static_cast<uint32_t>(t));
    for (int i = 0; i < kBatches; ++i) {
      WriteBatch batch;
      for (int j = 0; j < 6; ++j) {
        // Six operations over 8 keys and 4 contents make repeated keys within a batch, and objects
        // shared between threads, frequent.
        const std::string key = "k" + std::to_string(random() % 8);
        if (random() % 3 == 0) {
          batch.Delete(key);
        } else {
          batch.Put(key, "v" + std::to_string(random() % 4));
        }
      }
      const Status s = store().Write(batch);
      EXPECT_TRUE(s.ok()) << s.ToString();
      // True for i = 9, 19, up to 59, so each thread mixes 6 DeleteMany calls in with its 60
      // batches.
      if (i % 10 == 9) {
        uint64_t existed = 0;
        // Not in sorted order, so these calls name their keys in an order of their own beside the
        // random ones of Write. How many exist depends on the interleaving, so the count is not
        // checked.
        const std::vector<std::string> keys = {"k1", "k5", "k3"};
        EXPECT_TRUE(store().DeleteMany(Views(keys), &existed).ok());
      }
    }
  });
  EXPECT_STORE_INVARIANTS(store());
}

TEST(WriteBatchTest, KeepsCopiesInOrderWithTheirSizes) {
  WriteBatch batch;
  {
    std::string key = "key";
    std::string value = "value";
    batch.Put(key, value);
    batch.Delete(key);
    // Overwrites the caller's strings before they go out of scope; a batch that kept views instead
    // of copies would fail the checks below.
    key.assign("changed");
    value.assign("changed");
  }
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch.operations()[0].type, WriteBatch::OpType::kPut);
  EXPECT_EQ(batch.operations()[0].key, "key");
  EXPECT_EQ(batch.operations()[0].value, "value");
  EXPECT_EQ(batch.operations()[1].type, WriteBatch::OpType::kDelete);
  EXPECT_EQ(batch.operations()[1].key, "key");
  // "key" counts once for the put and once for the delete, 3 + 3; only the put adds value bytes, 5
  // for "value".
  EXPECT_EQ(batch.key_bytes(), 6u);
  EXPECT_EQ(batch.value_bytes(), 5u);
  // Clearing must reset the byte counts along with the operations, or a reused batch would report
  // sizes of its earlier contents.
  batch.Clear();
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(batch.key_bytes(), 0u);
}

}  // namespace
}  // namespace testing
}  // namespace vellamor
