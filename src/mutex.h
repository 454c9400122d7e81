// Copyright 2026 The Vellamor Authors.
//
// A mutex the thread-safety analysis can follow: std::mutex behind a type
// that carries the capability attributes, and an RAII holder for it. Same
// behaviour and cost as the standard type.

#ifndef VELLAMOR_SRC_MUTEX_H_
#define VELLAMOR_SRC_MUTEX_H_

#include <mutex>

#include "thread_annotations.h"

namespace vellamor {
namespace internal {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_MUTEX_H_
