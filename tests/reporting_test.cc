// Copyright 2026 The Vellamor Authors.

#include "reporting.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "rocksdb/statistics.h"
#include "rocksdb/utilities/transaction_db.h"
#include "rocksdb_access.h"
#include "testing/recording_metrics_sink.h"
#include "testing/recording_tracer.h"
#include "testing/test_store.h"

namespace vellamor {
namespace testing {
namespace {

using internal::RocksDbAccess;
using internal::StatusLabel;
using internal::TracedOp;
using internal::TracedOpKind;
using Kind = RecordingMetricsSink::Kind;
using Call = RecordingMetricsSink::Call;
using rocksdb::Status;

// ---------------------------------------------------------------------------
// The operation table

// Every row names its own operation only: a metric copied from another row
// would report one operation's figures under another's name.
struct RowCase {
  // Selects the row that internal::NamesOf looks up. The other fields state what that row must
  // contain.
  TracedOpKind kind;
  // Ends in a dot on purpose. With "vellamor.put." a name such as "vellamor.put_many.calls" fails
  // the prefix check, which "vellamor.put" without the dot would let through.
  const char* metric_prefix;
  // Must begin with the nine characters "vellamor.", because the check of the exhausted message
  // cuts that many off to get the bare operation name.
  const char* span;
  // Decides whether the names under writes, the exhausted message included, must be filled or
  // empty.
  bool writes;
  bool stores_values;  // reports per key/value pair
  bool batch;          // reports its batch size
};

class OperationNamesTest : public ::testing::TestWithParam<RowCase> {};

// Checks a row in two directions: names that apply to the operation must be present and carry its
// prefix, and names that do not apply must be empty. Names that apply are gathered in metrics on
// the way, and the prefix is checked once at the end.
TEST_P(OperationNamesTest, RowNamesItsOwnOperation) {
  const RowCase& c = GetParam();
  const internal::OperationNames& names = internal::NamesOf(c.kind);
  EXPECT_EQ(names.span, c.span);
  // These six names are required of each kind, so they go into the list without a condition. An
  // empty one would fail the prefix check at the end, since an empty string does not start with
  // the prefix.
  std::vector<std::string_view> metrics = {names.calls,
                                           names.latency,
                                           names.outcome.ok,
                                           names.outcome.not_found,
                                           names.outcome.timed_out,
                                           names.outcome.error};
  const std::vector<std::string_view> write_names = {
      names.writes.attempts, names.writes.batch_writes,
      names.writes.retry_total, names.writes.commit_us};
  for (std::string_view name : write_names) {
    // Compares two booleans, so it fails both for a write operation that lacks a name and for a
    // read operation that has one. The loop over the pair names works the same way with
    // stores_values.
    EXPECT_EQ(name.empty(), !c.writes) << name;
    if (c.writes) metrics.push_back(name);
  }
  const std::vector<std::string_view> pair_names = {
      names.pairs.normalize_us,         names.pairs.sha256_us,
      names.pairs.dedup_hit_total,      names.pairs.dedup_miss_total,
      names.pairs.object_created_total, names.pairs.noop_overwrite_total,
      names.pairs.object_renewed_total};
  for (std::string_view name : pair_names) {
    EXPECT_EQ(name.empty(), !c.stores_values) << name;
    if (c.stores_values) metrics.push_back(name);
  }
  EXPECT_EQ(names.value_bytes.empty(), !c.stores_values);
  if (c.stores_values) metrics.push_back(names.value_bytes);
  EXPECT_EQ(names.batch_size.empty(), !c.batch);
  if (c.batch) metrics.push_back(names.batch_size);
  EXPECT_EQ(names.writes.exhausted.empty(), !c.writes);
  if (c.writes) {
    // The exhausted text is a message, not a metric, so it is checked here and kept out of the
    // prefix list. For "vellamor.Put", substr(9) leaves "Put" and the expected text is "Put
    // exceeded max_retries".
    EXPECT_EQ(std::string(names.writes.exhausted),
              std::string(c.span).substr(9) + " exceeded max_retries");
  }
  for (std::string_view name : metrics) {
    // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means
    // "starts with". A prefix found later in the name, or not at all, gives npos.
    EXPECT_EQ(name.rfind(c.metric_prefix, 0), 0u) << name;
  }
}

// The three flags are writes, stores_values and batch, in that order. They vary independently:
// Delete writes but stores no values, and GetMany reports a batch size without writing. A new
// operation kind needs a row here to be covered.
INSTANTIATE_TEST_SUITE_P(
    Rows, OperationNamesTest,
    ::testing::Values(RowCase{TracedOpKind::kPut, "vellamor.put.",
                              "vellamor.Put", true, true, false},
                      RowCase{TracedOpKind::kGet, "vellamor.get.",
                              "vellamor.Get", false, false, false},
                      RowCase{TracedOpKind::kDelete, "vellamor.delete.",
                              "vellamor.Delete", true, false, false},
                      RowCase{TracedOpKind::kPutMany, "vellamor.put_many.",
                              "vellamor.PutMany", true, true, true},
                      RowCase{TracedOpKind::kGetMany, "vellamor.get_many.",
                              "vellamor.GetMany", false, false, true}));

// ---------------------------------------------------------------------------
// Status labels

struct LabelCase {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters, digits and underscores.
  const char* what;
  Status status;
  const char* label;
};

class StatusLabelTest : public ::testing::TestWithParam<LabelCase> {};

// The label depends on the status code alone. Messages and subcodes in the table must not change
// it.
TEST_P(StatusLabelTest, NamesTheCode) {
  EXPECT_EQ(StatusLabel(GetParam().status), GetParam().label);
}

// Several rows pair a plain status with one of the same code and a different subcode: NoSpace is
// an IOError, MemoryLimit an Aborted, and kDeadlock a Busy, so each shares the plain label. Codes
// without a label of their own fall into "other", which keeps the set of labels small and fixed.
INSTANTIATE_TEST_SUITE_P(
    Codes, StatusLabelTest,
    ::testing::Values(
        LabelCase{"ok", Status::OK(), "ok"},
        LabelCase{"not_found", Status::NotFound(), "not_found"},
        LabelCase{"not_found_message", Status::NotFound("Object expired"),
                  "not_found"},
        LabelCase{"corruption", Status::Corruption("x"), "corruption"},
        LabelCase{"not_supported",
                  Status::NotSupported("estimate-num-keys not available"),
                  "other"},
        LabelCase{"invalid_argument", Status::InvalidArgument("db is closed"),
                  "invalid_argument"},
        LabelCase{"io_error", Status::IOError("x"), "io_error"},
        LabelCase{"io_error_no_space", Status::NoSpace("x"), "io_error"},
        LabelCase{"timed_out", Status::TimedOut("x"), "timed_out"},
        LabelCase{"lock_timeout", Status::TimedOut(Status::kLockTimeout),
                  "timed_out"},
        LabelCase{"aborted", Status::Aborted(), "aborted"},
        LabelCase{"memory_limit", Status::MemoryLimit(), "aborted"},
        LabelCase{"busy", Status::Busy(), "busy"},
        LabelCase{"deadlock", Status::Busy(Status::kDeadlock), "busy"},
        LabelCase{"try_again", Status::TryAgain(), "try_again"},
        LabelCase{"merge_in_progress", Status::MergeInProgress(), "other"},
        LabelCase{"incomplete", Status::Incomplete(), "other"},
        LabelCase{"shutdown", Status::ShutdownInProgress(), "other"},
        LabelCase{"expired", Status::Expired(), "other"},
        LabelCase{"compaction_too_large", Status::CompactionTooLarge(),
                  "other"},
        LabelCase{"column_family_dropped", Status::ColumnFamilyDropped(),
                  "other"}),
    [](const ::testing::TestParamInfo<LabelCase>& info) {
      // Replaces the numeric suffix that GoogleTest would use by default, so a failure shows the
      // row's own word.
      return std::string(info.param.what);
    });

// ---------------------------------------------------------------------------
// Opening and finishing steps

// Span calls with the latency value blanked.
std::vector<std::string> WithoutLatency(std::vector<std::string> calls) {
  // The vector was taken by value, so blanking changes a copy and leaves the recorded span alone.
  // "int:latency_us=42" becomes "int:latency_us=*", while other entries pass through unchanged;
  // the entry stays in place, so its position can still be compared.
  for (std::string& call : calls) {
    if (call.rfind("int:latency_us=", 0) == 0) call = "int:latency_us=*";
  }
  return calls;
}

// Gives each test a fresh sink and tracer wired into options_. Tests build a TracedOp from these
// options and then read back what it sent to the two recorders.
class TracedOpTest : public ::testing::Test {
 protected:
  TracedOpTest()
      : sink_(std::make_shared<RecordingMetricsSink>()),
        tracer_(std::make_shared<RecordingTracer>()) {
    // The options share ownership with the fixture, which keeps pointers of the concrete recording
    // types so that tests can query what the interfaces received.
    options_.metrics_sink = sink_;
    options_.tracer = tracer_;
  }

  std::shared_ptr<RecordingMetricsSink> sink_;
  std::shared_ptr<RecordingTracer> tracer_;
  Options options_;
};

// Covers what the constructor sends before any work is done: the call counter, the value size (6
// for "hello!") and a span with both sizes. Comparing whole lists also rules out extra calls and a
// changed order.
TEST_F(TracedOpTest, PutOpensWithCallsValueSizeAndBothSizeAttributes) {
  TracedOp op(TracedOpKind::kPut, options_, "key", "hello!");
  EXPECT_EQ(sink_->calls(),
            (std::vector<Call>{
                {Kind::kCounter, "vellamor.put.calls", 1},
                {Kind::kHistogram, "vellamor.put.value_bytes", 6},
            }));
  ASSERT_EQ(tracer_->size(), 1u);
  EXPECT_EQ(tracer_->last().name, "vellamor.Put");
  EXPECT_EQ(tracer_->last().calls,
            (std::vector<std::string>{"int:key_bytes=3", "int:value_bytes=6"}));
  EXPECT_NE(op.span(), nullptr);
}

TEST_F(TracedOpTest, GetAndDeleteOpenWithCallsAndKeySizeOnly) {
  struct Case {
    TracedOpKind kind;
    const char* calls;
    const char* span;
  };
  for (const Case& c :
       {Case{TracedOpKind::kGet, "vellamor.get.calls", "vellamor.Get"},
        Case{TracedOpKind::kDelete, "vellamor.delete.calls",
             "vellamor.Delete"}}) {
    SCOPED_TRACE(c.span);
    // Both kinds share the fixture's recorders, so the first round must be wiped or the second
    // would see two counters and two spans. The first op is already destroyed here, as it lives
    // inside the loop body.
    sink_->Clear();
    tracer_->Clear();
    // A value handed to these kinds is not reported.
    TracedOp op(c.kind, options_, "four", "ignored value");
    EXPECT_EQ(sink_->calls(),
              (std::vector<Call>{{Kind::kCounter, c.calls, 1}}));
    ASSERT_EQ(tracer_->size(), 1u);
    EXPECT_EQ(tracer_->last().name, c.span);
    EXPECT_EQ(tracer_->last().calls,
              (std::vector<std::string>{"int:key_bytes=4"}));
  }
}

// A size of zero is still a measurement: the histogram gets one sample of 0 and both attributes
// are present, rather than being left out as if unset.
TEST_F(TracedOpTest, EmptyKeyAndValueAreReportedAsZero) {
  TracedOp op(TracedOpKind::kPut, options_, "", "");
  EXPECT_EQ(sink_->HistogramValues("vellamor.put.value_bytes"),
            (std::vector<int64_t>{0}));
  EXPECT_EQ(tracer_->last().Int("key_bytes"), 0);
  EXPECT_EQ(tracer_->last().Int("value_bytes"), 0);
}

// Sets each field that a Put reports to a distinct or non-default value, then checks the complete
// list of metric calls and span calls that Finish makes.
TEST_F(TracedOpTest, PutFinishesWithEveryFigureInOrder) {
  // Declared outside the inner block so that the returned status and the destroyed span can both
  // be examined after the operation is gone.
  Status result;
  {
    TracedOp op(TracedOpKind::kPut, options_, "k", "v");
    op.attempts = 3;
    op.wait_us = 17;
    op.staged_writes = 7;
    op.dedup_hit = true;
    op.had_old = false;
    op.noop_overwrite = true;
    // Drops the calls made on opening, so the list below holds just what Finish sends.
    sink_->Clear();
    result = op.Finish(Status::OK());

    // CallsWithoutDurations puts -1 in place of duration values, which here covers both the
    // latency and the wait.
    EXPECT_EQ(sink_->CallsWithoutDurations(),
              (std::vector<Call>{
                  {Kind::kHistogram, "vellamor.put.latency_us", -1},
                  {Kind::kHistogram, "vellamor.put.attempts", 3},
                  {Kind::kHistogram, "vellamor.txn.wait_us", -1},
                  {Kind::kHistogram, "vellamor.put.batch_writes", 7},
                  {Kind::kCounter, "vellamor.put.ok_total", 1},
              }));
    // The wait was blanked in the list above, but it was set by hand and is predictable, so its
    // exact value is checked separately.
    EXPECT_EQ(sink_->HistogramValues("vellamor.txn.wait_us"),
              (std::vector<int64_t>{17}));
    const RecordedSpan span = tracer_->last();
    EXPECT_EQ(WithoutLatency(span.calls),
              (std::vector<std::string>{
                  "int:key_bytes=1", "int:value_bytes=1", "int:latency_us=*",
                  "int:attempts=3", "int:dedup_hit=1", "int:had_old=0",
                  "int:noop_overwrite=1", "str:status=ok", "end:OK"}));
    // The span's latency is the histogram's.
    EXPECT_EQ(span.Int("latency_us"),
              sink_->HistogramValues("vellamor.put.latency_us").at(0));
    // A clock reading cannot be predicted, so the test settles for a value that is not negative.
    EXPECT_GE(*span.Int("latency_us"), 0);
    EXPECT_TRUE(span.ended);
    EXPECT_FALSE(span.destroyed) << "the span lives as long as the operation";
  }
  EXPECT_TRUE(result.ok());
  // The span is fetched again, because the copy taken inside the block still shows the state
  // before the operation was destroyed.
  EXPECT_TRUE(tracer_->last().destroyed);
}

// Delete shares the write figures with Put but not the three dedup flags: dedup_hit is set here
// and must leave no trace in the span. NotFound has a counter of its own for this kind.
TEST_F(TracedOpTest, DeleteFinishesWithAttemptsButNoPutFlags) {
  TracedOp op(TracedOpKind::kDelete, options_, "k");
  op.attempts = 2;
  op.wait_us = 5;
  op.staged_writes = 2;
  op.dedup_hit = true;  // not a Delete figure
  sink_->Clear();
  // A NotFound without a message prints as "NotFound: " with a trailing space, which is why the
  // expected end entry below closes that way.
  op.Finish(Status::NotFound());

  EXPECT_EQ(sink_->CallsWithoutDurations(),
            (std::vector<Call>{
                {Kind::kHistogram, "vellamor.delete.latency_us", -1},
                {Kind::kHistogram, "vellamor.delete.attempts", 2},
                {Kind::kHistogram, "vellamor.txn.wait_us", -1},
                {Kind::kHistogram, "vellamor.delete.batch_writes", 2},
                {Kind::kCounter, "vellamor.delete.not_found_total", 1},
            }));
  EXPECT_EQ(WithoutLatency(tracer_->last().calls),
            (std::vector<std::string>{"int:key_bytes=1", "int:latency_us=*",
                                      "int:attempts=2", "str:status=not_found",
                                      "end:NotFound: "}));
}

TEST_F(TracedOpTest, GetFinishesWithLatencyAndOutcomeOnly) {
  TracedOp op(TracedOpKind::kGet, options_, "k");
  // Write figures are not Get figures, even when set.
  op.attempts = 4;
  // Non-zero values matter here. Zero would be left out for a write as well, so it could not show
  // that the kind is what suppresses these figures.
  op.wait_us = 9;
  op.staged_writes = 3;
  sink_->Clear();
  op.Finish(Status::OK());

  EXPECT_EQ(sink_->CallsWithoutDurations(),
            (std::vector<Call>{
                {Kind::kHistogram, "vellamor.get.latency_us", -1},
                {Kind::kCounter, "vellamor.get.ok_total", 1},
            }));
  EXPECT_EQ(WithoutLatency(tracer_->last().calls),
            (std::vector<std::string>{"int:key_bytes=1", "int:latency_us=*",
                                      "str:status=ok", "end:OK"}));
}

// Zero is treated differently per figure: a zero wait or zero staged writes sends no sample, while
// zero attempts is still sent to both the histogram and the span.
TEST_F(TracedOpTest, WriteWithoutWaitOrStagedWritesSendsOnlyAttempts) {
  for (TracedOpKind kind : {TracedOpKind::kPut, TracedOpKind::kDelete}) {
    TracedOp op(kind, options_, "k", "v");
    op.attempts = 0;  // sent even when no attempt was begun
    op.wait_us = 0;
    op.staged_writes = 0;
    sink_->Clear();
    op.Finish(Status::TimedOut("x"));
    const std::string prefix =
        kind == TracedOpKind::kPut ? "vellamor.put." : "vellamor.delete.";
    EXPECT_EQ(sink_->CallsWithoutDurations(),
              (std::vector<Call>{
                  {Kind::kHistogram, prefix + "latency_us", -1},
                  {Kind::kHistogram, prefix + "attempts", 0},
                  {Kind::kCounter, prefix + "timed_out_total", 1},
              }));
    EXPECT_EQ(tracer_->last().Int("attempts"), 0);
  }
}

// Staged writes are sent for positive counts; -1 must be dropped just like the 0 in the test
// above, not recorded as a negative sample.
TEST_F(TracedOpTest, NegativeStagedWritesAreNotSent) {
  TracedOp op(TracedOpKind::kPut, options_, "k", "v");
  op.attempts = 1;
  op.staged_writes = -1;
  op.Finish(Status::OK());
  EXPECT_EQ(sink_->Count("vellamor.put.batch_writes"), 0u);
}

// One finished operation and its two views: the counter that must rise and the status label on the
// span. They are separate fields because the counter depends on the kind as well as the status.
struct OutcomeCase {
  const char* what;
  TracedOpKind kind;
  Status status;
  const char* counter;
  const char* label;
};

// TracedOpTest already derives from ::testing::Test, so the parameter comes from
// WithParamInterface. TestWithParam would bring in a second Test base.
class OutcomeTest : public TracedOpTest,
                    public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(OutcomeTest, CountsExactlyOneOutcomeAndEndsWithTheStatus) {
  const OutcomeCase& c = GetParam();
  TracedOp op(c.kind, options_, "key", "value");
  // Without this the calls counter from the constructor would be in the list of counters, which
  // must hold exactly one name.
  sink_->Clear();
  const Status returned = op.Finish(c.status);

  // Finish must hand the caller's status back whole. Comparing code, subcode and text separately
  // catches a status rebuilt from its code alone, which would lose kLockTimeout or a message such
  // as "Object expired".
  EXPECT_EQ(returned.code(), c.status.code());
  EXPECT_EQ(returned.subcode(), c.status.subcode());
  EXPECT_EQ(returned.ToString(), c.status.ToString());

  std::vector<std::string> counters;
  for (const Call& call : sink_->calls()) {
    if (call.kind == Kind::kCounter) {
      counters.push_back(call.name);
      EXPECT_EQ(call.value, 1);
    }
  }
  // Comparing the whole list fails on a missing counter, a wrong one, or two outcomes counted for
  // one operation.
  EXPECT_EQ(counters, std::vector<std::string>{c.counter});

  const RecordedSpan span = tracer_->last();
  EXPECT_EQ(span.String("status"), c.label);
  EXPECT_TRUE(span.ended);
  EXPECT_EQ(span.end_status.ToString(), c.status.ToString());
  // The end entry must be the last one, so the status label and the other attributes reach the
  // span before it is ended.
  EXPECT_EQ(span.calls.back(), "end:" + c.status.ToString());
}

// A complete status, not the subcode of the same name that it is built from. The Put and Delete
// lock timeout rows share it.
const Status kLockTimeout = Status::TimedOut(Status::kLockTimeout);

// The same status can land in different counters. NotFound counts as not_found_total for Get and
// Delete but as error_total for Put; TimedOut counts as timed_out_total for Put and Delete but as
// error_total for Get. The label does not follow the kind: get_timed_out is still "timed_out" and
// put_not_found still "not_found".
INSTANTIATE_TEST_SUITE_P(
    Table, OutcomeTest,
    ::testing::Values(
        OutcomeCase{"put_ok", TracedOpKind::kPut, Status::OK(),
                    "vellamor.put.ok_total", "ok"},
        OutcomeCase{"put_not_found", TracedOpKind::kPut, Status::NotFound(),
                    "vellamor.put.error_total", "not_found"},
        OutcomeCase{"put_timed_out", TracedOpKind::kPut,
                    Status::TimedOut("Put exceeded max_retries"),
                    "vellamor.put.timed_out_total", "timed_out"},
        OutcomeCase{"put_lock_timeout", TracedOpKind::kPut, kLockTimeout,
                    "vellamor.put.timed_out_total", "timed_out"},
        OutcomeCase{"put_corruption", TracedOpKind::kPut,
                    Status::Corruption("refcount underflow"),
                    "vellamor.put.error_total", "corruption"},
        OutcomeCase{"put_busy", TracedOpKind::kPut, Status::Busy(),
                    "vellamor.put.error_total", "busy"},
        OutcomeCase{"put_not_supported", TracedOpKind::kPut,
                    Status::NotSupported(), "vellamor.put.error_total",
                    "other"},
        OutcomeCase{"get_ok", TracedOpKind::kGet, Status::OK(),
                    "vellamor.get.ok_total", "ok"},
        OutcomeCase{"get_not_found", TracedOpKind::kGet, Status::NotFound(),
                    "vellamor.get.not_found_total", "not_found"},
        OutcomeCase{"get_expired", TracedOpKind::kGet,
                    Status::NotFound("Object expired"),
                    "vellamor.get.not_found_total", "not_found"},
        OutcomeCase{"get_timed_out", TracedOpKind::kGet, Status::TimedOut(),
                    "vellamor.get.error_total", "timed_out"},
        OutcomeCase{"get_io_error", TracedOpKind::kGet, Status::IOError("x"),
                    "vellamor.get.error_total", "io_error"},
        OutcomeCase{"get_try_again", TracedOpKind::kGet, Status::TryAgain(),
                    "vellamor.get.error_total", "try_again"},
        OutcomeCase{"delete_ok", TracedOpKind::kDelete, Status::OK(),
                    "vellamor.delete.ok_total", "ok"},
        OutcomeCase{"delete_not_found", TracedOpKind::kDelete,
                    Status::NotFound(), "vellamor.delete.not_found_total",
                    "not_found"},
        OutcomeCase{"delete_timed_out", TracedOpKind::kDelete,
                    Status::TimedOut("Delete exceeded max_retries"),
                    "vellamor.delete.timed_out_total", "timed_out"},
        OutcomeCase{"delete_lock_timeout", TracedOpKind::kDelete, kLockTimeout,
                    "vellamor.delete.timed_out_total", "timed_out"},
        OutcomeCase{"delete_io_error", TracedOpKind::kDelete,
                    Status::IOError("BeginTransaction returned null"),
                    "vellamor.delete.error_total", "io_error"},
        OutcomeCase{"delete_aborted", TracedOpKind::kDelete, Status::Aborted(),
                    "vellamor.delete.error_total", "aborted"},
        OutcomeCase{"delete_invalid_argument", TracedOpKind::kDelete,
                    Status::InvalidArgument("x"), "vellamor.delete.error_total",
                    "invalid_argument"}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) {
      return std::string(info.param.what);
    });

TEST_F(TracedOpTest, NullSpansRunUntraced) {
  // Must come before the operation is built, since the constructor is where the span is started.
  tracer_->ReturnNull();
  TracedOp op(TracedOpKind::kPut, options_, "k", "v");
  EXPECT_EQ(op.span(), nullptr);
  // Callers add events and attributes without checking for a span first, so both calls have to be
  // harmless when there is none.
  op.AddEvent("retry.commit");
  op.SetIntAttribute("backoff_us", 3);
  op.attempts = 1;
  const Status s = op.Finish(Status::Corruption("x"));
  EXPECT_TRUE(s.IsCorruption());
  // Losing the span must not cost the metrics: the outcome is still counted.
  EXPECT_EQ(sink_->CounterTotal("vellamor.put.error_total"), 1);
  EXPECT_EQ(tracer_->size(), 0u);
}

// Runs an operation from default options through each entry point that would touch a hook. The
// status, message included, must come back unchanged.
TEST_F(TracedOpTest, NoSinkAndNoTracerChangeNothing) {
  const Options bare;
  for (TracedOpKind kind :
       {TracedOpKind::kPut, TracedOpKind::kGet, TracedOpKind::kDelete}) {
    TracedOp op(kind, bare, "k", "v");
    EXPECT_EQ(op.span(), nullptr);
    op.AddEvent("gc.delete_object");
    // Code that runs inside an operation sends its own counters through metrics(), so this must be
    // callable even when no sink was configured.
    op.metrics().Counter("vellamor.gc.deleted_objects_total", 1);
    EXPECT_EQ(op.Finish(Status::NotFound("m")).ToString(), "NotFound: m");
  }
}

// Finish is not called, so the list shows the opening attribute followed by exactly what was
// added, with no end entry. Attributes set midway keep their place between the events.
TEST_F(TracedOpTest, EventsAndAttributesReachTheSpanInOrder) {
  TracedOp op(TracedOpKind::kDelete, options_, "k");
  op.AddEvent("retry.user_key_lock");
  op.SetIntAttribute("backoff_us", 12);
  op.AddEvent("gc.delete_object");
  EXPECT_EQ(tracer_->last().calls,
            (std::vector<std::string>{
                "int:key_bytes=1", "event:retry.user_key_lock",
                "int:backoff_us=12", "event:gc.delete_object"}));
}

// A sink and a tracer that write into one log, to show the order between
// metric and span calls.
class SharedLog {
 public:
  class Sink : public MetricsSink {
   public:
    // The log is held by plain pointer and must outlive the sink, the tracer and the spans it
    // starts.
    explicit Sink(SharedLog* log) : log_(log) {}
    // The value is ignored, as this log is about order; the recording sink's tests cover the
    // numbers.
    void Counter(std::string_view name, int64_t) override {
      log_->Add("counter:" + std::string(name));
    }
    void Histogram(std::string_view name, int64_t) override {
      log_->Add("histogram:" + std::string(name));
    }

   private:
    SharedLog* log_;
  };

  class LogTracer : public Tracer {
   public:
    explicit LogTracer(SharedLog* log) : log_(log) {}
    std::unique_ptr<Span> StartSpan(std::string_view name) override {
      log_->Add("start:" + std::string(name));
      return std::make_unique<LogSpan>(log_);
    }

   private:
    class LogSpan : public Span {
     public:
      explicit LogSpan(SharedLog* log) : log_(log) {}
      // Logging the destructor makes the moment visible at which the operation lets go of its
      // span.
      ~LogSpan() override { log_->Add("destroy"); }
      void SetIntAttribute(std::string_view key, int64_t) override {
        log_->Add("int:" + std::string(key));
      }
      void SetStringAttribute(std::string_view key,
                              std::string_view value) override {
        // String attributes are logged with their value and integers with the key alone, because
        // an integer may be a latency that differs from run to run.
        log_->Add("str:" + std::string(key) + "=" + std::string(value));
      }
      void AddEvent(std::string_view name) override {
        log_->Add("event:" + std::string(name));
      }
      void End(const rocksdb::Status&) override { log_->Add("end"); }

     private:
      SharedLog* log_;
    };
    SharedLog* log_;
  };

  void Add(std::string entry) {
    // Sink, tracer and spans all append here, so the lock keeps their entries in one consistent
    // sequence.
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> lock(mu_);
    // Returns a copy made under the lock, so the caller can compare it without holding anything.
    return entries_;
  }

 private:
  // Guards entries_.
  std::mutex mu_;
  std::vector<std::string> entries_;
};

TEST(TracedOpOrderTest, MetricsComeBeforeTheSpanAtBothEnds) {
  // Declared before the options so that it is destroyed after them, as the sink and the tracer
  // point into it.
  SharedLog log;
  Options options;
  options.metrics_sink = std::make_shared<SharedLog::Sink>(&log);
  options.tracer = std::make_shared<SharedLog::LogTracer>(&log);
  {
    // The inner block ends the operation's life before the log is read; otherwise the closing
    // "destroy" entry would be absent. wait_us is left at its default, so no wait sample appears
    // in the list.
    TracedOp op(TracedOpKind::kPut, options, "k", "v");
    op.attempts = 1;
    op.staged_writes = 1;
    op.Finish(Status::OK());
  }
  // On opening, two metrics precede the span's start and its two sizes. On finishing, four metrics
  // precede the span's attributes, its end and its destruction.
  EXPECT_EQ(
      log.entries(),
      (std::vector<std::string>{
          "counter:vellamor.put.calls", "histogram:vellamor.put.value_bytes",
          "start:vellamor.Put", "int:key_bytes", "int:value_bytes",
          "histogram:vellamor.put.latency_us",
          "histogram:vellamor.put.attempts",
          "histogram:vellamor.put.batch_writes",
          "counter:vellamor.put.ok_total", "int:latency_us", "int:attempts",
          "int:dedup_hit", "int:had_old", "int:noop_overwrite", "str:status=ok",
          "end", "destroy"}));
}

// ---------------------------------------------------------------------------
// Hooks seen through a store

class StoreHooksTest : public StoreTest {};

TEST_F(StoreHooksTest, NullSpansAndMissingHooksGiveTheSameResults) {
  // The same sequence of calls on a store with a tracer that returns null
  // spans, and on one with no sink and no tracer at all.
  tracer_->ReturnNull();
  Open();
  Options bare;
  // Declared before the store so that the store is destroyed first, while its directory still
  // exists.
  TempDir bare_dir;
  std::unique_ptr<Store> bare_store;
  ASSERT_TRUE(Store::Open(bare_dir.path(), &bare_store, bare).ok());

  for (Store* s : {store_.get(), bare_store.get()}) {
    EXPECT_TRUE(s->Put("a", "value").ok());
    EXPECT_TRUE(s->Put("b", "value").ok());
    std::string value;
    EXPECT_TRUE(s->Get("a", &value).ok());
    EXPECT_EQ(value, "value");
    EXPECT_TRUE(s->Get("missing", &value).IsNotFound());
    EXPECT_TRUE(s->Delete("a").ok());
    EXPECT_TRUE(s->Delete("a").IsNotFound());
    // Deleting "a" leaves "b" with the same five-byte "value", so the total stays at 5.
    EXPECT_EQ(s->GetTotalStoreBytes(), 5u);
  }
  EXPECT_EQ(tracer_->size(), 0u);
  // These totals come from the fixture's store alone, as the other has no sink: two Puts, one Get
  // of a missing key and one repeated Delete. Metrics thus keep flowing while the tracer hands out
  // null spans.
  EXPECT_EQ(sink_->CounterTotal("vellamor.put.ok_total"), 2);
  EXPECT_EQ(sink_->CounterTotal("vellamor.get.not_found_total"), 1);
  EXPECT_EQ(sink_->CounterTotal("vellamor.delete.not_found_total"), 1);
}

TEST_F(StoreHooksTest, RefusedCallsEmitNothing) {
  Open();
  ClearRecordings();
  EXPECT_TRUE(store().Get("k", nullptr).IsInvalidArgument());
  store().Close();
  // Discards whatever was recorded up to and including Close, so the empty sink and tracer below
  // speak for the three calls on the closed store.
  ClearRecordings();
  std::string value;
  EXPECT_TRUE(store().Put("k", "v").IsInvalidArgument());
  EXPECT_TRUE(store().Get("k", &value).IsInvalidArgument());
  EXPECT_TRUE(store().Delete("k").IsInvalidArgument());
  EXPECT_TRUE(sink_->calls().empty());
  EXPECT_EQ(tracer_->size(), 0u);
}

// ---------------------------------------------------------------------------
// EmitCacheMetrics

class CacheMetricsTest : public StoreTest {
 protected:
  // Each test starts with an open store, because the helpers below reach through it to the
  // database and its tickers.
  void SetUp() override { Open(); }

  std::shared_ptr<rocksdb::Statistics> statistics() {
    // Returns a shared pointer, so a caller that fetched it earlier can go on reading the tickers
    // after the store is closed. It goes through the database, so it has to be called before that.
    return RocksDbAccess::db(store())->GetDBOptions().statistics;
  }

  // Writes keys into a table file of user_kv, so that reads go through the
  // block cache and the Bloom filter.
  void WriteTable() {
    // "a" and "c" leave a gap on purpose: ReadTable looks up the absent "b", which lies between
    // them.
    RawPut(store(), Family::kUserKv, "a", "1");
    RawPut(store(), Family::kUserKv, "c", "3");
    // Without a flush the keys would be served from the memtable, and neither the block cache nor
    // the filter would be consulted. A failed ASSERT leaves this helper but not the calling test.
    ASSERT_TRUE(
        RocksDbAccess::db(store())
            ->Flush(rocksdb::FlushOptions(), Handle(store(), Family::kUserKv))
            .ok());
  }

  // Reads that miss the cache once and then hit it, plus a lookup inside the
  // table's key range that the Bloom filter answers.
  void ReadTable() {
    // The first read loads the block and the second finds it in the cache, so one pass moves both
    // the miss and the hit ticker.
    RawGet(store(), Family::kUserKv, "a");
    RawGet(store(), Family::kUserKv, "a");
    RawGet(store(), Family::kUserKv, "c");
    // A key outside "a" to "c" would be ruled out by the table's key range before the filter was
    // asked.
    RawGet(store(), Family::kUserKv, "b");
  }

  // The four calls of one report for the given differences and totals.
  static std::vector<Call> Report(double hits, double misses, double useful,
                                  double checked) {
    // The order is part of the expectation, since tests compare whole lists: two counters first,
    // then two gauges.
    return {
        {Kind::kCounter, "vellamor.cache.hit_total", hits},
        {Kind::kCounter, "vellamor.cache.miss_total", misses},
        {Kind::kGauge, "vellamor.bloom.useful_total", useful},
        {Kind::kGauge, "vellamor.bloom.checked_total", checked},
    };
  }

  std::vector<Call> ReportFromTickers(uint64_t previous_hits,
                                      uint64_t previous_misses) {
    // Hits and misses are differences from the previous report, while the Bloom figures are
    // running totals: with 7 hits now and 4 before, the hit counter gets 3. The subtraction is
    // unsigned, so the previous counts must not exceed the current ones. Reads the live tickers,
    // so no reads may come between this call and the report it is compared with.
    const auto s = statistics();
    return Report(
        static_cast<double>(s->getTickerCount(rocksdb::BLOCK_CACHE_HIT) -
                            previous_hits),
        static_cast<double>(s->getTickerCount(rocksdb::BLOCK_CACHE_MISS) -
                            previous_misses),
        static_cast<double>(s->getTickerCount(rocksdb::BLOOM_FILTER_USEFUL)),
        static_cast<double>(
            s->getTickerCount(rocksdb::BLOOM_FILTER_PREFIX_CHECKED)));
  }
};

TEST_F(CacheMetricsTest, FirstReportCarriesEverythingSinceTheOpen) {
  WriteTable();
  ReadTable();
  const auto s = statistics();
  // Makes sure there is something to report; with tickers at zero the comparison below would pass
  // without proving much.
  ASSERT_GT(s->getTickerCount(rocksdb::BLOCK_CACHE_HIT), 0u);
  ASSERT_GT(s->getTickerCount(rocksdb::BLOCK_CACHE_MISS), 0u);
  ASSERT_GT(s->getTickerCount(rocksdb::BLOOM_FILTER_USEFUL), 0u);
  ClearRecordings();

  // Nothing has been reported yet, so the previous counts are 0 and the whole ticker values are
  // expected.
  const std::vector<Call> expected = ReportFromTickers(0, 0);
  store().EmitCacheMetrics();
  EXPECT_EQ(sink_->calls(), expected);
  // The report must also store the ticker values as the base for the next difference.
  EXPECT_EQ(RocksDbAccess::state(store()).last_cache_hits,
            s->getTickerCount(rocksdb::BLOCK_CACHE_HIT));
  EXPECT_EQ(RocksDbAccess::state(store()).last_cache_misses,
            s->getTickerCount(rocksdb::BLOCK_CACHE_MISS));
  EXPECT_EQ(tracer_->size(), 0u);
}

TEST_F(CacheMetricsTest, SecondReportWithoutReadsSendsZerosAndTheSameGauges) {
  WriteTable();
  ReadTable();
  store().EmitCacheMetrics();
  const std::vector<Call> first = sink_->calls();
  // Guards the indexing of entries 2 and 3 below, which are the two gauges.
  ASSERT_EQ(first.size(), 4u);
  sink_->Clear();

  store().EmitCacheMetrics();
  // A difference of zero is still sent as a counter call of 0, and the gauges repeat their totals.
  // Compare the test of lowered counts, where the counter calls are left out.
  EXPECT_EQ(sink_->calls(), Report(0, 0, first[2].value, first[3].value));
}

TEST_F(CacheMetricsTest, LaterReportsSendDifferencesAndRunningTotals) {
  WriteTable();
  ReadTable();
  store().EmitCacheMetrics();
  // Taken before the second round of reads, as these are the values the next report must subtract.
  const uint64_t hits = RocksDbAccess::state(store()).last_cache_hits;
  const uint64_t misses = RocksDbAccess::state(store()).last_cache_misses;
  ReadTable();
  sink_->Clear();

  const std::vector<Call> expected = ReportFromTickers(hits, misses);
  ASSERT_GT(expected[0].value, 0) << "the second reads hit the cache";
  store().EmitCacheMetrics();
  EXPECT_EQ(sink_->calls(), expected);
}

TEST_F(CacheMetricsTest, CountsThatWentDownAreNotSentButRemembered) {
  WriteTable();
  ReadTable();
  store().EmitCacheMetrics();
  // The remembered counts have to be above zero, or resetting the tickers would not make them go
  // down.
  ASSERT_GT(RocksDbAccess::state(store()).last_cache_hits, 0u);
  ASSERT_GT(RocksDbAccess::state(store()).last_cache_misses, 0u);
  ASSERT_TRUE(statistics()->Reset().ok());
  sink_->Clear();

  store().EmitCacheMetrics();
  // A negative difference cannot be added to a counter, so both counter calls are omitted. The
  // gauges carry plain totals and are sent with their new value, 0.
  EXPECT_EQ(sink_->calls(),
            (std::vector<Call>{
                {Kind::kGauge, "vellamor.bloom.useful_total", 0},
                {Kind::kGauge, "vellamor.bloom.checked_total", 0},
            }));
  // The lowered counts replace the old ones. If the old base were kept, later reads would go
  // unreported until the tickers had climbed past it again.
  EXPECT_EQ(RocksDbAccess::state(store()).last_cache_hits, 0u);
  EXPECT_EQ(RocksDbAccess::state(store()).last_cache_misses, 0u);

  // Counting starts again from the lowered counts.
  ReadTable();
  sink_->Clear();
  const std::vector<Call> expected = ReportFromTickers(0, 0);
  store().EmitCacheMetrics();
  EXPECT_EQ(sink_->calls(), expected);
}

TEST_F(CacheMetricsTest, WorksAfterCloseWithTheFinalCounts) {
  WriteTable();
  ReadTable();
  // Fetched while the store is open, because statistics() goes through the database that Close
  // shuts down.
  const auto s = statistics();
  store().Close();
  ClearRecordings();

  store().EmitCacheMetrics();
  // No report was made before Close, so the differences equal the full counts. The tickers can be
  // read after the report here, as no reads are running on the closed store.
  EXPECT_EQ(
      sink_->calls(),
      Report(
          static_cast<double>(s->getTickerCount(rocksdb::BLOCK_CACHE_HIT)),
          static_cast<double>(s->getTickerCount(rocksdb::BLOCK_CACHE_MISS)),
          static_cast<double>(s->getTickerCount(rocksdb::BLOOM_FILTER_USEFUL)),
          static_cast<double>(
              s->getTickerCount(rocksdb::BLOOM_FILTER_PREFIX_CHECKED))));
}

// Builds its own store because the fixture's store comes with a sink.
TEST(CacheMetricsWithoutSinkTest, SendsNothingAndRemembersNothing) {
  TempDir dir;
  Options options;  // no sink
  auto tracer = std::make_shared<RecordingTracer>();
  options.tracer = tracer;
  std::unique_ptr<Store> store;
  ASSERT_TRUE(Store::Open(dir.path(), &store, options).ok());
  RawPut(*store, Family::kUserKv, "a", "1");
  ASSERT_TRUE(
      RocksDbAccess::db(*store)
          ->Flush(rocksdb::FlushOptions(), Handle(*store, Family::kUserKv))
          .ok());
  RawGet(*store, Family::kUserKv, "a");
  RawGet(*store, Family::kUserKv, "a");
  const auto s = RocksDbAccess::db(*store)->GetDBOptions().statistics;
  // Shows that a hit was there to be reported, so the zeros below come from the absent sink and
  // not from idle tickers.
  ASSERT_GT(s->getTickerCount(rocksdb::BLOCK_CACHE_HIT), 0u);

  store->EmitCacheMetrics();
  // Without a sink the base for the next difference must stay at 0, as nothing has been delivered.
  EXPECT_EQ(RocksDbAccess::state(*store).last_cache_hits, 0u);
  EXPECT_EQ(RocksDbAccess::state(*store).last_cache_misses, 0u);
  EXPECT_EQ(tracer->size(), 0u);
}

TEST(CacheMetricsWithoutStatisticsTest, ConstructedStoreSendsNothing) {
  auto sink = std::make_shared<RecordingMetricsSink>();
  Options options;
  options.metrics_sink = sink;
  // Built by its constructor and not taken through Store::Open, so there is no opened database to
  // read tickers from. The call must return without sending anything, the gauges included,
  // although a sink is set.
  Store store(options);
  store.EmitCacheMetrics();
  EXPECT_TRUE(sink->calls().empty());
}

}  // namespace
}  // namespace testing
}  // namespace vellamor
