// Copyright 2026 The Vellamor Authors.

#include "testing/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
namespace {
const pid_t kTestProcess = getpid();
}  // namespace

// LeakSanitizer asks this at exit. It is defined here, beside the helpers
// that fork, so that it is linked into exactly the tests that use them.
extern "C" int __lsan_is_turned_off() { return getpid() != kTestProcess; }
#endif

namespace vellamor {
namespace testing {

pid_t StartChild(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    std::exit(body());
  }
  EXPECT_GT(child, 0);
  return child;
}

int WaitForChild(pid_t child, std::chrono::seconds deadline) {
  const auto give_up = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return kTimedOut;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

}  // namespace testing
}  // namespace vellamor
