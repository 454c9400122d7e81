// Copyright 2026 The Vellamor Authors.
//
// GateSink: a recording metrics sink that holds every thread that reports
// one chosen histogram at that report until the test opens the gate, so that
// a test can act while workers are known to be busy.

#ifndef VELLAMOR_TESTS_TESTING_GATE_SINK_H_
#define VELLAMOR_TESTS_TESTING_GATE_SINK_H_

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "testing/recording_metrics_sink.h"

namespace vellamor {
namespace testing {

class GateSink : public RecordingMetricsSink {
 public:
  // Holds the reporters of the histogram named `gated`.
  explicit GateSink(std::string gated) : gated_(std::move(gated)) {}

  void Histogram(std::string_view name, int64_t value) override {
    if (name == gated_) {
      std::unique_lock<std::mutex> lock(mu_);
      ++waiting_;
      waiting_cv_.notify_all();
      open_cv_.wait(lock, [&] { return open_; });
    }
    RecordingMetricsSink::Histogram(name, value);
  }
  // Lets every held thread, and every later one, go on.
  void Open() {
    const std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    open_cv_.notify_all();
  }
  // Returns once a thread is held at the gate.
  void AwaitAWorker() {
    std::unique_lock<std::mutex> lock(mu_);
    waiting_cv_.wait(lock, [&] { return waiting_ > 0; });
  }

 private:
  const std::string gated_;
  std::mutex mu_;
  std::condition_variable open_cv_;
  std::condition_variable waiting_cv_;
  bool open_ = false;
  int waiting_ = 0;
};

}  // namespace testing
}  // namespace vellamor

#endif  // VELLAMOR_TESTS_TESTING_GATE_SINK_H_
