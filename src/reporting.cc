// Copyright 2026 The Vellamor Authors.

#include "reporting.h"

#include <iterator>

#include "clock_util.h"
#include "messages.h"
#include "names.h"

namespace vellamor {
namespace internal {

namespace {

// The operation table, one row per TracedOpKind in declaration order.
constexpr OperationNames kOperationNames[] = {
    // kPut
    {metric::kPutCalls,
     span::kPut,
     metric::kPutLatencyUs,
     metric::kPutValueBytes,
     {},
     {metric::kPutOkTotal, metric::kPutErrorTotal, metric::kPutTimedOutTotal,
      metric::kPutErrorTotal},
     {metric::kPutAttempts, metric::kPutBatchWrites, metric::kPutRetryTotal,
      metric::kPutCommitUs, msg::kPutExceededRetries},
     {metric::kPutNormalizeUs, metric::kPutSha256Us, metric::kPutDedupHitTotal,
      metric::kPutDedupMissTotal, metric::kPutObjectCreatedTotal,
      metric::kPutNoopOverwriteTotal, metric::kPutObjectRenewedTotal}},
    // kGet
    {metric::kGetCalls,
     span::kGet,
     metric::kGetLatencyUs,
     {},
     {},
     {metric::kGetOkTotal, metric::kGetNotFoundTotal, metric::kGetErrorTotal,
      metric::kGetErrorTotal},
     {},
     {}},
    // kDelete
    {metric::kDeleteCalls,
     span::kDelete,
     metric::kDeleteLatencyUs,
     {},
     {},
     {metric::kDeleteOkTotal, metric::kDeleteNotFoundTotal,
      metric::kDeleteTimedOutTotal, metric::kDeleteErrorTotal},
     {metric::kDeleteAttempts, metric::kDeleteBatchWrites,
      metric::kDeleteRetryTotal, metric::kDeleteCommitUs,
      msg::kDeleteExceededRetries},
     {}},
    // kPutMany
    {metric::kPutManyCalls,
     span::kPutMany,
     metric::kPutManyLatencyUs,
     metric::kPutManyValueBytes,
     metric::kPutManyBatchSize,
     {metric::kPutManyOkTotal, metric::kPutManyErrorTotal,
      metric::kPutManyTimedOutTotal, metric::kPutManyErrorTotal},
     {metric::kPutManyAttempts, metric::kPutManyBatchWrites,
      metric::kPutManyRetryTotal, metric::kPutManyCommitUs,
      msg::kPutManyExceededRetries},
     {metric::kPutManyNormalizeUs, metric::kPutManySha256Us,
      metric::kPutManyDedupHitTotal, metric::kPutManyDedupMissTotal,
      metric::kPutManyObjectCreatedTotal, metric::kPutManyNoopOverwriteTotal,
      metric::kPutManyObjectRenewedTotal}},
    // kGetMany
    {metric::kGetManyCalls,
     span::kGetMany,
     metric::kGetManyLatencyUs,
     {},
     metric::kGetManyBatchSize,
     {metric::kGetManyOkTotal, metric::kGetManyErrorTotal,
      metric::kGetManyErrorTotal, metric::kGetManyErrorTotal},
     {},
     {}},
    // kDeleteMany
    {metric::kDeleteManyCalls,
     span::kDeleteMany,
     metric::kDeleteManyLatencyUs,
     {},
     metric::kDeleteManyBatchSize,
     {metric::kDeleteManyOkTotal, metric::kDeleteManyErrorTotal,
      metric::kDeleteManyTimedOutTotal, metric::kDeleteManyErrorTotal},
     {metric::kDeleteManyAttempts, metric::kDeleteManyBatchWrites,
      metric::kDeleteManyRetryTotal, metric::kDeleteManyCommitUs,
      msg::kDeleteManyExceededRetries},
     {}},
    // kWrite
    {metric::kWriteCalls,
     span::kWrite,
     metric::kWriteLatencyUs,
     metric::kWriteValueBytes,
     metric::kWriteBatchSize,
     {metric::kWriteOkTotal, metric::kWriteErrorTotal,
      metric::kWriteTimedOutTotal, metric::kWriteErrorTotal},
     {metric::kWriteAttempts, metric::kWriteBatchWrites,
      metric::kWriteRetryTotal, metric::kWriteCommitUs,
      msg::kWriteExceededRetries},
     {metric::kWriteNormalizeUs, metric::kWriteSha256Us,
      metric::kWriteDedupHitTotal, metric::kWriteDedupMissTotal,
      metric::kWriteObjectCreatedTotal, metric::kWriteNoopOverwriteTotal,
      metric::kWriteObjectRenewedTotal}},
};
// NamesOf uses the enum value directly as an index, so the row count must match: kWrite is 6,
// which gives 7 rows. Only the count is checked here, not the order; two swapped rows still
// compile and report under each other's names. A kind added after kWrite has to replace it in this
// assertion.
static_assert(std::size(kOperationNames) ==
                  static_cast<size_t>(TracedOpKind::kWrite) + 1,
              "one row per traced operation");

// Picks exactly one counter per status. Rows may repeat a name to fold classes together: a Get
// that ends in TimedOut counts in kGetErrorTotal, and a Put that ends in NotFound counts in
// kPutErrorTotal.
std::string_view OutcomeCounter(const OperationNames& names,
                                const rocksdb::Status& status) {
  switch (status.code()) {
    case rocksdb::Status::kOk:
      return names.outcome.ok;
    case rocksdb::Status::kNotFound:
      return names.outcome.not_found;
    // Includes the exhaustion status that RunRetryPolicy builds once every attempt has asked for a
    // retry.
    case rocksdb::Status::kTimedOut:
      return names.outcome.timed_out;
    // Busy, Aborted, TryAgain and Corruption share this counter; the span's status label still
    // tells them apart.
    default:
      return names.outcome.error;
  }
}

}  // namespace

// The row has static storage, so TracedOp can hold the reference for its whole life. The index is
// not range-checked: `kind` must be a declared enumerator.
const OperationNames& NamesOf(TracedOpKind kind) {
  return kOperationNames[static_cast<size_t>(kind)];
}

// Returns views of string literals, which stay valid after `status` is gone.
std::string_view StatusLabel(const rocksdb::Status& status) {
  switch (status.code()) {
    case rocksdb::Status::kOk:
      return "ok";
    case rocksdb::Status::kNotFound:
      return "not_found";
    case rocksdb::Status::kCorruption:
      return "corruption";
    case rocksdb::Status::kInvalidArgument:
      return "invalid_argument";
    case rocksdb::Status::kIOError:
      return "io_error";
    case rocksdb::Status::kTimedOut:
      return "timed_out";
    case rocksdb::Status::kAborted:
      return "aborted";
    case rocksdb::Status::kBusy:
      return "busy";
    case rocksdb::Status::kTryAgain:
      return "try_again";
    default:
      return "other";
  }
}

// Keeps a raw pointer to the sink that `options` holds, so the sink must outlive this object. The
// null batch size marks a single-key operation, which differs from a batch of zero items.
TracedOp::TracedOp(TracedOpKind kind, const Options& options,
                   std::string_view key, std::string_view value)
    : kind_(kind), names_(NamesOf(kind)), metrics_(options.metrics_sink.get()) {
  Open(options, key.size(), value.size(), /*batch_size=*/nullptr);
}

TracedOp::TracedOp(TracedOpKind kind, const Options& options,
                   const Batch& batch)
    : kind_(kind), names_(NamesOf(kind)), metrics_(options.metrics_sink.get()) {
  // Open reads the item count through the pointer and does not keep it, so `batch` may be a
  // temporary.
  Open(options, batch.key_bytes, batch.value_bytes, &batch.items);
}

void TracedOp::Open(const Options& options, uint64_t key_bytes,
                    uint64_t value_bytes, const size_t* batch_size) {
  // Counted on opening, so a call that never reaches Finish shows up here without an outcome.
  metrics_.Counter(names_.calls, 1);
  // Tests the pointer, not the count: an empty batch still records a sample of 0.
  if (batch_size != nullptr) {
    metrics_.Histogram(names_.batch_size, static_cast<int64_t>(*batch_size));
  }
  // The row decides, not the size: a Put of an empty value records 0, while a Get, whose name is
  // empty, records nothing.
  if (!names_.value_bytes.empty()) {
    metrics_.Histogram(names_.value_bytes, static_cast<int64_t>(value_bytes));
  }
  // Read after the opening metrics, so the sink's time stays out of the latency; starting the span
  // is included.
  start_us_ = SteadyMicros();
  if (options.tracer != nullptr) {
    span_ = options.tracer->StartSpan(names_.span);
    if (batch_size != nullptr) {
      SetIntAttribute(attr::kBatchSize, static_cast<int64_t>(*batch_size));
    }
    SetIntAttribute(attr::kKeyBytes, static_cast<int64_t>(key_bytes));
    if (!names_.value_bytes.empty()) {
      SetIntAttribute(attr::kValueBytes, static_cast<int64_t>(value_bytes));
    }
  }
}

// Meant to run once per operation, since each call records a full set of samples. The clock is
// read first, which keeps the reporting below out of the latency.
rocksdb::Status TracedOp::Finish(const rocksdb::Status& status) {
  const auto latency = static_cast<int64_t>(SteadyMicros() - start_us_);
  // Get and GetMany leave the writers' group empty, so the attempts name tells writers from
  // readers.
  const bool is_write = !names_.writes.attempts.empty();
  metrics_.Histogram(names_.latency, latency);
  if (is_write) {
    // Records 0 when max_retries is 0 or less, because RunRetryPolicy then finishes before the
    // first attempt.
    metrics_.Histogram(names_.writes.attempts, attempts);
    // Non-zero only after a retry. With three attempts of which the third succeeds, it covers the
    // first two and their backoffs.
    if (wait_us != 0) {
      metrics_.Histogram(metric::kTxnWaitUs, static_cast<int64_t>(wait_us));
    }
    // The count is zeroed before each attempt, so this is the last attempt's figure, not a sum; an
    // attempt that staged nothing adds no sample.
    if (staged_writes > 0) {
      metrics_.Histogram(names_.writes.batch_writes, staged_writes);
    }
  }
  metrics_.Counter(OutcomeCounter(names_, status), 1);

  if (span_ != nullptr) {
    span_->SetIntAttribute(attr::kLatencyUs, latency);
    if (is_write) span_->SetIntAttribute(attr::kAttempts, attempts);
    // The flags start false, so a Put that fails before setting them reports 0 for each.
    if (kind_ == TracedOpKind::kPut) {
      span_->SetIntAttribute(attr::kDedupHit, dedup_hit ? 1 : 0);
      span_->SetIntAttribute(attr::kHadOld, had_old ? 1 : 0);
      span_->SetIntAttribute(attr::kNoopOverwrite, noop_overwrite ? 1 : 0);
    }
    span_->SetStringAttribute(attr::kStatus, StatusLabel(status));
    span_->End(status);
  }
  return status;
}

}  // namespace internal

}  // namespace vellamor
