// Copyright 2026 The Vellamor Authors.
//
// Reporting: status labels, guarded metric emission and the opening and
// finishing steps shared by the traced operations (Put, Get, Delete and the
// batch operations PutMany, GetMany, DeleteMany and Write).

#ifndef VELLAMOR_SRC_REPORTING_H_
#define VELLAMOR_SRC_REPORTING_H_

#include <cstdint>
#include <memory>
#include <string_view>

#include "vellamor/metrics_sink.h"
#include "vellamor/options.h"
#include "vellamor/tracer.h"

namespace vellamor {
namespace internal {

// Returns the label that names `status`'s code in traces ("ok", "not_found",
// ...). The subcode is ignored.
std::string_view StatusLabel(const rocksdb::Status& status);

// Metric emission through an optional sink: every call is a no-op when no
// sink is configured. Cheap to copy; does not own the sink.
class Metrics {
 public:
  explicit Metrics(MetricsSink* sink) : sink_(sink) {}

  void Counter(std::string_view name, int64_t delta) const {
    if (sink_ != nullptr) sink_->Counter(name, delta);
  }
  void Histogram(std::string_view name, int64_t value) const {
    if (sink_ != nullptr) sink_->Histogram(name, value);
  }
  void Gauge(std::string_view name, double value) const {
    if (sink_ != nullptr) sink_->Gauge(name, value);
  }

 private:
  MetricsSink* sink_;
};

// The traced operations. A new one goes last, with its row in the operation
// table (reporting.cc).
enum class TracedOpKind {
  kPut,
  kGet,
  kDelete,
  kPutMany,
  kGetMany,
  kDeleteMany,
  kWrite,
};

// Every name one traced operation reports under: one row of the operation
// table, so that a new operation is one new row. Groups that do not apply to
// an operation are left empty.
struct OperationNames {
  std::string_view calls;    // counter of calls
  std::string_view span;     // span name
  std::string_view latency;  // histogram of whole-call latencies
  // Opening histograms: the value bytes a call stores (writers of values),
  // and the number of items of a batch (batch operations).
  std::string_view value_bytes;
  std::string_view batch_size;

  // Outcome counters by status class.
  struct Outcomes {
    std::string_view ok;
    std::string_view not_found;
    std::string_view timed_out;
    std::string_view error;
  } outcome;

  // The writers' figures and the attempt loop's names.
  struct Writes {
    std::string_view attempts;      // histogram of attempts per call
    std::string_view batch_writes;  // histogram of staged writes per call
    std::string_view retry_total;   // counter of retried attempts
    std::string_view commit_us;     // histogram of commit times
    std::string_view exhausted;     // message of the exhaustion status
  } writes;

  // What the deduplicating writers report per key/value pair.
  struct Pairs {
    std::string_view normalize_us;          // histogram of normalization times
    std::string_view sha256_us;             // histogram of hashing times
    std::string_view dedup_hit_total;       // content found in the index
    std::string_view dedup_miss_total;      // content not found
    std::string_view object_created_total;  // new objects staged
    std::string_view noop_overwrite_total;  // key already named the content
    std::string_view object_renewed_total;  // expired objects renewed
  } pairs;
};

// The row of `kind` in the operation table.
const OperationNames& NamesOf(TracedOpKind kind);

// One traced operation from its opening step to its finishing step. The
// constructor is the opening step (calls counter, Put's value-size histogram,
// start time, span with its opening attributes); Finish is the finishing step.
// The span is destroyed with this object. Used by one thread only.
class TracedOp {
 public:
  // `value` is reported for Put only.
  TracedOp(TracedOpKind kind, const Options& options, std::string_view key,
           std::string_view value = {});

  // What a batch operation opens with: its number of items and the sums of
  // their key and value sizes.
  struct Batch {
    size_t items = 0;
    uint64_t key_bytes = 0;
    uint64_t value_bytes = 0;
  };
  // The opening step of a batch operation: as above, with the batch size
  // histogram and span attribute, and the sums for the sizes.
  TracedOp(TracedOpKind kind, const Options& options, const Batch& batch);

  TracedOp(const TracedOp&) = delete;
  TracedOp& operator=(const TracedOp&) = delete;

  const Metrics& metrics() const { return metrics_; }
  const OperationNames& names() const { return names_; }
  TracedOpKind kind() const { return kind_; }

  // The operation's span, or null when it runs untraced.
  Span* span() const { return span_.get(); }

  void AddEvent(std::string_view name) const {
    if (span_ != nullptr) span_->AddEvent(name);
  }
  void SetIntAttribute(std::string_view key, int64_t value) const {
    if (span_ != nullptr) span_->SetIntAttribute(key, value);
  }

  // Records latency, the write figures below (writers only), one outcome
  // counter and the closing span attributes, ends the span with `status` and
  // returns a copy of it.
  rocksdb::Status Finish(const rocksdb::Status& status);

  // Figures reported by Finish for the writers (part of the retry state).
  int32_t attempts = 0;       // transaction attempts begun
  int32_t staged_writes = 0;  // writes staged by the current attempt
  uint64_t wait_us = 0;       // time spent in retried attempts and backoffs
  // Put's outcome flags.
  bool dedup_hit = false;
  bool had_old = false;
  bool noop_overwrite = false;

 private:
  TracedOpKind kind_;
  const OperationNames& names_;
  Metrics metrics_;
  uint64_t start_us_;
  std::unique_ptr<Span> span_;

  // The opening step shared by both constructors.
  void Open(const Options& options, uint64_t key_bytes, uint64_t value_bytes,
            const size_t* batch_size);
};

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_REPORTING_H_
