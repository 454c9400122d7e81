// Copyright 2026 The Vellamor Authors.
//
// The retry policy while no server takes a call's attempts: past
// max_retries for as long as failover_wait_ms allows, ending with the
// attempt's own status; other retries still end at max_retries with the
// exhaustion status.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "reporting.h"
#include "retry_policy.h"
#include "vellamor/options.h"

namespace vellamor {
namespace {

using internal::AttemptOutcome;
using internal::RunRetryPolicy;
using internal::ServerWait;
using internal::TracedOp;
using internal::TracedOpKind;
using rocksdb::Status;

// One attempt's outcome in a script.
enum Step { kUnreachable, kBusy, kOk };

// What one run of the policy left behind, returned by value so that a test can check the status,
// the count and the time together.
struct PolicyRun {
  Status status;
  // Counts the attempts made so far and doubles as the index of the next script step.
  int attempts = 0;
  std::chrono::milliseconds took{0};
};

// Runs the policy over `script` (its last step repeats), with a backoff of
// one millisecond.
PolicyRun RunScript(const Options& options, const std::vector<Step>& script) {
  TracedOp op(TracedOpKind::kPut, options, "key", "value");
  PolicyRun run;
  const auto start = std::chrono::steady_clock::now();
  // The first callback stands in for the backoff and ignores the delay it is handed; the second is
  // the attempt itself. Backoffs sleep for real, since a wait measured by the clock runs out only
  // as time passes.
  run.status = RunRetryPolicy(
      options, &op,
      [](uint32_t, Span*) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      },
      [&]() {
        // Read before the increment, so the first attempt takes step 0. The index is capped at the
        // last step: {kUnreachable, kBusy} gives unreachable, busy, busy over three attempts. The
        // script must not be empty.
        const Step step =
            script[std::min<size_t>(run.attempts, script.size() - 1)];
        ++run.attempts;
        switch (step) {
          case kUnreachable:
            return AttemptOutcome::Unreachable(
                Status::IOError("no server takes writes"), "connection");
          case kBusy:
            return AttemptOutcome::Retry("lock");
          case kOk:
            break;
        }
        return AttemptOutcome::Done(Status::OK());
      });
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  // The count kept in the op must agree with the calls really made. A mismatch fails the test but
  // still returns the run.
  EXPECT_EQ(op.attempts, run.attempts);
  return run;
}

// A bound that only a hung loop passes.
constexpr std::chrono::seconds kHung(30);

struct WaitCase {
  const char* name;
  uint64_t wait_ms;
  std::vector<Step> script;
  int attempts;  // exactly; 0: more than max_retries (3), as the wait allows
  const char* status;
};

// Attempt counts assume the max_retries of 3 set by the test below. The 30000 ms waits equal
// kHung, so a case that sat out its whole wait would fail the time check.
const WaitCase kCases[] = {
    {"no wait: max_retries attempts, then the attempt's IOError",
     0,
     {kUnreachable},
     3,
     "IO error: no server takes writes"},
    {"a server back within the wait: the call succeeds past max_retries",
     30000,
     {kUnreachable, kUnreachable, kUnreachable, kUnreachable, kUnreachable,
      kOk},
     6,
     "OK"},
    {"a lock conflict is not waited for",
     30000,
     {kBusy},
     3,
     "Operation timed out: Put exceeded max_retries"},
    {"a lock conflict at the last attempt ends the call as before",
     30000,
     {kUnreachable, kBusy},
     3,
     "Operation timed out: Put exceeded max_retries"},
    {"the wait runs out: the attempt's IOError",
     150,
     {kUnreachable},
     0,
     "IO error: no server takes writes"},
    {"a server that comes back after max_retries but before the wait runs "
     "out, then a lock conflict: exhausted at once",
     30000,
     {kUnreachable, kUnreachable, kUnreachable, kUnreachable, kBusy},
     5,
     "Operation timed out: Put exceeded max_retries"},
};

TEST(RetryServerWaitTest, UnreachableServersAreWaitedFor) {
  for (const WaitCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.max_retries = 3;
    options.failover_wait_ms = c.wait_ms;
    const PolicyRun run = RunScript(options, c.script);
    EXPECT_EQ(run.status.ToString(), c.status);
    if (c.attempts > 0) {
      EXPECT_EQ(run.attempts, c.attempts);
    } else {
      // How many attempts fit into the wait depends on scheduling, so only a lower bound holds;
      // the elapsed time shows that the policy did not give up early.
      EXPECT_GT(run.attempts, 3);
      EXPECT_GE(run.took, std::chrono::milliseconds(c.wait_ms));
    }
    EXPECT_LT(run.took, kHung);
  }
}

TEST(RetryServerWaitTest, NoAttemptWhenMaxRetriesIsNotPositive) {
  Options options;
  options.max_retries = 0;
  // The scripted step is never reached: with no attempt made there is no attempt status to return,
  // hence the exhaustion status.
  const PolicyRun run = RunScript(options, {kUnreachable});
  EXPECT_EQ(run.attempts, 0);
  EXPECT_EQ(run.status.ToString(),
            "Operation timed out: Put exceeded max_retries");
}

TEST(RetryServerWaitTest, TheWaitStartsAtTheFirstUnreachedAttempt) {
  Options options;
  options.failover_wait_ms = 100;
  ServerWait wait(options);
  EXPECT_FALSE(wait.Allows()) << "nothing to wait for yet";
  // Taken before Unreached() starts the wait; taken after it, the measured time could fall just
  // short of 100 ms.
  const auto started = std::chrono::steady_clock::now();
  wait.Unreached();
  EXPECT_TRUE(wait.Allows());
  // If repeated calls restarted the wait, Allows() would stay true and the kHung bound would end
  // the loop.
  while (wait.Allows()) {
    wait.Unreached();  // later ones do not move the start
    ASSERT_LT(std::chrono::steady_clock::now() - started, kHung);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(std::chrono::steady_clock::now() - started,
            std::chrono::milliseconds(100));

  // With a zero wait, even an unreached attempt opens no window.
  options.failover_wait_ms = 0;
  ServerWait none(options);
  none.Unreached();
  EXPECT_FALSE(none.Allows());
}

}  // namespace
}  // namespace vellamor
