// Copyright 2026 The Vellamor Authors.
//
// Test support: forked children, for tests of what a process that was
// killed, or that forked, leaves behind. A test that links these also turns
// LeakSanitizer off in its children: a forked child's report would list the
// records of the parent's threads, which the fork left behind; the parent's
// own check still runs.

#ifndef VELLAMOR_TESTS_TESTING_CHILD_PROCESS_H_
#define VELLAMOR_TESTS_TESTING_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <functional>

namespace vellamor {
namespace testing {

// The result of a child that ran past its deadline and was killed.
constexpr int kTimedOut = -1;

// Forks; the child runs `body` and leaves through std::exit with its result,
// so that the process teardown a normal exit runs is part of what is tested.
// Returns the child's process id.
pid_t StartChild(const std::function<int()>& body);

// Waits for the child `child`. Returns its exit code, or 128 + the signal
// that ended it, or kTimedOut when it neither exited nor died within
// `deadline` (it is then killed).
int WaitForChild(pid_t child,
                 std::chrono::seconds deadline = std::chrono::seconds(60));

// StartChild, then WaitForChild.
inline int RunInChild(
    const std::function<int()>& body,
    std::chrono::seconds deadline = std::chrono::seconds(60)) {
  return WaitForChild(StartChild(body), deadline);
}

}  // namespace testing
}  // namespace vellamor

#endif  // VELLAMOR_TESTS_TESTING_CHILD_PROCESS_H_
