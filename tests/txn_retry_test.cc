// Copyright 2026 The Vellamor Authors.

#include "txn_retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rocksdb/utilities/optimistic_transaction_db.h"
#include "rocksdb/utilities/transaction_db.h"
#include "rocksdb_access.h"
#include "testing/recording_metrics_sink.h"
#include "testing/recording_tracer.h"
#include "testing/test_store.h"

namespace vellamor {
namespace testing {
namespace {

using internal::AttemptResult;
using internal::BackoffDelayMicros;
using internal::IsRetryable;
using internal::JitteredMicros;
using internal::RocksDbAccess;
using internal::TracedOp;
using internal::TracedOpKind;
using Kind = RecordingMetricsSink::Kind;
using Call = RecordingMetricsSink::Call;
using rocksdb::Status;

// ---------------------------------------------------------------------------
// Retryable outcomes

TEST(IsRetryableTest, OnlyTimeoutsAbortsBusyAndTryAgain) {
  // Only the code decides, whatever the subcode or message. MemoryLimit belongs here because
  // RocksDB builds it as Aborted with a subcode.
  for (const Status& s :
       {Status::TimedOut(), Status::TimedOut(Status::kLockTimeout),
        Status::TimedOut("Put exceeded max_retries"), Status::Aborted(),
        Status::MemoryLimit(), Status::Busy(), Status::Busy(Status::kDeadlock),
        Status::TryAgain()}) {
    EXPECT_TRUE(IsRetryable(s)) << s.ToString();
  }
  // Trying again would not change these outcomes by itself, so the writers hand them straight to
  // the caller.
  for (const Status& s :
       {Status::OK(), Status::NotFound(), Status::Corruption("x"),
        Status::NotSupported(), Status::InvalidArgument("x"),
        Status::IOError("x"), Status::Expired(), Status::Incomplete(),
        Status::MergeInProgress(), Status::ShutdownInProgress(),
        Status::ColumnFamilyDropped()}) {
    EXPECT_FALSE(IsRetryable(s)) << s.ToString();
  }
}

// RocksDB reports a deadlock as Busy with a subcode. The plain Busy in the list must not match,
// because the attempt loop ends on it but retries a deadlock.
TEST(IsDeadlockTest, OnlyBusyWithTheDeadlockSubcode) {
  EXPECT_TRUE(internal::IsDeadlock(Status::Busy(Status::kDeadlock)));
  for (const Status& s :
       {Status::Busy(), Status::TimedOut(Status::kLockTimeout),
        Status::Aborted(), Status::TryAgain(), Status::OK(),
        Status::Corruption("x")}) {
    EXPECT_FALSE(internal::IsDeadlock(s)) << s.ToString();
  }
}

// ---------------------------------------------------------------------------
// Delay before jitter

// base * 2^attempt, capped at max_delay, computed without overflow.
uint64_t ReferenceDelay(uint64_t base, uint64_t max_delay, uint32_t attempt) {
  // Floating point grows past 2^64 where an integer would wrap, and doubling changes only the
  // exponent, so no precision is lost on the way.
  long double delay = static_cast<long double>(base);
  // Stopping once the cap is passed keeps huge attempt indices cheap. With base 1000 and cap
  // 100000 it ends after seven doublings, at 128000, whatever the attempt.
  for (uint32_t i = 0; i < attempt && delay <= max_delay; ++i) delay *= 2;
  // The comparison comes before the cast, since converting a value too large for uint64_t is
  // undefined.
  return delay >= static_cast<long double>(max_delay)
             ? max_delay
             : static_cast<uint64_t>(delay);
}

TEST(BackoffDelayTest, DefaultsDoubleFromOneMillisecondToTheCap) {
  // Index 6 gives 1000 * 64 = 64000. Index 7 would give 128000 and is the first one held at the
  // cap.
  const std::vector<uint64_t> expected = {1000,  2000,  4000,   8000,  16000,
                                          32000, 64000, 100000, 100000};
  for (uint32_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(BackoffDelayMicros(1000, 100000, i), expected[i]) << i;
  }
}

TEST(BackoffDelayTest, CapHoldsForHugeAttemptIndices) {
  // The indices sit on both sides of 32 and 64, where shifting an integer by its full width or
  // more is undefined, so a plain shift by the attempt index would fail here.
  for (uint32_t attempt : {31u, 32u, 63u, 64u, 65u, 127u, 128u, 1000u,
                           std::numeric_limits<uint32_t>::max()}) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(BackoffDelayMicros(1000, 100000, attempt), 100000u);
    EXPECT_EQ(BackoffDelayMicros(1, 3, attempt), 3u);
    EXPECT_EQ(BackoffDelayMicros(1, UINT64_MAX, attempt),
              ReferenceDelay(1, UINT64_MAX, attempt));
  }
  // 2^63 is the largest power of two that fits in 64 bits. One more doubling has to give the cap
  // and not a wrapped 0.
  EXPECT_EQ(BackoffDelayMicros(1, UINT64_MAX, 63), uint64_t{1} << 63);
  EXPECT_EQ(BackoffDelayMicros(1, UINT64_MAX, 64), UINT64_MAX);
}

TEST(BackoffDelayTest, CapHoldsForHugeBaseDelays) {
  // Doubling UINT64_MAX in 64 bits wraps to UINT64_MAX - 1, which looks plausible under a large
  // cap, and doubling 2^63 wraps to 0. The cases with attempt 0 show that the cap holds before any
  // doubling too.
  EXPECT_EQ(BackoffDelayMicros(UINT64_MAX, 100000, 0), 100000u);
  EXPECT_EQ(BackoffDelayMicros(UINT64_MAX, 100000, 1), 100000u);
  EXPECT_EQ(BackoffDelayMicros(UINT64_MAX, UINT64_MAX, 0), UINT64_MAX);
  EXPECT_EQ(BackoffDelayMicros(UINT64_MAX, UINT64_MAX, 1), UINT64_MAX);
  EXPECT_EQ(BackoffDelayMicros(uint64_t{1} << 63, UINT64_MAX, 0),
            uint64_t{1} << 63);
  EXPECT_EQ(BackoffDelayMicros(uint64_t{1} << 63, UINT64_MAX, 1), UINT64_MAX);
  EXPECT_EQ(BackoffDelayMicros(200, 100, 0), 100u) << "base above the cap";
}

TEST(BackoffDelayTest, ZeroBaseOrZeroCapGivesZero) {
  // Zero must come out at any attempt index: a base of 0 stays 0 however often it is doubled, and
  // a cap of 0 wins over any base.
  for (uint32_t attempt : {0u, 5u, 64u, 1000u}) {
    EXPECT_EQ(BackoffDelayMicros(0, 100000, attempt), 0u);
    EXPECT_EQ(BackoffDelayMicros(1000, 0, attempt), 0u);
  }
}

TEST(BackoffDelayTest, MatchesTheCappedPowerOfTwoEverywhere) {
  // The bases meet the caps in different ways: 2^40 lands exactly on 2^62 at attempt 22, while
  // UINT64_MAX / 3 can be doubled once and overflows on the second doubling.
  for (uint64_t base : {uint64_t{1}, uint64_t{3}, uint64_t{1000},
                        uint64_t{1} << 40, UINT64_MAX / 3, UINT64_MAX}) {
    for (uint64_t max_delay : {uint64_t{0}, uint64_t{7}, uint64_t{100000},
                               uint64_t{1} << 62, UINT64_MAX}) {
      // Running to 69 carries even base 1 past 2^64. ASSERT stops at the first mismatch, so one
      // mistake does not print thousands of lines.
      for (uint32_t attempt = 0; attempt < 70; ++attempt) {
        const uint64_t delay = BackoffDelayMicros(base, max_delay, attempt);
        ASSERT_LE(delay, max_delay);
        ASSERT_EQ(delay, ReferenceDelay(base, max_delay, attempt))
            << base << " " << max_delay << " " << attempt;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Jitter

const double kLargestBelowOne = std::nextafter(1.0, 0.0);

TEST(JitterTest, ZeroJitterGivesTheDelayExactly) {
  // A double holds integers exactly up to 2^53, so these delays must survive the trip through
  // floating point unchanged. The draw u must have no influence when the jitter is 0.
  for (uint64_t delay : {uint64_t{0}, uint64_t{1}, uint64_t{1000},
                         uint64_t{100000}, uint64_t{1} << 52}) {
    for (double u : {0.0, 0.25, 0.5, kLargestBelowOne}) {
      EXPECT_EQ(JitteredMicros(delay, 0.0, u), delay) << delay << " " << u;
    }
  }
}

TEST(JitterTest, DefaultJitterSpansThreeQuartersToFiveQuarters) {
  // The factor runs over 1 plus or minus half the jitter, so 0.5 spans 0.75 to 1.25. A draw of 0
  // gives 1000 * 0.75 = 750, and a draw of 0.5 leaves the delay as it is.
  EXPECT_EQ(JitteredMicros(1000, 0.5, 0.0), 750u);
  EXPECT_EQ(JitteredMicros(1000, 0.5, 0.5), 1000u);
  // The factor stays below 1.25 in exact arithmetic; in doubles the largest
  // draw rounds up to the bound itself.
  EXPECT_LE(JitteredMicros(1000, 0.5, kLargestBelowOne), 1250u);
  EXPECT_GE(JitteredMicros(1000, 0.5, kLargestBelowOne), 1249u);
  EXPECT_EQ(JitteredMicros(100000, 0.5, 0.0), 75000u);
}

TEST(JitterTest, StaysWithinTheJitterBounds) {
  for (double jitter : {0.1, 0.5, 1.0, 2.0}) {
    for (uint64_t delay : {uint64_t{1}, uint64_t{999}, uint64_t{100000}}) {
      const double low = (1.0 - jitter / 2) * static_cast<double>(delay);
      const double high = (1.0 + jitter / 2) * static_cast<double>(delay);
      for (int step = 0; step <= 64; ++step) {
        // Draws lie in [0, 1), so step 64, which would be exactly 1.0, is replaced by the largest
        // double below it.
        const double u = std::min(step / 64.0, kLargestBelowOne);
        const uint64_t sleep = JitteredMicros(delay, jitter, u);
        // The result is in whole microseconds, so the lower bound is floored before comparing.
        // With delay 1 and jitter 0.5 the bound is 0.75, yet 0 is a correct answer.
        EXPECT_GE(static_cast<double>(sleep), std::floor(low));
        EXPECT_LE(static_cast<double>(sleep), high);
      }
    }
  }
}

TEST(JitterTest, AJitterAboveTwoCanGiveZero) {
  // Factor range [-1, 3): the lower quarter is negative, the next quarter
  // below one microsecond for a delay of 1.
  EXPECT_EQ(JitteredMicros(1000, 4.0, 0.0), 0u);
  // The factor here is -1 + 4 * 0.1 = -0.6. A negative product has to be clamped, because
  // converting it to an unsigned integer is undefined.
  EXPECT_EQ(JitteredMicros(1000, 4.0, 0.1), 0u);
  // At 0.25 the factor is exactly 0, and at 0.5 it is 1. With delay 1 and a draw of 0.3 it is 0.2,
  // which cuts down to 0 microseconds.
  EXPECT_EQ(JitteredMicros(1000, 4.0, 0.25), 0u);
  EXPECT_EQ(JitteredMicros(1000, 4.0, 0.5), 1000u);
  EXPECT_EQ(JitteredMicros(1, 4.0, 0.3), 0u);
}

TEST(JitterTest, NeverOverflowsTheResult) {
  // UINT64_MAX rounds up to 2^64 as a double, one past what the result can hold, so even a factor
  // of 1 needs saturation.
  EXPECT_EQ(JitteredMicros(UINT64_MAX, 0.0, 0.0), UINT64_MAX);
  EXPECT_EQ(JitteredMicros(UINT64_MAX, 0.5, kLargestBelowOne), UINT64_MAX);
  // Half the range times a factor close to 3 is about 1.5 * 2^64, so the result is pinned at the
  // maximum.
  EXPECT_EQ(JitteredMicros(UINT64_MAX / 2, 4.0, kLargestBelowOne), UINT64_MAX);
  // NaN fails ordinary comparisons and has no integer value, so it needs a defined outcome, and
  // that is no sleep.
  EXPECT_EQ(JitteredMicros(1000, std::nan(""), 0.5), 0u);
}

// ---------------------------------------------------------------------------
// Backoff sleeps

class BackoffTest : public ::testing::Test {
 protected:
  BackoffTest()
      : sink_(std::make_shared<RecordingMetricsSink>()),
        tracer_(std::make_shared<RecordingTracer>()) {
    // The tracer is not put into options_: Backoff receives its span as an argument, and BackOff
    // starts one by hand.
    options_.metrics_sink = sink_;
  }

  void SetDelays(uint64_t base, uint64_t max_delay, double jitter) {
    options_.retry_base_delay_us = base;
    options_.retry_max_delay_us = max_delay;
    options_.retry_jitter_factor = jitter;
  }

  // Backs off once per attempt index into one span, and returns the sleep
  // times recorded in the histogram.
  std::vector<int64_t> BackOff(const std::vector<uint32_t>& attempts) {
    std::unique_ptr<Span> span = tracer_->StartSpan("vellamor.Put");
    for (uint32_t attempt : attempts) {
      internal::Backoff(options_, attempt, span.get());
    }
    // This reads what the sink has gathered since it was last cleared, so a test that calls
    // BackOff twice must clear the sink in between, or the size check fails.
    const std::vector<int64_t> recorded =
        sink_->HistogramValues("vellamor.txn.backoff_us");
    EXPECT_EQ(recorded.size(), attempts.size());
    EXPECT_EQ(tracer_->last().IntValues("backoff_us"), recorded)
        << "the span must carry the same sleep times";
    return recorded;
  }

  std::shared_ptr<RecordingMetricsSink> sink_;
  std::shared_ptr<RecordingTracer> tracer_;
  Options options_;
};

TEST_F(BackoffTest, ZeroJitterSleepsTheCappedDelayExactly) {
  // The delays double from 10 to 20 and 40. The next would be 80, so index 3 and later stay at 50.
  SetDelays(10, 50, 0.0);
  EXPECT_EQ(BackOff({0, 1, 2, 3, 4, 5}),
            (std::vector<int64_t>{10, 20, 40, 50, 50, 50}));
}

TEST_F(BackoffTest, CapHoldsForHugeAttemptIndicesAndBases) {
  SetDelays(1, 3, 0.0);
  EXPECT_EQ(BackOff({63, 64, 1000, std::numeric_limits<uint32_t>::max()}),
            (std::vector<int64_t>{3, 3, 3, 3}));
  sink_->Clear();
  SetDelays(UINT64_MAX, 5, 0.0);
  EXPECT_EQ(BackOff({0, 1, 64}), (std::vector<int64_t>{5, 5, 5}));
}

TEST_F(BackoffTest, DefaultJitterDrawsWithinBounds) {
  SetDelays(100, 100, 0.5);
  // Base and cap are equal, so the attempt index has no effect and differences between sleeps come
  // from the jitter alone.
  std::vector<uint32_t> attempts(40, 3);
  const std::vector<int64_t> sleeps = BackOff(attempts);
  for (int64_t sleep : sleeps) {
    EXPECT_GE(sleep, 75);
    EXPECT_LT(sleep, 125);
  }
  // The sleeps fall on 50 possible values, 75 to 124, so forty equal ones would mean that the draw
  // is stuck.
  EXPECT_GT(std::set<int64_t>(sleeps.begin(), sleeps.end()).size(), 1u)
      << "the jitter never varied";
}

TEST_F(BackoffTest, JitterAboveTwoRecordsZeroSleeps) {
  // The factor range [-1, 3) turns a delay of 2 into [-2, 6). A draw below 0.375 gives less than
  // one microsecond and is recorded as 0, so 64 draws without a zero are practically impossible.
  SetDelays(2, 2, 4.0);
  std::vector<uint32_t> attempts(64, 0);
  const std::vector<int64_t> sleeps = BackOff(attempts);
  size_t zeros = 0;
  for (int64_t sleep : sleeps) {
    EXPECT_GE(sleep, 0);
    EXPECT_LT(sleep, 6);
    zeros += sleep == 0 ? 1 : 0;
  }
  EXPECT_GT(zeros, 0u) << "no draw gave a negative or sub-microsecond sleep";
}

TEST_F(BackoffTest, WithoutSpanOrSinkStillSleeps) {
  SetDelays(1, 1, 0.0);
  internal::Backoff(options_, 0, nullptr);
  EXPECT_EQ(sink_->HistogramValues("vellamor.txn.backoff_us"),
            (std::vector<int64_t>{1}));

  Options bare;
  bare.retry_base_delay_us = 1;
  bare.retry_max_delay_us = 1;
  internal::Backoff(bare, 0, nullptr);  // reports nowhere, must not crash
}

TEST_F(BackoffTest, SleepsAtLeastTheDrawnTime) {
  SetDelays(3000, 3000, 0.0);
  // The steady clock cannot be set back during the sleep. Only a lower bound is checked, because a
  // busy machine may wake the thread late.
  const auto start = std::chrono::steady_clock::now();
  internal::Backoff(options_, 0, nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::microseconds(3000));
}

// ---------------------------------------------------------------------------
// The attempt loop

// A TransactionDB over another database that records how transactions are
// begun and lets a test decide what BeginTransaction returns. It does not
// own the database it wraps.
class ScriptedTransactionDB : public rocksdb::TransactionDB {
 public:
  using BeginFunction = std::function<rocksdb::Transaction*(
      const rocksdb::WriteOptions&, const rocksdb::TransactionOptions&)>;

  // What one BeginTransaction call was given. The options are copied, since the references end
  // with the call, while old_txn is kept just to compare addresses and may point to a destroyed
  // transaction later.
  struct Begin {
    rocksdb::WriteOptions write_options;
    rocksdb::TransactionOptions txn_options;
    rocksdb::Transaction* old_txn;
  };

  ScriptedTransactionDB(rocksdb::DB* base, BeginFunction begin)
      : TransactionDB(base), begin_(std::move(begin)) {}
  // The RocksDB base class deletes db_ in its destructor. Clearing the pointer first leaves the
  // wrapped database to its real owner and avoids a double delete.
  ~ScriptedTransactionDB() override { db_ = nullptr; }

  const std::vector<Begin>& begins() const { return begins_; }

  rocksdb::Transaction* BeginTransaction(
      const rocksdb::WriteOptions& write_options,
      const rocksdb::TransactionOptions& txn_options,
      rocksdb::Transaction* old_txn) override {
    // Recorded before begin_ runs, so a call for which the script returns null is counted as well.
    // The script does not receive old_txn, so it can only make a new transaction or refuse.
    begins_.push_back(Begin{write_options, txn_options, old_txn});
    return begin_(write_options, txn_options);
  }
  // The remaining overrides are there so that the class can be instantiated. They give empty or
  // unsupported answers, and the tests do not depend on them.
  rocksdb::Transaction* GetTransactionByName(
      const rocksdb::TransactionName&) override {
    return nullptr;
  }
  void GetAllPreparedTransactions(
      std::vector<rocksdb::Transaction*>*) override {}
  std::unordered_multimap<uint32_t, rocksdb::KeyLockInfo> GetLockStatusData()
      override {
    return {};
  }
  std::vector<rocksdb::DeadlockPath> GetDeadlockInfoBuffer() override {
    return {};
  }
  void SetDeadlockInfoBufferSize(uint32_t) override {}
  std::pair<Status, std::shared_ptr<const rocksdb::Snapshot>>
  CreateTimestampedSnapshot(rocksdb::TxnTimestamp) override {
    return {Status::NotSupported(), nullptr};
  }
  std::shared_ptr<const rocksdb::Snapshot> GetTimestampedSnapshot(
      rocksdb::TxnTimestamp) const override {
    return nullptr;
  }
  void ReleaseTimestampedSnapshotsOlderThan(rocksdb::TxnTimestamp) override {}
  Status GetTimestampedSnapshots(
      rocksdb::TxnTimestamp, rocksdb::TxnTimestamp,
      std::vector<std::shared_ptr<const rocksdb::Snapshot>>&) const override {
    return Status::NotSupported();
  }

 private:
  BeginFunction begin_;
  std::vector<Begin> begins_;
};

// One of the two writers, with the names its loop reports under.
struct Writer {
  // Also the suffix of the test instance, so it must be a valid gtest name.
  const char* name;
  TracedOpKind kind;
  // The message without the "Operation timed out: " that Status::ToString puts in front.
  const char* exhausted;
  const char* retry_total;
  const char* commit_us;
  const char* attempts;
  const char* timed_out_total;
  const char* error_total;
};

// Apart from the kind these are strings matched to the fields by position, so two swapped entries
// would compile and fail later as a wrong metric name.
const Writer kPutWriter{"Put",
                        TracedOpKind::kPut,
                        "Put exceeded max_retries",
                        "vellamor.put.retry_total",
                        "vellamor.put.commit_us",
                        "vellamor.put.attempts",
                        "vellamor.put.timed_out_total",
                        "vellamor.put.error_total"};
const Writer kDeleteWriter{"Delete",
                           TracedOpKind::kDelete,
                           "Delete exceeded max_retries",
                           "vellamor.delete.retry_total",
                           "vellamor.delete.commit_us",
                           "vellamor.delete.attempts",
                           "vellamor.delete.timed_out_total",
                           "vellamor.delete.error_total"};

// What the loop did, as seen from outside.
struct LoopRun {
  Status status;
  // Copied out of the TracedOp, which lives only as long as Run.
  int32_t attempts = 0;
  int32_t staged_writes = 0;
  uint64_t wait_us = 0;
  std::vector<uint32_t> backoffs;  // attempt index of every backoff
};

class AttemptLoopTest : public StoreTest,
                        public ::testing::WithParamInterface<Writer> {
 protected:
  using Attempt = std::function<AttemptResult(rocksdb::Transaction*)>;
  using BackoffHook = std::function<void(uint32_t)>;

  AttemptLoopTest() {
    // Three attempts are enough to tell first, middle and last apart, and a time-out of one
    // millisecond makes a real lock conflict fail quickly.
    options_.max_retries = 3;
    options_.lock_timeout_ms = 1;
  }

  const Writer& writer() const { return GetParam(); }

  // Runs the loop of the writer under test on `db` (the store's database
  // when null). The backoff records its attempt index, checks that it comes
  // after the retry counter and the event, and then calls `on_backoff`.
  LoopRun Run(const Attempt& attempt, const BackoffHook& on_backoff = nullptr,
              rocksdb::TransactionDB* db = nullptr) {
    if (db == nullptr) db = RocksDbAccess::db(store());
    LoopRun run;
    TracedOp op(writer().kind, options_, "key", "value");
    auto backoff = [&](uint32_t i, Span* span) {
      // Recorded before the checks, so the list already includes the current retry: in the first
      // backoff the counter and the events must both stand at 1. The sink therefore has to hold
      // nothing from an earlier Run, and tests that loop clear it first.
      run.backoffs.push_back(i);
      EXPECT_EQ(span, op.span());
      EXPECT_EQ(sink_->Count(writer().retry_total), run.backoffs.size())
          << "the retry is counted before the backoff";
      EXPECT_EQ(tracer_->last().events.size(), run.backoffs.size())
          << "the event is added before the backoff";
      if (on_backoff) on_backoff(i);
    };
    auto counted_attempt = [&](rocksdb::Transaction* txn) {
      EXPECT_NE(txn, nullptr);
      EXPECT_EQ(op.staged_writes, 0) << "staged writes not reset";
      // The attempt is counted before its body runs, and each earlier attempt ended in one
      // backoff. The third attempt thus sees two backoffs and op.attempts at 3.
      EXPECT_EQ(op.attempts, static_cast<int32_t>(run.backoffs.size()) + 1);
      return attempt(txn);
    };
    run.status =
        internal::RunAttemptLoop(db, options_, &op, backoff, counted_attempt);
    run.attempts = op.attempts;
    run.staged_writes = op.staged_writes;
    run.wait_us = op.wait_us;
    return run;
  }

  std::vector<std::string> Events() { return tracer_->last().events; }
};

TEST_P(AttemptLoopTest, ExhaustsAfterExactlyMaxRetriesAttempts) {
  Open();
  std::set<rocksdb::TransactionID> txn_ids;
  const Attempt attempt = [&](rocksdb::Transaction* txn) {
    // RocksDB assigns a new id whenever a transaction is begun, even when the object is reused, so
    // ids tell attempts apart where addresses could not.
    txn_ids.insert(txn->GetID());
    EXPECT_TRUE(
        txn->Put(Handle(store(), Family::kUserKv), "staged", "never").ok());
    return AttemptResult::Retry(internal::event::kRetryUserKeyLock);
  };
  // The failed attempt's locks are released before its backoff: a writer
  // that slept holding them kept everyone it collided with waiting too.
  const LoopRun run = Run(attempt, [&](uint32_t) {
    EXPECT_TRUE(CanLock(store(), Family::kUserKv, "staged"));
    // Three sleeps of at least 2000 microseconds give the wait a known minimum of 6000, which is
    // checked below.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });

  EXPECT_TRUE(run.status.IsTimedOut()) << run.status.ToString();
  EXPECT_EQ(run.status.ToString(),
            std::string("Operation timed out: ") + writer().exhausted);
  EXPECT_EQ(run.attempts, 3);
  EXPECT_EQ(txn_ids.size(), 3u) << "every attempt needs a fresh transaction";
  // Index 2 belongs to the last attempt: the loop backs off after it too, before it finds that no
  // attempts are left.
  EXPECT_EQ(run.backoffs, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(sink_->Count(writer().retry_total), 3u);
  EXPECT_EQ(sink_->CounterTotal(writer().retry_total), 3);
  EXPECT_EQ(Events(), std::vector<std::string>(3, "retry.user_key_lock"));
  EXPECT_EQ(sink_->Count(writer().commit_us), 0u);
  EXPECT_EQ(sink_->HistogramValues(writer().attempts),
            (std::vector<int64_t>{3}));
  EXPECT_EQ(sink_->CounterTotal(writer().timed_out_total), 1);
  EXPECT_EQ(tracer_->last().String("status"), "timed_out");

  // The wait covers every backoff, and is reported.
  EXPECT_GE(run.wait_us, 3 * 2000u);
  // The histogram must carry the same number as the operation, as a single sample for the whole
  // call and not one per backoff.
  EXPECT_EQ(sink_->HistogramValues("vellamor.txn.wait_us"),
            (std::vector<int64_t>{static_cast<int64_t>(run.wait_us)}));

  // Nothing of the discarded attempts remains, and no lock is left behind.
  EXPECT_EQ(RawGet(store(), Family::kUserKv, "staged"), std::nullopt);
  EXPECT_TRUE(CanLock(store(), Family::kUserKv, "staged"));
}

TEST_P(AttemptLoopTest, SingleAttemptStillBacksOffBeforeGivingUp) {
  // max_retries counts attempts in total, so 1 means a single try and no second one.
  options_.max_retries = 1;
  Open();
  const LoopRun run = Run([](rocksdb::Transaction*) {
    return AttemptResult::Retry(internal::event::kRetryDedupLock);
  });
  EXPECT_TRUE(run.status.IsTimedOut());
  EXPECT_EQ(run.attempts, 1);
  EXPECT_EQ(run.backoffs, (std::vector<uint32_t>{0}));
  EXPECT_EQ(Events(), (std::vector<std::string>{"retry.dedup_lock"}));
}

TEST_P(AttemptLoopTest, NoAttemptWhenMaxRetriesIsNotPositive) {
  // The smallest int32_t catches arithmetic that overflows or turns unsigned on a negative limit,
  // which would run the loop for a very long time.
  for (int32_t max_retries : {0, -1, std::numeric_limits<int32_t>::min()}) {
    SCOPED_TRACE(max_retries);
    options_.max_retries = max_retries;
    Open();
    // Clears the previous round's recordings, along with whatever opening the store may have
    // reported.
    ClearRecordings();
    bool called = false;
    // The wrapper still begins real transactions, so an attempt made by mistake would run normally
    // and be seen in begins() instead of crashing.
    ScriptedTransactionDB db(
        RocksDbAccess::db(store()), [&](const rocksdb::WriteOptions& w,
                                        const rocksdb::TransactionOptions& t) {
          return RocksDbAccess::db(store())->BeginTransaction(w, t);
        });
    const LoopRun run = Run(
        [&](rocksdb::Transaction*) {
          called = true;
          return AttemptResult::Commit();
        },
        nullptr, &db);

    EXPECT_EQ(run.status.ToString(),
              std::string("Operation timed out: ") + writer().exhausted);
    EXPECT_FALSE(called);
    EXPECT_TRUE(db.begins().empty()) << "a transaction was begun";
    EXPECT_TRUE(run.backoffs.empty());
    EXPECT_EQ(run.attempts, 0);
    EXPECT_EQ(run.wait_us, 0u);
    // The number of attempts is reported even when it is 0, whereas a wait of 0 is left out of its
    // histogram.
    EXPECT_EQ(sink_->HistogramValues(writer().attempts),
              (std::vector<int64_t>{0}));
    EXPECT_EQ(sink_->Count("vellamor.txn.wait_us"), 0u);
    EXPECT_EQ(sink_->Count(writer().retry_total), 0u);
    EXPECT_EQ(sink_->CounterTotal(writer().timed_out_total), 1);
    EXPECT_EQ(tracer_->last().Int("attempts"), 0);
  }
}

TEST_P(AttemptLoopTest, FinalStatusesEndTheLoopAtOnce) {
  Open();
  for (const Status& final_status :
       {Status::NotFound(), Status::Corruption("refcount underflow"),
        Status::InvalidArgument("x"), Status::IOError("x"),
        // A lock time-out outside a retry point (such as a failed count
        // update) is final too.
        Status::TimedOut(Status::kLockTimeout), Status::Busy()}) {
    SCOPED_TRACE(final_status.ToString());
    ClearRecordings();
    const LoopRun run = Run([&](rocksdb::Transaction* txn) {
      // Something is staged so that the checks below can tell a discarded attempt from one that
      // had nothing to write.
      EXPECT_TRUE(
          txn->Put(Handle(store(), Family::kUserKv), "staged", "x").ok());
      return AttemptResult::Finish(final_status);
    });
    // Code, subcode and text are compared one by one, because equality of RocksDB statuses looks
    // at the code alone and would miss a lost subcode.
    EXPECT_EQ(run.status.code(), final_status.code());
    EXPECT_EQ(run.status.subcode(), final_status.subcode());
    EXPECT_EQ(run.status.ToString(), final_status.ToString());
    EXPECT_EQ(run.attempts, 1);
    EXPECT_TRUE(run.backoffs.empty());
    EXPECT_EQ(sink_->Count(writer().retry_total), 0u);
    EXPECT_EQ(sink_->Count(writer().commit_us), 0u);
    EXPECT_EQ(sink_->Count("vellamor.txn.wait_us"), 0u);
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(RawGet(store(), Family::kUserKv, "staged"), std::nullopt)
        << "a finished attempt must not commit";
    EXPECT_TRUE(CanLock(store(), Family::kUserKv, "staged"));
  }
}

// A deadlock refusal can come from any locking step, not only the retry
// points; the loop retries it, while every other final status (a plain Busy
// and a lock time-out included, as FinalStatusesEndTheLoopAtOnce shows) ends
// the loop.
TEST_P(AttemptLoopTest, RetriesAFinishWithADeadlock) {
  Open();
  int calls = 0;
  const LoopRun run = Run([&](rocksdb::Transaction*) {
    // The first call returns the deadlock and the second commits an empty transaction, so exactly
    // one retry is expected, under an event name of its own.
    return ++calls == 1 ? AttemptResult::Finish(Status::Busy(Status::kDeadlock))
                        : AttemptResult::Commit();
  });
  EXPECT_TRUE(run.status.ok()) << run.status.ToString();
  EXPECT_EQ(run.attempts, 2);
  EXPECT_EQ(run.backoffs, (std::vector<uint32_t>{0}));
  EXPECT_EQ(Events(), (std::vector<std::string>{"retry.deadlock"}));
  EXPECT_EQ(sink_->CounterTotal(writer().retry_total), 1);
}

TEST_P(AttemptLoopTest, OkFinishReturnsOkWithoutCommitting) {
  Open();
  const LoopRun run = Run([&](rocksdb::Transaction* txn) {
    EXPECT_TRUE(txn->Put(Handle(store(), Family::kUserKv), "k", "v").ok());
    // Finish ends the loop without a commit even when its status is OK, so the staged "k" is
    // thrown away. An attempt that wants its writes kept has to return Commit.
    return AttemptResult::Finish(Status::OK());
  });
  EXPECT_TRUE(run.status.ok());
  EXPECT_EQ(sink_->Count(writer().commit_us), 0u);
  EXPECT_EQ(RawGet(store(), Family::kUserKv, "k"), std::nullopt);
}

TEST_P(AttemptLoopTest, CommitsAndTimesTheCommit) {
  Open();
  const LoopRun run = Run([&](rocksdb::Transaction* txn) {
    EXPECT_TRUE(txn->Put(Handle(store(), Family::kUserKv), "k", "v").ok());
    return AttemptResult::Commit();
  });
  EXPECT_TRUE(run.status.ok()) << run.status.ToString();
  EXPECT_EQ(RawGet(store(), Family::kUserKv, "k"), "v");
  EXPECT_EQ(run.attempts, 1);
  // A first attempt that succeeds has waited for nothing, so wait_us stays 0 and no sample is
  // reported.
  EXPECT_EQ(run.wait_us, 0u);
  EXPECT_EQ(sink_->HistogramValues(writer().commit_us).size(), 1u);
  EXPECT_EQ(sink_->Count(writer().retry_total), 0u);
  EXPECT_EQ(sink_->Count("vellamor.txn.wait_us"), 0u);
  EXPECT_EQ(tracer_->last().String("status"), "ok");
}

TEST_P(AttemptLoopTest, RetriesARealLockTimeoutAndThenSucceeds) {
  Open();
  // Held through a pointer so that the backoff hook can release it. The first attempt then meets a
  // real conflict and the second finds the key free.
  auto holder = std::make_unique<RowLock>(store(), Family::kUserKv, "k");
  std::vector<Status> reads;
  const LoopRun run = Run(
      [&](rocksdb::Transaction* txn) {
        std::string ignored;
        const Status s = txn->GetForUpdate(rocksdb::ReadOptions(),
                                           Handle(store(), Family::kUserKv),
                                           "k", &ignored, /*exclusive=*/true);
        reads.push_back(s);
        // The attempt decides for itself which failures are retry points. Returned through Finish,
        // the same lock time-out would end the loop.
        if (IsRetryable(s)) {
          return AttemptResult::Retry(internal::event::kRetryUserKeyLock);
        }
        EXPECT_TRUE(txn->Put(Handle(store(), Family::kUserKv), "k", "v").ok());
        return AttemptResult::Commit();
      },
      [&](uint32_t) { holder.reset(); });

  EXPECT_TRUE(run.status.ok()) << run.status.ToString();
  // ASSERT, because the lines below index both entries.
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_TRUE(reads[0].IsTimedOut()) << reads[0].ToString();
  EXPECT_EQ(reads[0].subcode(), Status::kLockTimeout);
  // The key was never written, so the second read finds nothing, yet it holds the lock that the
  // following Put relies on.
  EXPECT_TRUE(reads[1].IsNotFound());
  EXPECT_EQ(run.attempts, 2);
  EXPECT_EQ(run.backoffs, (std::vector<uint32_t>{0}));
  EXPECT_EQ(Events(), (std::vector<std::string>{"retry.user_key_lock"}));
  EXPECT_EQ(sink_->CounterTotal(writer().retry_total), 1);
  EXPECT_EQ(sink_->HistogramValues(writer().attempts),
            (std::vector<int64_t>{2}));
  EXPECT_EQ(RawGet(store(), Family::kUserKv, "k"), "v");
}

TEST_P(AttemptLoopTest, BeginsEveryAttemptWithTheStoreLockTimeout) {
  // To RocksDB 0 means not waiting at all, and a negative value means the database's own default
  // time-out. Both must arrive unchanged instead of being treated as unset.
  for (int32_t timeout : {1234, 0, -1}) {
    SCOPED_TRACE(timeout);
    options_.lock_timeout_ms = timeout;
    Open();
    ClearRecordings();
    // Collects the address of each transaction handed to the loop, to compare with the old_txn of
    // the next call. The addresses are not dereferenced.
    std::vector<rocksdb::Transaction*> begun;
    ScriptedTransactionDB db(
        RocksDbAccess::db(store()), [&](const rocksdb::WriteOptions& w,
                                        const rocksdb::TransactionOptions& t) {
          begun.push_back(RocksDbAccess::db(store())->BeginTransaction(w, t));
          return begun.back();
        });
    Run(
        [](rocksdb::Transaction*) {
          return AttemptResult::Retry(internal::event::kRetryUserKeyLock);
        },
        nullptr, &db);
    ASSERT_EQ(db.begins().size(), 3u);
    // Snapshot and expiration are compared with RocksDB's defaults, so an option set by accident
    // shows up here.
    const rocksdb::TransactionOptions defaults;
    for (size_t i = 0; i < db.begins().size(); ++i) {
      const ScriptedTransactionDB::Begin& begin = db.begins()[i];
      EXPECT_EQ(begin.txn_options.lock_timeout, static_cast<int64_t>(timeout));
      EXPECT_EQ(begin.txn_options.set_snapshot, defaults.set_snapshot);
      EXPECT_EQ(begin.txn_options.expiration, defaults.expiration);
      // Writers that lock shared objects in opposite orders are told of the
      // deadlock at once instead of waiting out the time-out.
      EXPECT_TRUE(begin.txn_options.deadlock_detect);
      EXPECT_FALSE(begin.write_options.sync);
      EXPECT_FALSE(begin.write_options.disableWAL);
      // Without a pool the first attempt begins a new transaction; every
      // later one hands in the previous attempt's to be begun again (this
      // database makes a new one each time instead).
      EXPECT_EQ(begin.old_txn, i == 0 ? nullptr : begun[i - 1]);
    }
  }
}

TEST_P(AttemptLoopTest, NullTransactionIsAnIOErrorAndNotRetried) {
  Open();
  // The script refuses every transaction. The refused attempt still counts in op.attempts,
  // although its body never runs.
  ScriptedTransactionDB db(
      RocksDbAccess::db(store()),
      [](const rocksdb::WriteOptions&, const rocksdb::TransactionOptions&) {
        return nullptr;
      });
  bool called = false;
  const LoopRun run = Run(
      [&](rocksdb::Transaction*) {
        called = true;
        return AttemptResult::Commit();
      },
      nullptr, &db);
  EXPECT_EQ(run.status.ToString(), "IO error: BeginTransaction returned null");
  EXPECT_FALSE(called);
  // One call shows that the loop gave up at once. A retry would have asked the database again.
  EXPECT_EQ(db.begins().size(), 1u);
  EXPECT_EQ(run.attempts, 1);
  EXPECT_TRUE(run.backoffs.empty());
  EXPECT_EQ(sink_->CounterTotal(writer().error_total), 1);
  EXPECT_EQ(tracer_->last().String("status"), "io_error");
}

// Commit conflicts need a database that detects them at commit: an
// optimistic one, behind the scripted TransactionDB.
class CommitConflictTest : public AttemptLoopTest {
 protected:
  void SetUp() override {
    Open();
    rocksdb::Options db_options;
    db_options.create_if_missing = true;
    rocksdb::OptimisticTransactionDB* raw = nullptr;
    ASSERT_TRUE(rocksdb::OptimisticTransactionDB::Open(
                    db_options, dir_.Child("optimistic"), &raw)
                    .ok());
    optimistic_.reset(raw);
    // GetBaseDB gives the plain database inside the optimistic one, which keeps ownership of it.
    // The wrapper exists because the loop takes a TransactionDB, and an optimistic database is not
    // one.
    scripted_ = std::make_unique<ScriptedTransactionDB>(
        optimistic_->GetBaseDB(), [this](const rocksdb::WriteOptions& w,
                                         const rocksdb::TransactionOptions&) {
          // The loop's transaction options are ignored, because optimistic transactions have an
          // options type of their own and take no row locks that could time out.
          return optimistic_->BeginTransaction(w);
        });
  }
  void TearDown() override {
    // The wrapper holds a pointer into the optimistic database, so it is dropped first.
    scripted_.reset();
    optimistic_.reset();
  }

  // An attempt that reads and writes "k", while another writer changes "k"
  // underneath the first `conflicts` attempts.
  Attempt ConflictingAttempt(int conflicts) {
    // n is kept inside the closure and survives from one attempt to the next, which is why the
    // lambda is mutable. Each call of ConflictingAttempt starts again at 0.
    return [this, conflicts, n = 0](rocksdb::Transaction* txn) mutable {
      std::string ignored;
      // On an optimistic transaction this takes no lock but notes the key's version for validation
      // at commit. The status is waived because "k" does not exist the first time.
      txn->GetForUpdate(rocksdb::ReadOptions(), "k", &ignored)
          .PermitUncheckedError();
      if (n++ < conflicts) {
        // Written outside the transaction and after its read, so the version noted above is out of
        // date and the commit is refused as a conflict. Before the read, the same write would go
        // unnoticed.
        EXPECT_TRUE(
            optimistic_->Put(rocksdb::WriteOptions(), "k", "theirs").ok());
      }
      EXPECT_TRUE(txn->Put("k", "mine").ok());
      return AttemptResult::Commit();
    };
  }

  std::string Value() {
    std::string value;
    EXPECT_TRUE(optimistic_->Get(rocksdb::ReadOptions(), "k", &value).ok());
    return value;
  }

  std::unique_ptr<rocksdb::OptimisticTransactionDB> optimistic_;
  std::unique_ptr<ScriptedTransactionDB> scripted_;
};

TEST_P(CommitConflictTest, RetriesARetryableCommitFailure) {
  // With one conflict the first commit fails against "theirs", and the second attempt reads that
  // value and replaces it with "mine".
  const LoopRun run = Run(ConflictingAttempt(1), nullptr, scripted_.get());
  EXPECT_TRUE(run.status.ok()) << run.status.ToString();
  EXPECT_EQ(Value(), "mine");
  EXPECT_EQ(run.attempts, 2);
  EXPECT_EQ(run.backoffs, (std::vector<uint32_t>{0}));
  EXPECT_EQ(Events(), (std::vector<std::string>{"retry.commit"}));
  EXPECT_EQ(sink_->CounterTotal(writer().retry_total), 1);
  EXPECT_EQ(sink_->HistogramValues(writer().commit_us).size(), 2u)
      << "both commits are timed, the failed one too";
}

TEST_P(CommitConflictTest, ExhaustsOnCommitFailuresAlone) {
  // 100 is far more than the three attempts allowed, so each commit is refused and the loop can
  // end only by running out.
  const LoopRun run = Run(ConflictingAttempt(100), nullptr, scripted_.get());
  EXPECT_EQ(run.status.ToString(),
            std::string("Operation timed out: ") + writer().exhausted);
  // The outside writes went in directly, so the last of them stands and nothing of the refused
  // commits is left.
  EXPECT_EQ(Value(), "theirs");
  EXPECT_EQ(run.attempts, 3);
  EXPECT_EQ(run.backoffs, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(Events(), std::vector<std::string>(3, "retry.commit"));
  EXPECT_EQ(sink_->HistogramValues(writer().commit_us).size(), 3u);
  EXPECT_EQ(sink_->CounterTotal(writer().timed_out_total), 1);
}

// Runs each case once per writer and ends the test name in Put or Delete, so a failure says which
// names were wrong.
INSTANTIATE_TEST_SUITE_P(Writers, AttemptLoopTest,
                         ::testing::Values(kPutWriter, kDeleteWriter),
                         [](const ::testing::TestParamInfo<Writer>& info) {
                           return std::string(info.param.name);
                         });
// gtest instantiates by suite, so the derived fixture needs its own line. Without it the two
// commit conflict cases would not run.
INSTANTIATE_TEST_SUITE_P(Writers, CommitConflictTest,
                         ::testing::Values(kPutWriter, kDeleteWriter),
                         [](const ::testing::TestParamInfo<Writer>& info) {
                           return std::string(info.param.name);
                         });

// The loop with the store's own backoff: the sleeps are reported on the span
// and the sink between the retries.
class AttemptLoopWithStoreBackoffTest : public StoreTest {};

TEST_F(AttemptLoopWithStoreBackoffTest, ReportsEveryBackoffOnTheSpan) {
  options_.max_retries = 2;
  // Attempt 0 sleeps 5 microseconds. Attempt 1 would sleep 10 and is capped at 8, so the two
  // sleeps differ and their order can be checked.
  options_.retry_base_delay_us = 5;
  options_.retry_max_delay_us = 8;
  options_.retry_jitter_factor = 0.0;
  Open();
  TracedOp op(TracedOpKind::kPut, options_, "k", "v");
  const Status s = internal::RunAttemptLoop(
      RocksDbAccess::db(store()), options_, &op,
      [&](uint32_t i, Span* span) { internal::Backoff(options_, i, span); },
      [](rocksdb::Transaction*) {
        return AttemptResult::Retry(internal::event::kRetryUserKeyLock);
      });
  EXPECT_TRUE(s.IsTimedOut());
  EXPECT_EQ(sink_->HistogramValues("vellamor.txn.backoff_us"),
            (std::vector<int64_t>{5, 8}));
  const RecordedSpan span = tracer_->last();
  std::vector<std::string> during;
  for (const std::string& call : span.calls) {
    // rfind with position 0 tests for a prefix. Other attributes on the span are skipped, so the
    // expected list pins just the order of events and sleeps: each event comes before the backoff
    // it leads to.
    if (call.rfind("event:", 0) == 0 || call.rfind("int:backoff_us", 0) == 0) {
      during.push_back(call);
    }
  }
  EXPECT_EQ(during, (std::vector<std::string>{
                        "event:retry.user_key_lock", "int:backoff_us=5",
                        "event:retry.user_key_lock", "int:backoff_us=8"}));
}

}  // namespace
}  // namespace testing
}  // namespace vellamor
