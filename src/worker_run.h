// Copyright 2026 The Vellamor Authors.
//
// Worker threads that share one piece of work, watched from the thread that
// started them: the frame of the calls that spread their work over threads
// of their own (Ingest, VerifyDigests).

#ifndef VELLAMOR_SRC_WORKER_RUN_H_
#define VELLAMOR_SRC_WORKER_RUN_H_

#include <chrono>
#include <cstddef>
#include <functional>

namespace vellamor {
namespace internal {

// Runs `work` on `workers` threads (at least one; fewer when the system
// starts no more), and meanwhile calls `watch` on the calling thread once
// per `interval` until every worker has returned. When not even one thread
// starts, the calling thread runs `work` itself and `watch` is not called.
// `work` runs once per thread: it takes items until none are left or a stop
// flag of the caller's is set, which `watch` may set. Returns once every
// worker has been joined.
void RunWorkers(size_t workers, const std::function<void()>& work,
                std::chrono::milliseconds interval,
                const std::function<void()>& watch);

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_WORKER_RUN_H_
