// Copyright 2026 The Vellamor Authors.
//
// ReadPolicy: whether the reads of one store first try memory with the
// interpreter lock held.

#ifndef VELLAMOR_PYTHON_READ_POLICY_H_
#define VELLAMOR_PYTHON_READ_POLICY_H_

#include <atomic>
#include <cstdint>

namespace vellamor {
namespace python {

// Learns from the reads that first try memory how often memory served them.
// While most of the recent ones did, every read tries memory first. Once
// most of them needed a file (a store much larger than its cache, read at
// random), trying memory first only adds time under the interpreter lock
// before each read lets go of it, and threads of such reads overlap their
// file reads less: reads then release the lock from the start, as other calls
// do, and one in kProbeEvery still tries memory, so that a cache that warms
// up is noticed. Thread safe; two threads' updates may race and one be lost,
// which costs precision only.
class ReadPolicy {
 public:
  // Whether the next read tries memory first.
  bool TryMemoryFirst() {
    if (miss_rate_.load(std::memory_order_relaxed) <= kThreshold) return true;
    return probes_.fetch_add(1, std::memory_order_relaxed) % kProbeEvery == 0;
  }

  // Records how a read that tried memory first went.
  void Record(bool needed_files) {
    const uint32_t rate = miss_rate_.load(std::memory_order_relaxed);
    miss_rate_.store(
        rate - rate / kWeight + (needed_files ? kScale / kWeight : 0),
        std::memory_order_relaxed);
  }

 private:
  // The share of recent reads that needed a file, in units of 1/kScale, as a
  // moving average in which each read weighs 1/kWeight.
  static constexpr uint32_t kScale = 1024;
  static constexpr uint32_t kWeight = 16;
  static constexpr uint32_t kThreshold = kScale / 2;
  static constexpr uint32_t kProbeEvery = 16;

  std::atomic<uint32_t> miss_rate_{0};
  std::atomic<uint32_t> probes_{0};
};

}  // namespace python
}  // namespace vellamor

#endif  // VELLAMOR_PYTHON_READ_POLICY_H_
