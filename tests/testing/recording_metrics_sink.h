// Copyright 2026 The Vellamor Authors.
//
// A MetricsSink that records every call in order, for tests.

#ifndef VELLAMOR_TESTS_TESTING_RECORDING_METRICS_SINK_H_
#define VELLAMOR_TESTS_TESTING_RECORDING_METRICS_SINK_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vellamor/metrics_sink.h"

namespace vellamor {
namespace testing {

// Thread-safe: concurrent store operations may report at once.
class RecordingMetricsSink : public MetricsSink {
 public:
  enum class Kind { kCounter, kHistogram, kGauge };

  struct Call {
    Kind kind;
    std::string name;
    double value;  // the delta, observation or gauge value

    bool operator==(const Call& other) const {
      return kind == other.kind && name == other.name && value == other.value;
    }
  };

  void Counter(std::string_view name, int64_t delta) override {
    Record(Kind::kCounter, name, static_cast<double>(delta));
  }
  void Histogram(std::string_view name, int64_t value) override {
    Record(Kind::kHistogram, name, static_cast<double>(value));
  }
  void Gauge(std::string_view name, double value) override {
    Record(Kind::kGauge, name, value);
  }

  // Every call so far, in order.
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

  // Every call so far, in order, with the values of the duration histograms
  // (names ending in "_us") replaced by -1, so that a sequence can be
  // compared exactly.
  std::vector<Call> CallsWithoutDurations() const {
    std::vector<Call> out = calls();
    for (Call& call : out) {
      const std::string& n = call.name;
      if (n.size() > 3 && n.compare(n.size() - 3, 3, "_us") == 0) {
        call.value = -1;
      }
    }
    return out;
  }

  // Names of the calls so far, in order.
  std::vector<std::string> names() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const Call& call : calls_) out.push_back(call.name);
    return out;
  }

  // Sum of the counter deltas reported under `name`.
  int64_t CounterTotal(std::string_view name) const {
    std::lock_guard<std::mutex> lock(mu_);
    double total = 0;
    for (const Call& call : calls_) {
      if (call.kind == Kind::kCounter && call.name == name) total += call.value;
    }
    return static_cast<int64_t>(total);
  }

  // Observations recorded under histogram `name`, in order.
  std::vector<int64_t> HistogramValues(std::string_view name) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<int64_t> out;
    for (const Call& call : calls_) {
      if (call.kind == Kind::kHistogram && call.name == name) {
        out.push_back(static_cast<int64_t>(call.value));
      }
    }
    return out;
  }

  // Number of calls, of any kind, under `name`.
  size_t Count(std::string_view name) const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const Call& call : calls_) n += call.name == name ? 1 : 0;
    return n;
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
  }

 private:
  void Record(Kind kind, std::string_view name, double value) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(Call{kind, std::string(name), value});
  }

  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace testing
}  // namespace vellamor

#endif  // VELLAMOR_TESTS_TESTING_RECORDING_METRICS_SINK_H_
