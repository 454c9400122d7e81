// Copyright 2026 The Vellamor Authors.
//
// MetricsSink receives the counters, histograms and gauges a store reports.

#ifndef VELLAMOR_INCLUDE_VELLAMOR_METRICS_SINK_H_
#define VELLAMOR_INCLUDE_VELLAMOR_METRICS_SINK_H_

#include <cstdint>
#include <string_view>

namespace vellamor {

// Supplied by the embedding application through Options::metrics_sink.
//
// Every name passed is a view of a string constant of the engine that stays
// valid for the life of the program. The engine never passes a negative delta
// or value. Operations are called on the threads that run store operations,
// concurrently when several threads use one store: implementations must be
// thread-safe and must not throw.
class MetricsSink {
 public:
  virtual ~MetricsSink() = default;

  // Adds `delta` to the monotonically growing counter `name`.
  virtual void Counter(std::string_view name, int64_t delta) = 0;

  // Records one observation of `value` under `name` (durations in
  // microseconds, sizes in bytes, counts).
  virtual void Histogram(std::string_view name, int64_t value) = 0;

  // Sets the gauge `name` to `value`. The default ignores gauges.
  virtual void Gauge(std::string_view name, double value) {
    (void)name;
    (void)value;
  }
};

}  // namespace vellamor

#endif  // VELLAMOR_INCLUDE_VELLAMOR_METRICS_SINK_H_
