// Copyright 2026 The Vellamor Authors.
//
// Clock is the source of wall-clock time that a store reads for creation
// times, access times, expiry and ages.

#ifndef VELLAMOR_INCLUDE_VELLAMOR_CLOCK_H_
#define VELLAMOR_INCLUDE_VELLAMOR_CLOCK_H_

#include <cstdint>

namespace vellamor {

// Supplied by the embedding application through Options::clock. The store
// borrows the clock: it never deletes it, and the clock must outlive every
// store opened with it. NowMicros may be called concurrently from every
// thread that uses the store, so implementations must be thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;

  // Returns the current wall-clock time in microseconds since the Unix epoch.
  virtual uint64_t NowMicros() = 0;
};

}  // namespace vellamor

#endif  // VELLAMOR_INCLUDE_VELLAMOR_CLOCK_H_
