// Copyright 2026 The Vellamor Authors.
//
// A settable Clock for tests.

#ifndef VELLAMOR_TESTS_TESTING_FAKE_CLOCK_H_
#define VELLAMOR_TESTS_TESTING_FAKE_CLOCK_H_

#include <atomic>
#include <cstdint>

#include "vellamor/clock.h"

namespace vellamor {
namespace testing {

// Returns the time it was last set to; thread-safe.
class FakeClock : public Clock {
 public:
  static constexpr uint64_t kMicrosPerSecond = 1000000;

  explicit FakeClock(uint64_t now_us = 1700000000 * kMicrosPerSecond)
      : now_us_(now_us) {}

  uint64_t NowMicros() override {
    calls_.fetch_add(1);
    return now_us_.load();
  }

  void SetMicros(uint64_t now_us) { now_us_.store(now_us); }
  void AdvanceMicros(uint64_t delta_us) { now_us_.fetch_add(delta_us); }
  void AdvanceSeconds(uint64_t seconds) {
    AdvanceMicros(seconds * kMicrosPerSecond);
  }
  uint64_t now() const { return now_us_.load(); }

  // Number of NowMicros calls so far.
  uint64_t calls() const { return calls_.load(); }

 private:
  std::atomic<uint64_t> now_us_;
  std::atomic<uint64_t> calls_{0};
};

}  // namespace testing
}  // namespace vellamor

#endif  // VELLAMOR_TESTS_TESTING_FAKE_CLOCK_H_
