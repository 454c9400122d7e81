// Copyright 2026 The Vellamor Authors.
//
// Time helpers: the monotonic clock for durations, and the age of a stored
// wall-clock time.

#ifndef VELLAMOR_SRC_CLOCK_UTIL_H_
#define VELLAMOR_SRC_CLOCK_UTIL_H_

#include <chrono>
#include <cstdint>

#include "vellamor/options.h"

namespace vellamor {
namespace internal {

inline constexpr uint64_t kMicrosPerSecond = 1000000;

// Monotonic clock reading in whole microseconds (nanoseconds / 1000).
inline uint64_t SteadyMicros() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  return static_cast<uint64_t>(ns) / 1000;
}

// The store's wall-clock time in microseconds since the Unix epoch: from
// Options::clock when one is set, else the system clock.
inline uint64_t WallClockMicros(const Options& options) {
  if (options.clock != nullptr) return options.clock->NowMicros();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return static_cast<uint64_t>(ns) / 1000;
}

// Microseconds from the stored wall-clock time `stored_us` to `now_us`. A
// stored time later than now (a clock set back, or a Clock that moves
// backwards) has age 0: it is neither expired, nor old, nor idle.
inline uint64_t AgeMicros(uint64_t now_us, uint64_t stored_us) {
  return now_us > stored_us ? now_us - stored_us : 0;
}

// Whole seconds in microseconds, saturating instead of wrapping, so that a
// huge limit in seconds stays a huge limit.
inline uint64_t SecondsToMicros(uint64_t seconds) {
  constexpr uint64_t kMax = UINT64_MAX / kMicrosPerSecond;
  return seconds > kMax ? UINT64_MAX : seconds * kMicrosPerSecond;
}

// True when an object created at `created_at_us` has outlived a time to live
// of `ttl_seconds` at `now_us`: its age is strictly greater. A time to live of
// 0 never expires.
inline bool IsExpired(uint64_t now_us, uint64_t created_at_us,
                      uint64_t ttl_seconds) {
  return ttl_seconds != 0 &&
         AgeMicros(now_us, created_at_us) > SecondsToMicros(ttl_seconds);
}

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_CLOCK_UTIL_H_
