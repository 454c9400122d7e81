// Copyright 2026 The Vellamor Authors.
//
// What a standby costs and what a failover takes, in one run: put and get
// from 8 processes against a primary alone, a primary with an asynchronous
// standby and a primary with a synchronous one (ratios to the primary
// alone side by side), then the time from a crash of the primary to the
// first write the promoted standby acknowledges, with 8 writers putting
// throughout.
//
// Rates: the workers of pg_bench (pg_bench_workers.h), every one a process
// of its own with its own store, after a barrier for a fixed time; a side's
// rate is the sum of its workers'. Each round runs the sides one after the
// other, their order rotated from round to round, each on a fresh store;
// every figure is the median of the rounds.
//
// Failover: for each round and each way of crashing (`pg_ctl stop -m
// immediate`, SIGKILL of the postmaster), a fresh synchronous pair; 8
// writers put new keys; after they are going, the primary is crashed and
// the standby promoted (scripts/pg-pair.sh), and the writers, which wait
// for a new primary by themselves (Options::failover_wait_ms), go on. The
// figure is the time from the start of the crash to the first write
// acknowledged after the primary was gone.
//
// The servers: scripts/pg-cluster.sh and scripts/pg-pair.sh under --dir,
// stopped and removed by this program and, should it die, by
// bench/failover.sh.
//
// Usage: failover_bench --scripts DIR --dir DIR [--rounds N]
//                       [--phase-seconds S] [--quick]

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "pg_bench_workers.h"
#include "vellamor/options.h"
#include "vellamor/store.h"

namespace {

using bench::Clock;
using bench::Median;
using pg_bench::PhaseReport;
using pg_bench::SumOfRates;
using pg_bench::WorkerGroup;
namespace fs = std::filesystem;

constexpr int kProcesses = 8;
constexpr size_t kValueBytes = 100;
// The longest a failover round waits for any one event before it gives up.
constexpr auto kEventBound = std::chrono::seconds(60);

struct Config {
  fs::path scripts;
  fs::path dir;
  int rounds = 3;
  double phase_seconds = 1.5;
};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "failover_bench: %s\n", what.c_str());
  std::exit(1);
}

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             Clock::now().time_since_epoch())
      .count();
}

// Runs `script` (pg-cluster.sh or pg-pair.sh) with `args`; its messages go
// to DIR/servers.log. True when it succeeded.
bool Script(const Config& config, const char* script, const std::string& args) {
  const std::string command = "bash '" + (config.scripts / script).string() +
                              "' " + args + " </dev/null >/dev/null 2>>'" +
                              (config.dir / "servers.log").string() + "'";
  return std::system(command.c_str()) == 0;
}

std::string ReadUri(const fs::path& dir) {
  std::ifstream in(dir / "uri");
  std::string uri;
  std::getline(in, uri);
  if (uri.empty()) Fail("no URI in " + dir.string());
  return uri;
}

// A server set-up of the rates section, stopped and removed on destruction.
class Servers {
 public:
  Servers(const Config& config, const char* script, std::string name,
          const std::string& start_args)
      : config_(config), script_(script), dir_(config.dir / name) {
    Script(config_, script_, "stop '" + dir_.string() + "'");
    if (!Script(config_, script_,
                "start '" + dir_.string() + "'" + start_args)) {
      Script(config_, script_, "stop '" + dir_.string() + "'");
      Fail("could not start " + dir_.string() + "; see " +
           (config.dir / "servers.log").string());
    }
    uri_ = ReadUri(dir_);
  }
  ~Servers() { Script(config_, script_, "stop '" + dir_.string() + "'"); }
  Servers(const Servers&) = delete;
  Servers& operator=(const Servers&) = delete;

  const std::string& uri() const { return uri_; }
  const fs::path& dir() const { return dir_; }

 private:
  const Config& config_;
  const char* script_;
  const fs::path dir_;
  std::string uri_;
};

// ---------------------------------------------------------------------------
// Rates.

constexpr int kSides = 3;
constexpr const char* kSideNames[kSides] = {"primary alone", "async standby",
                                            "sync standby"};
constexpr int kPhases = 2;
constexpr pg_bench::Command kPhaseCommands[kPhases] = {pg_bench::kNewPut,
                                                       pg_bench::kGet};
constexpr const char* kPhaseNames[kPhases] = {"put (new object)", "get"};

void RunRates(const Config& config) {
  const Servers alone(config, "pg-cluster.sh", "alone", "");
  const Servers async_pair(config, "pg-pair.sh", "async", " async");
  const Servers sync_pair(config, "pg-pair.sh", "sync", " sync");
  const Servers* sides[kSides] = {&alone, &async_pair, &sync_pair};
  std::vector<double> rates[kSides][kPhases];
  uint64_t failures = 0;
  for (int round = 0; round < config.rounds; ++round) {
    for (int i = 0; i < kSides; ++i) {
      const int side = (i + round) % kSides;
      const std::string uri = sides[side]->uri() + "&store=bench_r" +
                              std::to_string(round) + "_s" +
                              std::to_string(side);
      WorkerGroup group(uri, kProcesses, kValueBytes, config.phase_seconds);
      for (int phase = 0; phase < kPhases; ++phase) {
        rates[side][phase].push_back(
            SumOfRates(group.Run(kPhaseCommands[phase]), &failures));
      }
    }
  }
  std::printf("\n%d processes, %zu B values, median of %d rounds of %.1f s:\n",
              kProcesses, kValueBytes, config.rounds, config.phase_seconds);
  std::printf("%-18s", "");
  for (const char* name : kSideNames) std::printf("%24s", name);
  std::printf("\n");
  for (int phase = 0; phase < kPhases; ++phase) {
    std::printf("%-18s", kPhaseNames[phase]);
    const double base = Median(rates[0][phase]);
    for (int side = 0; side < kSides; ++side) {
      const double rate = Median(rates[side][phase]);
      std::printf("%12.0f/s (%5.2fx)", rate, base > 0 ? rate / base : 0.0);
    }
    std::printf("\n");
  }
  std::printf("failed operations: %" PRIu64 "\n", failures);
}

// ---------------------------------------------------------------------------
// Failover.

struct FailoverBoard {
  std::atomic<bool> stop;
  std::atomic<int64_t> crashed_us;  // 0 until the primary is gone
  std::atomic<int64_t> acks[kProcesses];
  std::atomic<int64_t> first_ack_after_us[kProcesses];
  std::atomic<int64_t> failed[kProcesses];
};

int RunFailoverWriter(FailoverBoard* board, int w, const std::string& uri) {
  std::unique_ptr<vellamor::Store> store;
  if (!vellamor::Store::Open(uri, &store, vellamor::Options()).ok()) return 2;
  std::string value(kValueBytes, 'v');
  for (uint64_t i = 0; !board->stop.load(); ++i) {
    const std::string key = "w" + std::to_string(w) + "/" + std::to_string(i);
    std::snprintf(value.data(), value.size(), "%d %" PRIu64 " ", w, i);
    if (!store->Put(key, value).ok()) {
      ++board->failed[w];
      continue;
    }
    ++board->acks[w];
    const int64_t crashed = board->crashed_us.load();
    const int64_t now = NowMicros();
    if (crashed != 0 && now > crashed &&
        board->first_ack_after_us[w].load() == 0) {
      board->first_ack_after_us[w] = now;
    }
  }
  return 0;
}

bool WaitFor(FailoverBoard* board, bool after_crash) {
  const auto give_up = Clock::now() + kEventBound;
  while (Clock::now() < give_up) {
    bool all = true;
    for (int w = 0; w < kProcesses; ++w) {
      all = all && (after_crash ? board->first_ack_after_us[w].load() != 0
                                : board->acks[w].load() >= 20);
    }
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// One failover: returns the milliseconds from the start of the crash to the
// first write acknowledged after it, and adds the failed writes.
double OneFailover(const Config& config, const char* how, int round,
                   int64_t* failed) {
  const Servers pair(config, "pg-pair.sh",
                     std::string("failover_") + how + std::to_string(round),
                     " sync");
  const std::string uri = pair.uri() + "&store=failover";
  {
    // The store exists before the writers open it.
    std::unique_ptr<vellamor::Store> store;
    if (!vellamor::Store::Open(uri, &store, vellamor::Options()).ok()) {
      Fail("cannot open " + uri);
    }
  }
  void* shared = mmap(nullptr, sizeof(FailoverBoard), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) Fail("mmap failed");
  std::memset(shared, 0, sizeof(FailoverBoard));
  auto* board = static_cast<FailoverBoard*>(shared);
  std::vector<pid_t> children;
  for (int w = 0; w < kProcesses; ++w) {
    const pid_t child = fork();
    if (child == 0) _exit(RunFailoverWriter(board, w, uri));
    if (child < 0) Fail("fork failed");
    children.push_back(child);
  }
  bool ok = WaitFor(board, false);
  const int64_t crash_started = NowMicros();
  ok = ok && Script(config, "pg-pair.sh",
                    "kill-primary '" + pair.dir().string() + "' " + how);
  board->crashed_us = NowMicros();
  ok = ok &&
       Script(config, "pg-pair.sh", "promote '" + pair.dir().string() + "'");
  ok = ok && WaitFor(board, true);
  board->stop = true;
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  int64_t first = 0;
  for (int w = 0; w < kProcesses; ++w) {
    const int64_t t = board->first_ack_after_us[w].load();
    if (t != 0 && (first == 0 || t < first)) first = t;
    *failed += board->failed[w].load();
  }
  munmap(shared, sizeof(FailoverBoard));
  if (!ok || first == 0) Fail(std::string("the failover (") + how + ") failed");
  return (first - crash_started) / 1000.0;
}

void RunFailovers(const Config& config) {
  std::printf(
      "\nfailover with a synchronous standby, %d writers: from the crash of "
      "the primary to the first write acknowledged by the promoted "
      "standby, median of %d (min-max):\n",
      kProcesses, config.rounds);
  for (const char* how : {"immediate", "sigkill"}) {
    std::vector<double> times;
    int64_t failed = 0;
    for (int round = 0; round < config.rounds; ++round) {
      times.push_back(OneFailover(config, how, round, &failed));
    }
    std::printf("  %-30s %7.0f ms (%.0f-%.0f), failed writes: %" PRId64 "\n",
                std::string(how) == "immediate" ? "pg_ctl stop -m immediate:"
                                                : "SIGKILL of the postmaster:",
                Median(times), *std::min_element(times.begin(), times.end()),
                *std::max_element(times.begin(), times.end()), failed);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Fail("missing value for " + arg);
      return argv[++i];
    };
    if (arg == "--scripts") {
      config.scripts = next();
    } else if (arg == "--dir") {
      config.dir = next();
    } else if (arg == "--rounds") {
      config.rounds = std::max(1, std::atoi(next().c_str()));
    } else if (arg == "--phase-seconds") {
      config.phase_seconds = std::atof(next().c_str());
    } else if (arg == "--quick") {
      config.rounds = 1;
      config.phase_seconds = 0.5;
    } else {
      Fail(
          "usage: failover_bench --scripts DIR --dir DIR [--rounds N] "
          "[--phase-seconds S] [--quick]");
    }
  }
  if (config.scripts.empty() || config.dir.empty()) {
    Fail("--scripts and --dir are required");
  }
  fs::create_directories(config.dir);
  config.dir = fs::absolute(config.dir);
  config.scripts = fs::absolute(config.scripts);
  std::printf("Failover bench: PostgreSQL 15, synchronous_commit on\n");
  RunRates(config);
  RunFailovers(config);
  return 0;
}
