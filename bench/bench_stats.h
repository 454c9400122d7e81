// Copyright 2026 The Vellamor Authors.
//
// What the bench programs share for timing and summing up their rounds.

#ifndef VELLAMOR_BENCH_BENCH_STATS_H_
#define VELLAMOR_BENCH_BENCH_STATS_H_

#include <algorithm>
#include <chrono>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// Seconds from `start` to now.
inline double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The median of `values` (the mean of the middle two for an even count);
// 0 for none.
inline double Median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace bench

#endif  // VELLAMOR_BENCH_BENCH_STATS_H_
