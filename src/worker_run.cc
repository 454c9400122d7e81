// Copyright 2026 The Vellamor Authors.

#include "worker_run.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vellamor {
namespace internal {

// Starts threads that all run the same `work`, then waits until the count of returned workers
// equals the number started, calling `watch` after each period that ends short of that.
void RunWorkers(size_t workers, const std::function<void()>& work,
                std::chrono::milliseconds interval,
                const std::function<void()>& watch) {
  std::mutex mutex;
  std::condition_variable finished_cv;
  size_t finished = 0;  // workers that have returned; under mutex
  std::vector<std::thread> threads;
  // Reserved up front, so that growing the vector cannot throw while it holds running threads.
  threads.reserve(std::max<size_t>(workers, 1));
  for (size_t w = 0; w < std::max<size_t>(workers, 1); ++w) {
    try {
      threads.emplace_back([&] {
        work();
        const std::lock_guard<std::mutex> lock(mutex);
        ++finished;
        finished_cv.notify_all();
      });
    } catch (const std::system_error&) {
      break;  // as many workers as the system gives
    }
  }
  if (threads.empty()) {
    work();
    return;
  }
  const auto period = std::max(interval, std::chrono::milliseconds(1));
  std::unique_lock<std::mutex> lock(mutex);
  while (!finished_cv.wait_for(lock, period,
                               [&] { return finished == threads.size(); })) {
    // `watch` runs without the mutex, so a worker that returns meanwhile can still count itself;
    // the next wait tests the count before it sleeps.
    lock.unlock();
    watch();
    lock.lock();
  }
  lock.unlock();
  for (std::thread& thread : threads) thread.join();
}

}  // namespace internal
}  // namespace vellamor
