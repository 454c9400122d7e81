// Copyright 2026 The Vellamor Authors.

#include "retry_policy.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <limits>
#include <random>

#include "names.h"

namespace vellamor {
namespace internal {
namespace {

// The calling thread's backoff generator, separate from the object-id one,
// seeded again in a forked child: writers forked from one parent would
// otherwise draw the same jitter and retry in step.
std::mt19937_64& BackoffGenerator() {
  struct Generator {
    pid_t pid = 0;
    std::mt19937_64 engine;
  };
  thread_local Generator generator;
  if (generator.pid != getpid()) {
    std::random_device device("default");
    generator.engine.seed(static_cast<uint64_t>(device()));
    generator.pid = getpid();
  }
  return generator.engine;
}

// A uniform draw in [0, 1) from 64 random bits.
double UnitInterval(uint64_t bits) {
  double u = static_cast<double>(bits) * 0x1p-64;
  if (u >= 1.0) u = std::nextafter(1.0, 0.0);
  return u;
}

void SleepMicros(uint64_t micros) {
  timespec request;
  request.tv_sec = static_cast<time_t>(micros / 1000000);
  request.tv_nsec = static_cast<long>((micros % 1000000) * 1000);
  timespec remaining;
  while (nanosleep(&request, &remaining) != 0 && errno == EINTR) {
    request = remaining;
  }
}

}  // namespace

bool IsRetryable(const rocksdb::Status& status) {
  switch (status.code()) {
    case rocksdb::Status::kTimedOut:
    case rocksdb::Status::kAborted:
    case rocksdb::Status::kBusy:
    case rocksdb::Status::kTryAgain:
      return true;
    default:
      return false;
  }
}

bool IsDeadlock(const rocksdb::Status& status) {
  return status.IsBusy() &&
         status.subcode() == rocksdb::Status::SubCode::kDeadlock;
}

uint64_t BackoffDelayMicros(uint64_t base_delay_us, uint64_t max_delay_us,
                            uint32_t attempt) {
  // Zero doubled any number of times stays zero, however large the attempt.
  if (base_delay_us == 0) return 0;
  if (attempt < 64 && base_delay_us <= (max_delay_us >> attempt)) {
    return base_delay_us << attempt;
  }
  return max_delay_us;
}

uint64_t JitteredMicros(uint64_t delay_us, double jitter_factor, double u) {
  const double low = 1.0 - jitter_factor / 2.0;
  const double high = 1.0 + jitter_factor / 2.0;
  const double product =
      (low + (high - low) * u) * static_cast<double>(delay_us);
  // Negative (and NaN) products sleep 0; products beyond the range of the
  // result saturate rather than overflow the conversion.
  if (!(product > 0.0)) return 0;
  if (product >= 0x1p64) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(product);
}

void Backoff(const Options& options, uint32_t attempt, Span* span) {
  const uint64_t delay = BackoffDelayMicros(
      options.retry_base_delay_us, options.retry_max_delay_us, attempt);
  const double u = UnitInterval(BackoffGenerator()());
  const uint64_t sleep_us =
      JitteredMicros(delay, options.retry_jitter_factor, u);
  if (sleep_us > 0) SleepMicros(sleep_us);
  Metrics(options.metrics_sink.get())
      .Histogram(metric::kTxnBackoffUs, static_cast<int64_t>(sleep_us));
  if (span != nullptr) {
    span->SetIntAttribute(attr::kBackoffUs, static_cast<int64_t>(sleep_us));
  }
}

}  // namespace internal
}  // namespace vellamor
