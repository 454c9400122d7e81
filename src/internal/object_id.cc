// Copyright 2026 The Vellamor Authors.

#include "internal/object_id.h"

#include <unistd.h>

#include <functional>
#include <random>
#include <thread>

#include "internal/coding.h"

namespace vellamor {
namespace internal {
namespace {

// Seeds from two words of the system random device mixed with the thread's
// identity, so that threads started together still get distinct streams.
std::mt19937_64 MakeObjectIdGenerator() {
  std::random_device device("default");
  const uint64_t a = device();
  const uint64_t b = device();
  uint64_t seed = (a << 32) ^ b;
  seed ^= std::hash<std::thread::id>{}(std::this_thread::get_id());
  return std::mt19937_64(seed);
}

}  // namespace

std::string RandomObjectId128() {
  // Seeded again in a forked child, which would otherwise draw the very ids
  // its parent draws next (the same store, opened by each in turn, would
  // get one id for two objects).
  struct Generator {
    pid_t pid = 0;
    std::mt19937_64 engine;
  };
  thread_local Generator generator;
  if (generator.pid != getpid()) {
    generator.engine = MakeObjectIdGenerator();
    generator.pid = getpid();
  }
  const uint64_t x = generator.engine();
  const uint64_t y = generator.engine();
  std::string id;
  id.reserve(kObjectIdBytes);
  AppendUint64LE(&id, x);
  AppendUint64LE(&id, y);
  return id;
}

}  // namespace internal
}  // namespace vellamor
