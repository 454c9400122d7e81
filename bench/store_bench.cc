// Copyright 2026 The Vellamor Authors.
//
// Throughput of the data path: puts of distinct values, puts that hit the
// dedup index, gets, and deletes, single-threaded and on several threads.
//
// Usage: store_bench [operations] [threads] [value_bytes]

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vellamor/store.h"

namespace {

using Clock = std::chrono::steady_clock;

// Times a fixed series of store operations on a temporary store and prints a rate for each phase.
// main reads the sizes, then has Run do the series on one thread and, if more were asked for,
// again on a fresh store with that many. Run hands each phase to Measure as a function of an
// index, which Measure calls from several threads at once. The order of phases matters, since
// later ones read, overwrite or delete the keys that earlier ones put.
struct Config {
  int operations = 20000;
  int threads = 4;
  size_t value_bytes = 256;
};

std::string Key(int i) { return "key/" + std::to_string(i); }

std::string Value(int i, size_t bytes) {
  std::string value = "value-" + std::to_string(i) + "-";
  // Pads or cuts to the size asked for. A size too short for the number makes values coincide: at
  // 8 bytes, 12 and 123 both give "value-12".
  value.resize(bytes, static_cast<char>('a' + i % 26));
  return value;
}

// Runs `op(i)` for i in [0, operations) split over `threads` threads and
// prints the rate.
template <typename Op>
void Measure(const char* name, const Config& config, int threads, Op op) {
  std::atomic<int> failures{0};
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  // Integer division leaves out the remainder: 20000 operations on 3 threads run 6666 each, and
  // the rate is worked out from the 19998 done.
  const int per_thread = config.operations / threads;
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop changes it while threads are running; the rest
    // outlives them, as they are joined below.
    workers.emplace_back([&, t] {
      for (int i = t * per_thread; i < (t + 1) * per_thread; ++i) {
        if (!op(i).ok()) failures.fetch_add(1);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  const double seconds =
      std::chrono::duration<double>(Clock::now() - start).count();
  const int done = per_thread * threads;
  // Both figures use wall time over all threads: 20000 ops in 2 s print 10000 ops/s and 100 us/op,
  // even if 4 threads each spent about 400 us on an operation.
  std::printf("%-28s %2d thread(s) %8d ops %10.0f ops/s %8.2f us/op%s\n", name,
              threads, done, done / seconds, seconds * 1e6 / done,
              failures.load() ? "  (failures!)" : "");
}

void Run(const Config& config, int threads) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("vellamor-bench-" + std::to_string(::getpid()));
  // Both runs of a process use the same path, and an old directory may bear the same process id,
  // so each run starts by emptying it.
  std::filesystem::remove_all(dir);
  std::unique_ptr<vellamor::Store> store;
  vellamor::Options options;
  vellamor::Status s = vellamor::Store::Open(dir.string(), &store, options);
  if (!s.ok()) {
    std::fprintf(stderr, "open failed: %s\n", s.ToString().c_str());
    std::exit(1);
  }
  const size_t bytes = config.value_bytes;
  std::string scratch;
  Measure("put (new values)", config, threads,
          [&](int i) { return store->Put(Key(i), Value(i, bytes)); });
  // Keys from operations upward repeat the values of the first phase: with 20000 operations, key
  // 20000 gets the value of key 0.
  Measure("put (dedup hits)", config, threads, [&](int i) {
    return store->Put(Key(config.operations + i), Value(i, bytes));
  });
  Measure("put (no-op overwrite)", config, threads,
          [&](int i) { return store->Put(Key(i), Value(i, bytes)); });
  Measure("get", config, threads, [&](int i) {
    // One buffer a thread, since gets run at the same time and each writes its result.
    thread_local std::string value;
    return store->Get(Key(i), &value);
  });
  vellamor::HealthStats health;
  store->GetHealth(&health);
  std::printf(
      "  keys %llu, objects %llu, stored bytes %llu, dedup ratio %.2f\n",
      static_cast<unsigned long long>(health.total_keys),
      static_cast<unsigned long long>(health.total_objects),
      static_cast<unsigned long long>(health.total_bytes), health.dedup_ratio);
  // These values are still held by the first set of keys; the next phase deletes those keys, the
  // last to use them.
  Measure("delete (shared objects)", config, threads,
          [&](int i) { return store->Delete(Key(config.operations + i)); });
  Measure("delete (reclaiming)", config, threads,
          [&](int i) { return store->Delete(Key(i)); });
  store.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  if (argc > 1) config.operations = std::atoi(argv[1]);
  if (argc > 2) config.threads = std::atoi(argv[2]);
  if (argc > 3) config.value_bytes = static_cast<size_t>(std::atoll(argv[3]));
  std::printf("%d operations per phase, %zu-byte values\n", config.operations,
              config.value_bytes);
  Run(config, 1);
  // A thread count of 1 or less leaves just the single-threaded run, so Measure never divides by
  // zero threads.
  if (config.threads > 1) Run(config, config.threads);
  return 0;
}
