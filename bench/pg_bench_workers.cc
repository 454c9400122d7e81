// Copyright 2026 The Vellamor Authors.

#include "pg_bench_workers.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "bench_stats.h"
#include "vellamor/store.h"

namespace pg_bench {
namespace {

using bench::Clock;
using bench::SecondsSince;
using vellamor::Status;

// Runs a storage benchmark in forked processes, each joined to the parent by two pipes. The parent
// forks a worker, waits for its ready byte, then sends one-byte commands, a fill followed by its
// count, and reads back one PhaseReport a phase. In the child a loop hands the commands to a
// single WorkerBody, whose counters last from phase to phase, so new puts or a fill must come
// before the duplicate puts and gets that draw on them. Keys and values are computed from the
// worker number and an index, so no list of them is kept.
uint64_t SplitMix(uint64_t* state) {
  uint64_t z = (*state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Worker and index are packed into the seed, so equal pairs give equal bytes, and seeds differ
// between pairs while the index stays below 2^40. The last word is cut to fit: 20 bytes take 8, 8
// and 4.
void MakeValue(int worker, uint64_t index, size_t bytes, std::string* out) {
  uint64_t state = (static_cast<uint64_t>(worker) << 40) ^ index;
  out->resize(bytes);
  for (size_t at = 0; at < bytes; at += 8) {
    const uint64_t word = SplitMix(&state);
    std::memcpy(&(*out)[at], &word, std::min<size_t>(8, bytes - at));
  }
}

std::string MakeKey(char kind, int worker, uint64_t index) {
  char buffer[48];
  std::snprintf(buffer, sizeof(buffer), "%c/%03d/%012" PRIu64, kind, worker,
                index);
  return buffer;
}

bool ReadAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  // A pipe may hand over fewer bytes than asked for, so this loops until all have come. End of
  // file or an error gives false, even after part of the data.
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

class WorkerBody {
 public:
  WorkerBody(vellamor::Store* store, int worker, size_t value_bytes,
             double seconds)
      : store_(store),
        worker_(worker),
        value_bytes_(value_bytes),
        seconds_(seconds),
        random_(static_cast<uint64_t>(worker) * 7919 + 17) {}

  PhaseReport Run(Command command, uint64_t fill_count) {
    PhaseReport report;
    const auto start = Clock::now();
    const auto cap = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(seconds_));
    const uint64_t limit = command == kFill ? fill_count : UINT64_MAX;
    // The clock is read between operations, so one under way at the limit still finishes, and the
    // report holds the time really taken. Failed operations count in ops too, so a fill ends after
    // fill_count attempts.
    while (report.ops < limit &&
           (command == kFill || Clock::now() - start < cap)) {
      const Status s = Step(command);
      if (!s.ok()) {
        if (report.failures++ == 0) {
          std::fprintf(stderr, "pg_bench: worker %d, phase %c: %s\n", worker_,
                       command, s.ToString().c_str());
        }
      }
      ++report.ops;
    }
    report.seconds = SecondsSince(start);
    return report;
  }

 private:
  Status Step(Command command) {
    switch (command) {
      case kNewPut:
      case kFill:
        MakeValue(worker_, stored_, value_bytes_, &value_);
        return Stored(store_->Put(MakeKey('n', worker_, stored_), value_));
      case kDupPut:
        // Goes round the stored values: with 3 stored, duplicates 0 to 4 reuse values 0, 1, 2, 0,
        // 1 under new keys. The max avoids a modulo by zero when nothing is stored yet.
        MakeValue(worker_, duplicates_ % std::max<uint64_t>(stored_, 1),
                  value_bytes_, &value_);
        return store_->Put(MakeKey('d', worker_, duplicates_++), value_);
      case kGet:
        return store_->Get(
            MakeKey('n', worker_, random_() % std::max<uint64_t>(stored_, 1)),
            &value_);
      default:
        return Status::InvalidArgument("unknown phase");
    }
  }

  Status Stored(const Status& s) {
    // Moves on only after success, so each index below stored_ has a put that succeeded, and a
    // failed put is tried again with the same key and value.
    if (s.ok()) ++stored_;
    return s;
  }

  vellamor::Store* store_;
  int worker_;
  size_t value_bytes_;
  double seconds_;
  // The seed is fixed for each worker (17 for worker 0, 7936 for worker 1), so workers draw
  // different sequences that repeat from run to run.
  std::mt19937_64 random_;
  std::string value_;
  uint64_t stored_ = 0;
  uint64_t duplicates_ = 0;
};

// The worker's life in the child: open, answer "ready" (0) or a failure (1),
// run the parent's commands, close.
[[noreturn]] void WorkerMain(const std::string& target, int worker,
                             size_t value_bytes, double seconds, int in,
                             int out) {
  std::unique_ptr<vellamor::Store> store;
  const Status s = vellamor::Store::Open(target, &store, vellamor::Options());
  const char ready = s.ok() ? 0 : 1;
  if (!s.ok()) {
    std::fprintf(stderr, "pg_bench: worker %d: open: %s\n", worker,
                 s.ToString().c_str());
  }
  WriteAll(out, &ready, 1);
  if (s.ok()) {
    WorkerBody body(store.get(), worker, value_bytes, seconds);
    char command = kQuit;
    // A closed pipe ends the loop as quit does, so a worker also stops when the parent is gone.
    while (ReadAll(in, &command, 1) && command != kQuit) {
      uint64_t count = 0;
      if (command == kFill && !ReadAll(in, &count, sizeof(count))) break;
      const PhaseReport report = body.Run(static_cast<Command>(command), count);
      if (!WriteAll(out, &report, sizeof(report))) break;
    }
    store->Close();
  }
  std::fflush(stderr);
  // Skips the exit handlers and static destructors inherited from the parent, which are the
  // parent's to run; hence the explicit flush and Close above.
  std::_Exit(s.ok() ? 0 : 1);
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "pg_bench: %s\n", what);
  std::exit(1);
}

}  // namespace

double SumOfRates(const std::vector<PhaseReport>& reports, uint64_t* failures) {
  double rate = 0;
  for (const PhaseReport& r : reports) {
    // Each worker is rated over its own time: 100 ops in 2 s and 100 in 4 s give 50 + 25 = 75.
    rate += r.Rate();
    *failures += r.failures;
  }
  return rate;
}

WorkerGroup::WorkerGroup(const std::string& target, int workers,
                         size_t value_bytes, double phase_seconds) {
  for (int w = 0; w < workers; ++w) {
    Spawn(target, w, value_bytes, phase_seconds);
    // The first worker creates the store alone; the others open it.
    if (w == 0 || w + 1 == workers) WaitReady();
  }
}

WorkerGroup::~WorkerGroup() {
  for (Child& child : children_) {
    const char quit = kQuit;
    WriteAll(child.to, &quit, 1);
    ::close(child.to);
    ::close(child.from);
  }
  // Waits only after all have been told to quit, so the workers close their stores side by side.
  for (Child& child : children_) {
    int status = 0;
    ::waitpid(child.pid, &status, 0);
  }
}

std::vector<PhaseReport> WorkerGroup::Run(Command command,
                                          uint64_t fill_total) {
  const size_t n = children_.size();
  for (size_t i = 0; i < n; ++i) {
    char message[1 + sizeof(uint64_t)] = {command};
    // Differences of running totals, so the shares add up to fill_total exactly: 10 puts on 3
    // workers give 3, 3 and 4.
    const uint64_t share = fill_total * (i + 1) / n - fill_total * i / n;
    std::memcpy(message + 1, &share, sizeof(share));
    if (!WriteAll(children_[i].to, message,
                  command == kFill ? sizeof(message) : 1)) {
      Fail("a worker went away");
    }
  }
  std::vector<PhaseReport> reports(n);
  // Reads start only once every command is sent, so the phases overlap; reports come back in
  // worker order, whoever finishes first.
  for (size_t i = 0; i < n; ++i) {
    if (!ReadAll(children_[i].from, &reports[i], sizeof(PhaseReport))) {
      Fail("a worker went away");
    }
  }
  return reports;
}

void WorkerGroup::Spawn(const std::string& target, int worker,
                        size_t value_bytes, double phase_seconds) {
  int down[2];
  int up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) Fail("pipe failed");
  // Text still buffered at the fork would be copied into the child and could be written twice.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) Fail("fork failed");
  if (pid == 0) {
    // The child inherits the parent's ends of the earlier workers' pipes. Kept open here, they
    // would stop those workers from seeing end of file when the parent closes its own.
    for (const Child& other : children_) {
      ::close(other.to);
      ::close(other.from);
    }
    ::close(down[1]);
    ::close(up[0]);
    WorkerMain(target, worker, value_bytes, phase_seconds, down[0], up[1]);
  }
  ::close(down[0]);
  ::close(up[1]);
  children_.push_back({pid, down[1], up[0]});
}

void WorkerGroup::WaitReady() {
  // ready_ lasts between calls, so each ready byte is read once: with 4 workers the first call
  // takes worker 0, the second workers 1 to 3.
  for (; ready_ < children_.size(); ++ready_) {
    char ready = 1;
    if (!ReadAll(children_[ready_].from, &ready, 1) || ready != 0) {
      Fail("a worker could not open its store");
    }
  }
}
}  // namespace pg_bench
