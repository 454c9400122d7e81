// Copyright 2026 The Vellamor Authors.
//
// Writers under contention: threads writing their own keys over a handful of
// shared values (puts, batches, deletes, reads), beside a thread that runs
// the integrity check over and over and one that sweeps, each thread count
// once with objects reclaimed by the writers and once with orphans left for
// the sweeps. Prints, for each run, the operations done, the
// writes that failed, the checks that were not clean, and the retry figures
// the store reported: retries by reason (span events), the most attempts one
// call needed and the time spent backing off.
//
// Usage: contention_bench [--threads 3,8,16] [--seconds 30] [--values 4]
//                         [--dir DIR]
// Exit status: 0 when no write failed and every check was clean, 1 when one
// did or was not, 2 for a usage error or a store that does not open.

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vellamor/check_options.h"
#include "vellamor/check_report.h"
#include "vellamor/metrics_sink.h"
#include "vellamor/store.h"
#include "vellamor/tracer.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Config {
  std::vector<int> threads = {3, 8, 16};
  double seconds = 30;
  int values = 4;
  std::string dir;
};

// Counters and the largest observation of each histogram, by name.
class Tally {
 public:
  void Add(std::string_view name, int64_t delta) {
    const std::lock_guard<std::mutex> lock(mutex_);
    sums_[std::string(name)] += delta;
  }
  void Max(std::string_view name, int64_t value) {
    const std::lock_guard<std::mutex> lock(mutex_);
    int64_t& slot = maxima_[std::string(name)];
    slot = std::max(slot, value);
  }
  int64_t Sum(const std::string& name) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = sums_.find(name);
    return it == sums_.end() ? 0 : it->second;
  }
  int64_t MaxOf(const std::string& name) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = maxima_.find(name);
    return it == maxima_.end() ? 0 : it->second;
  }
  std::map<std::string, int64_t> SumsWithPrefix(std::string_view prefix) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, int64_t> found;
    for (const auto& [name, sum] : sums_) {
      if (name.compare(0, prefix.size(), prefix) == 0) found[name] = sum;
    }
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int64_t> sums_;
  std::map<std::string, int64_t> maxima_;
};

class TallySink : public vellamor::MetricsSink {
 public:
  explicit TallySink(Tally* tally) : tally_(tally) {}
  void Counter(std::string_view name, int64_t delta) override {
    tally_->Add(name, delta);
  }
  void Histogram(std::string_view name, int64_t value) override {
    tally_->Max(name, value);
    if (name == "vellamor.txn.backoff_us") tally_->Add(name, value);
  }

 private:
  Tally* tally_;
};

// Counts span events as "event:<name>".
class EventSpan : public vellamor::Span {
 public:
  explicit EventSpan(Tally* tally) : tally_(tally) {}
  void SetIntAttribute(std::string_view, int64_t) override {}
  void SetStringAttribute(std::string_view, std::string_view) override {}
  void AddEvent(std::string_view name) override {
    tally_->Add("event:" + std::string(name), 1);
  }
  void End(const rocksdb::Status&) override {}

 private:
  Tally* tally_;
};

class EventTracer : public vellamor::Tracer {
 public:
  explicit EventTracer(Tally* tally) : tally_(tally) {}
  std::unique_ptr<vellamor::Span> StartSpan(std::string_view) override {
    return std::make_unique<EventSpan>(tally_);
  }

 private:
  Tally* tally_;
};

struct Outcome {
  std::atomic<uint64_t> writes{0};
  std::atomic<uint64_t> failed_writes{0};
  std::atomic<uint64_t> checks{0};
  std::atomic<uint64_t> unclean_checks{0};
  std::atomic<uint64_t> maintenance_rounds{0};
  std::mutex mutex;
  std::string first_failure;

  void Fail(std::atomic<uint64_t>* counter, const std::string& what) {
    counter->fetch_add(1);
    const std::lock_guard<std::mutex> lock(mutex);
    if (first_failure.empty()) first_failure = what;
  }
};

std::string SharedValue(int n) {
  std::string value = "shared value " + std::to_string(n) + " ";
  value.resize(100, static_cast<char>('a' + n % 26));
  return value;
}

// One writer: puts, three-pair batches and deletes of its own seven keys,
// every value one of the shared ones, and a read now and then.
void Write(vellamor::Store* store, int writer, int values,
           Clock::time_point end, Outcome* outcome) {
  std::mt19937 random(static_cast<uint32_t>(writer) * 7919u + 1u);
  auto key = [writer](uint32_t j) {
    return "w" + std::to_string(writer) + "-" + std::to_string(j % 7);
  };
  auto value = [values](uint32_t j) {
    return SharedValue(static_cast<int>(j % static_cast<uint32_t>(values)));
  };
  std::string read;
  while (Clock::now() < end) {
    const uint32_t draw = random();
    const uint32_t step = draw % 10;
    const uint32_t j = draw / 10;
    rocksdb::Status s;
    std::string what;
    if (step < 5) {
      what = "put";
      s = store->Put(key(j), value(j / 7));
    } else if (step < 7) {
      what = "put_many";
      const std::string keys[] = {key(j), key(j + 1), key(j + 2)};
      const std::string vals[] = {value(j), value(j + 1), value(j + 2)};
      s = store->PutMany(
          {{keys[0], vals[0]}, {keys[1], vals[1]}, {keys[2], vals[2]}});
    } else if (step < 9) {
      what = "delete";
      s = store->Delete(key(j));
      if (s.IsNotFound()) s = rocksdb::Status::OK();
    } else {
      s = store->Get(key(j), &read);
      if (!s.ok() && !s.IsNotFound()) {
        outcome->Fail(&outcome->failed_writes, "get: " + s.ToString());
      }
      continue;
    }
    outcome->writes.fetch_add(1);
    if (!s.ok())
      outcome->Fail(&outcome->failed_writes, what + ": " + s.ToString());
  }
}

void CheckRepeatedly(vellamor::Store* store, Clock::time_point end,
                     Outcome* outcome) {
  while (Clock::now() < end) {
    vellamor::CheckReport report;
    const rocksdb::Status s = store->Check(vellamor::CheckOptions(), &report);
    outcome->checks.fetch_add(1);
    if (!s.ok()) {
      outcome->Fail(&outcome->unclean_checks, "check: " + s.ToString());
    } else if (!report.Ok()) {
      outcome->Fail(&outcome->unclean_checks,
                    "check: " + (report.problems.empty()
                                     ? std::string("problems found")
                                     : report.problems.front().detail));
    }
  }
}

// Sweeps, pausing between rounds. A sweep removes orphans only (there is no
// time to live), which leaves no key behind: the check must stay clean.
void MaintainRepeatedly(vellamor::Store* store, Clock::time_point end,
                        Outcome* outcome) {
  while (Clock::now() < end) {
    uint64_t removed = 0;
    const rocksdb::Status s = store->Sweep(&removed);
    if (!s.ok())
      outcome->Fail(&outcome->failed_writes, "sweep: " + s.ToString());
    outcome->maintenance_rounds.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// One run of `threads` writers, with objects reclaimed by the writers that
// release their last reference (`gc`) or left for the sweeps; returns false
// when a write failed or a check was not clean, after printing the figures.
bool RunOnce(const Config& config, int threads, bool gc) {
  const std::filesystem::path path =
      std::filesystem::path(config.dir) / ("store-" + std::to_string(threads));
  std::filesystem::remove_all(path);
  Tally tally;
  vellamor::Options options;
  options.metrics_sink = std::make_shared<TallySink>(&tally);
  options.tracer = std::make_shared<EventTracer>(&tally);
  options.enable_gc = gc;
  std::unique_ptr<vellamor::Store> store;
  const rocksdb::Status opened =
      vellamor::Store::Open(path.string(), &store, options);
  if (!opened.ok()) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(),
                 opened.ToString().c_str());
    std::exit(2);
  }
  Outcome outcome;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(config.seconds));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back(Write, store.get(), t, config.values, end, &outcome);
  }
  workers.emplace_back(CheckRepeatedly, store.get(), end, &outcome);
  workers.emplace_back(MaintainRepeatedly, store.get(), end, &outcome);
  for (std::thread& worker : workers) worker.join();
  const double seconds =
      std::chrono::duration<double>(Clock::now() - start).count();

  // A last check with nothing running beside it.
  vellamor::CheckReport final_report;
  const rocksdb::Status checked =
      store->Check(vellamor::CheckOptions(), &final_report);
  if (!checked.ok() || !final_report.Ok()) {
    outcome.Fail(&outcome.unclean_checks, "final check not clean");
  }
  store->Close();
  std::filesystem::remove_all(path);

  const int64_t retries = tally.Sum("vellamor.put.retry_total") +
                          tally.Sum("vellamor.put_many.retry_total") +
                          tally.Sum("vellamor.delete.retry_total");
  const int64_t max_attempts =
      std::max({tally.MaxOf("vellamor.put.attempts"),
                tally.MaxOf("vellamor.put_many.attempts"),
                tally.MaxOf("vellamor.delete.attempts")});
  std::printf(
      "%-5s threads %2d  %5.1f s  writes %8llu  failed %llu  checks %4llu  "
      "unclean %llu  maintenance %4llu  retries %6lld  max attempts %lld  "
      "backoff %.3f s\n",
      gc ? "gc" : "sweep", threads, seconds,
      static_cast<unsigned long long>(outcome.writes.load()),
      static_cast<unsigned long long>(outcome.failed_writes.load()),
      static_cast<unsigned long long>(outcome.checks.load()),
      static_cast<unsigned long long>(outcome.unclean_checks.load()),
      static_cast<unsigned long long>(outcome.maintenance_rounds.load()),
      static_cast<long long>(retries), static_cast<long long>(max_attempts),
      static_cast<double>(tally.Sum("vellamor.txn.backoff_us")) / 1e6);
  for (const auto& [name, count] : tally.SumsWithPrefix("event:retry.")) {
    std::printf("    %-26s %lld\n", name.c_str() + 6,
                static_cast<long long>(count));
  }
  if (!outcome.first_failure.empty()) {
    std::printf("    first failure: %s\n", outcome.first_failure.c_str());
  }
  std::fflush(stdout);
  return outcome.failed_writes.load() == 0 &&
         outcome.unclean_checks.load() == 0;
}

bool ParseThreads(const char* text, std::vector<int>* out) {
  out->clear();
  std::string item;
  for (const char* p = text;; ++p) {
    if (*p == ',' || *p == '\0') {
      char* rest = nullptr;
      const long n = std::strtol(item.c_str(), &rest, 10);
      if (item.empty() || *rest != '\0' || n < 1 || n > 256) return false;
      out->push_back(static_cast<int>(n));
      item.clear();
      if (*p == '\0') return true;
    } else {
      item += *p;
    }
  }
}

// The processors this process may run on (taskset narrows them).
int CpusAvailable() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  return CPU_COUNT(&set);
}

int Usage() {
  std::fprintf(stderr,
               "usage: contention_bench [--threads 3,8,16] [--seconds 30] "
               "[--values 4] [--dir DIR]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* value = argv[++i];
    char* rest = nullptr;
    if (arg == "--threads") {
      if (!ParseThreads(value, &config.threads)) return Usage();
    } else if (arg == "--seconds") {
      config.seconds = std::strtod(value, &rest);
      if (*rest != '\0' || !(config.seconds > 0)) return Usage();
    } else if (arg == "--values") {
      config.values = static_cast<int>(std::strtol(value, &rest, 10));
      if (*rest != '\0' || config.values < 1) return Usage();
    } else if (arg == "--dir") {
      config.dir = value;
    } else {
      return Usage();
    }
  }
  bool made_dir = false;
  if (config.dir.empty()) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "contention-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      return 2;
    }
    config.dir = pattern;
    made_dir = true;
  }
  std::printf("%d shared values, %.0f s a run, on %d cpu(s)\n", config.values,
              config.seconds, CpusAvailable());
  bool clean = true;
  for (int threads : config.threads) {
    for (bool gc : {true, false}) clean = RunOnce(config, threads, gc) && clean;
  }
  if (made_dir) std::filesystem::remove_all(config.dir);
  return clean ? 0 : 1;
}
