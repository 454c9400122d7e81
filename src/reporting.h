// Copyright 2026 The Vellamor Authors.
//
// Reporting: status labels, guarded metric emission and the opening and
// finishing steps shared by the traced operations Put, Get and Delete.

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

// The traced operations.
enum class TracedOpKind { kPut, kGet, kDelete };

// The metric and span names of one traced operation (defined in the .cc).
struct TracedOpNames;

// One traced operation from its opening step to its finishing step. The
// constructor is the opening step (calls counter, Put's value-size histogram,
// start time, span with its opening attributes); Finish is the finishing step.
// The span is destroyed with this object. Used by one thread only.
class TracedOp {
 public:
  // `value` is reported for Put only.
  TracedOp(TracedOpKind kind, const Options& options, std::string_view key,
           std::string_view value = {});

  TracedOp(const TracedOp&) = delete;
  TracedOp& operator=(const TracedOp&) = delete;

  const Metrics& metrics() const { return metrics_; }

  // The operation's span, or null when it runs untraced.
  Span* span() const { return span_.get(); }

  void AddEvent(std::string_view name) const {
    if (span_ != nullptr) span_->AddEvent(name);
  }
  void SetIntAttribute(std::string_view key, int64_t value) const {
    if (span_ != nullptr) span_->SetIntAttribute(key, value);
  }

  // Records latency, the write figures below (Put and Delete), one outcome
  // counter and the closing span attributes, ends the span with `status` and
  // returns a copy of it.
  rocksdb::Status Finish(const rocksdb::Status& status);

  // Figures reported by Finish for Put and Delete (Part of the retry state).
  int32_t attempts = 0;       // transaction attempts begun
  int32_t staged_writes = 0;  // writes staged by the current attempt
  uint64_t wait_us = 0;       // time spent in retried attempts and backoffs
  // Put's outcome flags.
  bool dedup_hit = false;
  bool had_old = false;
  bool noop_overwrite = false;

 private:
  TracedOpKind kind_;
  const TracedOpNames& names_;
  Metrics metrics_;
  uint64_t start_us_;
  std::unique_ptr<Span> span_;
};

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_REPORTING_H_
