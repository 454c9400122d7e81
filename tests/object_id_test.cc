// Copyright 2026 The Vellamor Authors.

#include "internal/object_id.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vellamor {
namespace internal {
namespace {

// Draws `n` ids on the calling thread.
std::vector<std::string> DrawIds(size_t n) {
  std::vector<std::string> ids;
  ids.reserve(n);
  for (size_t i = 0; i < n; ++i) ids.push_back(RandomObjectId128());
  return ids;
}

TEST(ObjectIdTest, IsSixteenBytes) {
  EXPECT_EQ(kObjectIdBytes, 16u);
  for (const std::string& id : DrawIds(100)) EXPECT_EQ(id.size(), 16u);
}

TEST(ObjectIdTest, SuccessiveIdsOnOneThreadDiffer) {
  const std::vector<std::string> ids = DrawIds(10000);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

TEST(ObjectIdTest, UsesEveryByteOfTheId) {
  // Both 8-byte halves come from full 64-bit draws: over many ids, every
  // byte position takes both low and high values.
  const std::vector<std::string> ids = DrawIds(256);
  for (size_t pos = 0; pos < kObjectIdBytes; ++pos) {
    SCOPED_TRACE(pos);
    std::set<unsigned char> seen;
    for (const std::string& id : ids) {
      seen.insert(static_cast<unsigned char>(id[pos]));
    }
    EXPECT_GT(seen.size(), 64u);
  }
}

TEST(ObjectIdTest, ThreadsStartedTogetherGetDifferentIds) {
  constexpr int kThreads = 8;
  constexpr size_t kIdsPerThread = 2000;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Start drawing only when every thread is ready, so that the
      // generators are created at (nearly) the same moment.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      ids[t] = DrawIds(kIdsPerThread);
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::set<std::string> all;
  for (const auto& thread_ids : ids)
    all.insert(thread_ids.begin(), thread_ids.end());
  EXPECT_EQ(all.size(), kThreads * kIdsPerThread);
  std::set<std::string> first_ids;
  for (const auto& thread_ids : ids) first_ids.insert(thread_ids.front());
  EXPECT_EQ(first_ids.size(), static_cast<size_t>(kThreads));
}

TEST(ObjectIdTest, AThreadDoesNotRepeatAnotherThreadsStream) {
  // Each thread owns a generator: ids drawn on a second thread must not
  // continue, or replay, the first thread's sequence.
  const std::vector<std::string> here = DrawIds(1000);
  std::vector<std::string> there;
  std::thread([&] { there = DrawIds(1000); }).join();
  const std::vector<std::string> here_again = DrawIds(1000);

  std::set<std::string> all(here.begin(), here.end());
  all.insert(there.begin(), there.end());
  all.insert(here_again.begin(), here_again.end());
  EXPECT_EQ(all.size(), 3000u);
}

TEST(ObjectIdTest, AForkedChildDoesNotReplayItsParentsStream) {
  // The parent has drawn (its generator exists); the child, forked with a
  // copy of it, must draw ids of its own, not those the parent draws next.
  DrawIds(1);
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string id = RandomObjectId128();
    const bool sent = write(pipe_ends[1], id.data(), id.size()) ==
                      static_cast<ssize_t>(id.size());
    _exit(sent ? 0 : 1);
  }
  close(pipe_ends[1]);
  std::string from_child(kObjectIdBytes, '\0');
  const ssize_t got = read(pipe_ends[0], from_child.data(), from_child.size());
  close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, static_cast<ssize_t>(kObjectIdBytes));
  EXPECT_NE(from_child, RandomObjectId128());
}

}  // namespace
}  // namespace internal
}  // namespace vellamor
