// Copyright 2026 The Vellamor Authors.
//
// Sixteen processes share one PostgreSQL store through the public API,
// putting, overwriting and deleting keys over a hundred shared values (one
// call at a time, and in batches), each logging the operations it began and
// how each ended. Afterwards every key holds what the logs allow (nothing
// acknowledged lost, nothing invented), every count is exact, every
// object's reference count equals the keys naming it, and the check is
// clean. The same run again with an immediate restart of the server in the
// middle (every call fails or succeeds cleanly, and every writer goes on by
// itself), and with writers killed by SIGKILL in the middle of their calls
// (nothing half-written).
//
// The run lasts VELLAMOR_CONTENTION_SECONDS seconds (6 by default, which
// keeps the three runs within a minute on two processors; `make
// contention-postgres` runs them for 30 s each).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "contract/contract_testing.h"
#include "pg_testing.h"
#include "testing/child_process.h"
#include "vellamor/metrics_sink.h"
#include "vellamor/store.h"

namespace vellamor {
namespace testing {
namespace {

constexpr int kWriters = 16;
constexpr int kValues = 100;
constexpr int kSharedKeys = 40;  // every writer's
constexpr int kOwnKeys = 20;     // of one writer each
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

int64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::chrono::milliseconds RunTime() {
  const char* text = std::getenv("VELLAMOR_CONTENTION_SECONDS");
  const int seconds = text != nullptr ? std::atoi(text) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 6);
}

// Value i: its number, then filler to 50 + i bytes, so that every value has
// a size of its own and the byte total tells them apart.
std::string Value(int i) {
  std::string v = "value " + std::to_string(i) + " ";
  v.resize(50 + i, static_cast<char>('a' + i % 26));
  return v;
}

std::string SharedKey(int i) { return "shared/" + std::to_string(i); }
std::string OwnKey(int writer, int i) {
  return "writer" + std::to_string(writer) + "/" + std::to_string(i);
}

// One key's change within a logged call; value -1 is a delete.
struct Change {
  std::string key;
  int value;
};

// How a call ended, as the log says.
enum class Outcome {
  kOk,       // acknowledged: it took effect
  kFailed,   // a clean failure (IOError, TimedOut): it may have, or not
  kInFlight  // no end logged (the writer was killed): it may have, or not
};

struct Call {
  int64_t start = 0;
  int64_t end = kNever;
  Outcome outcome = Outcome::kInFlight;
  std::vector<Change> changes;
};

// The statuses a call may end with while the server restarts; anything
// else fails the run.
bool CleanFailure(const Status& s) { return s.IsIOError() || s.IsTimedOut(); }

// A writer's log: "S <id> <start ns> <key> <value> ..." when a call begins,
// "E <id> <end ns> <OK|FAIL> <status>" when it ends; one write(2) a line,
// so that a killed writer leaves whole lines.
class Log {
 public:
  explicit Log(const std::string& path)
      : fd_(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                 0644)) {}
  ~Log() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void Line(const std::string& line) {
    const std::string out = line + "\n";
    if (write(fd_, out.data(), out.size()) !=
        static_cast<ssize_t>(out.size())) {
      std::abort();
    }
  }

 private:
  int fd_;
};

// Sums the retries that the store's calls report, by call (every
// "vellamor.<call>.retry_total").
class RetryCounter : public MetricsSink {
 public:
  void Counter(std::string_view name, int64_t delta) override {
    constexpr std::string_view kSuffix = ".retry_total";
    if (name.size() >= kSuffix.size() &&
        name.substr(name.size() - kSuffix.size()) == kSuffix) {
      std::lock_guard<std::mutex> lock(mu_);
      totals_[std::string(name)] += delta;
    }
  }
  void Histogram(std::string_view, int64_t) override {}
  std::map<std::string, int64_t> totals() const {
    std::lock_guard<std::mutex> lock(mu_);
    return totals_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, int64_t> totals_;
};

// The body of one writer process: calls on its own keys (those of `writer`)
// and the shared ones, drawn from `seed`, until `*deadline_ns` (which the
// test may move later while the writer runs), logged to
// `log_path`. Returns 0, or 1 when a call ended with a status no run allows
// (written to the log as "X <status>"), or 2 when its store never opened.
int WriterMain(const std::string& uri, const std::string& log_path, int writer,
               uint64_t seed, const std::atomic<int64_t>* deadline_ns) {
  Log log(log_path);
  if (!log.ok()) return 2;
  auto retries = std::make_shared<RetryCounter>();
  Options options;
  options.metrics_sink = retries;
  std::unique_ptr<Store> store;
  Status s;
  // A writer that starts while the server restarts waits for it.
  while (!(s = Store::Open(uri, &store, options)).ok()) {
    if (NowNs() > deadline_ns->load()) {
      log.Line("X open: " + s.ToString());
      return 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::mt19937_64 random(seed * 7919 + 17);
  const auto key = [&] {
    return random() % 2 == 0
               ? SharedKey(static_cast<int>(random() % kSharedKeys))
               : OwnKey(writer, static_cast<int>(random() % kOwnKeys));
  };
  const auto value = [&] { return static_cast<int>(random() % kValues); };
  for (int64_t id = 0; NowNs() < deadline_ns->load(); ++id) {
    const unsigned what = random() % 100;
    std::vector<Change> changes;
    if (what < 45) {
      changes.push_back({key(), value()});
    } else if (what < 75) {
      changes.push_back({key(), -1});
    } else {
      // A batch of two or three distinct keys, puts and deletes (a Write)
      // or puts only (a PutMany).
      const bool puts_only = what >= 90;
      const size_t n = 2 + random() % 2;
      std::set<std::string> seen;
      while (changes.size() < n) {
        std::string k = key();
        if (!seen.insert(k).second) continue;
        changes.push_back(
            {std::move(k), puts_only || random() % 3 != 0 ? value() : -1});
      }
    }
    std::ostringstream begin;
    begin << "S " << id << " " << NowNs();
    for (const Change& c : changes) begin << " " << c.key << " " << c.value;
    log.Line(begin.str());

    std::vector<std::string> values;
    for (const Change& c : changes) {
      values.push_back(c.value >= 0 ? Value(c.value) : "");
    }
    if (changes.size() == 1) {
      s = changes[0].value >= 0 ? store->Put(changes[0].key, values[0])
                                : store->Delete(changes[0].key);
      if (s.IsNotFound() && changes[0].value < 0) s = Status::OK();
    } else if (what >= 90) {
      std::vector<KeyValueView> pairs;
      for (size_t i = 0; i < changes.size(); ++i) {
        pairs.emplace_back(changes[i].key, values[i]);
      }
      s = store->PutMany(pairs);
    } else {
      WriteBatch batch;
      for (size_t i = 0; i < changes.size(); ++i) {
        if (changes[i].value >= 0) {
          batch.Put(changes[i].key, values[i]);
        } else {
          batch.Delete(changes[i].key);
        }
      }
      s = store->Write(batch);
    }
    const int64_t end = NowNs();
    std::string text = s.ToString();
    std::replace(text.begin(), text.end(), '\n', ' ');
    if (s.ok()) {
      log.Line("E " + std::to_string(id) + " " + std::to_string(end) + " OK");
    } else if (CleanFailure(s)) {
      log.Line("E " + std::to_string(id) + " " + std::to_string(end) +
               " FAIL " + text);
    } else {
      log.Line("X " + text);
      return 1;
    }
  }
  store.reset();
  for (const auto& [name, total] : retries->totals()) {
    log.Line("R " + name + " " + std::to_string(total));
  }
  return 0;
}

// What the logs of one run say.
struct Logs {
  std::map<std::string, std::vector<Call>> by_key;
  int64_t acknowledged = 0;
  int64_t failed = 0;
  int64_t out_of_attempts = 0;  // of the failed: TimedOut "... max_retries"
  int64_t in_flight = 0;
  // Retries by counter, of the writers that ran to their end.
  std::map<std::string, int64_t> retries;
  std::map<std::string, int64_t> failures;  // status text -> times
  std::vector<std::string> unexpected;      // "X" lines
  // Per log: the start of the first acknowledged call after a moment (see
  // FirstAckAfter).
  std::vector<std::vector<std::pair<int64_t, Outcome>>> calls_per_log;
};

void ReadLog(const std::string& path, Logs* logs) {
  std::ifstream in(path);
  std::map<int64_t, Call> calls;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string tag;
    fields >> tag;
    if (tag == "X") {
      logs->unexpected.push_back(path + ": " + line.substr(2));
      continue;
    }
    if (tag == "R") {
      std::string name;
      int64_t retries = 0;
      fields >> name >> retries;
      logs->retries[name] += retries;
      continue;
    }
    int64_t id = 0, ns = 0;
    if (!(fields >> id >> ns)) continue;  // a torn last line
    if (tag == "S") {
      Call& call = calls[id];
      call.start = ns;
      std::string key;
      int value = 0;
      while (fields >> key >> value) call.changes.push_back({key, value});
    } else if (tag == "E" && calls.count(id) == 1) {
      Call& call = calls[id];
      call.end = ns;
      std::string result;
      fields >> result;
      if (result == "OK") {
        call.outcome = Outcome::kOk;
      } else {
        call.outcome = Outcome::kFailed;
        std::string text;
        std::getline(fields, text);
        // The status without what varies from call to call.
        logs->failures[text.substr(0, 60)]++;
        if (text.find("Operation timed out") != std::string::npos) {
          logs->out_of_attempts++;
        }
      }
    }
  }
  std::vector<std::pair<int64_t, Outcome>> starts;
  for (const auto& [id, call] : calls) {
    switch (call.outcome) {
      case Outcome::kOk:
        logs->acknowledged++;
        break;
      case Outcome::kFailed:
        logs->failed++;
        break;
      case Outcome::kInFlight:
        logs->in_flight++;
        break;
    }
    starts.emplace_back(call.start, call.outcome);
    for (const Change& c : call.changes) {
      Call one = call;
      one.changes = {c};
      logs->by_key[c.key].push_back(one);
    }
  }
  logs->calls_per_log.push_back(starts);
}

// The values that `calls` (every call that named one key) allow the key to
// hold at the end: the result of each call that no acknowledged call began
// after the end of (a call may have taken effect at any moment between its
// start and its end), and absence when no call was acknowledged. -1 is
// absence.
std::set<int> AllowedFinals(const std::vector<Call>& calls) {
  int64_t last_ack_start = std::numeric_limits<int64_t>::min();
  for (const Call& c : calls) {
    if (c.outcome == Outcome::kOk) {
      last_ack_start = std::max(last_ack_start, c.start);
    }
  }
  std::set<int> allowed;
  if (last_ack_start == std::numeric_limits<int64_t>::min()) allowed.insert(-1);
  for (const Call& c : calls) {
    if (c.end >= last_ack_start) allowed.insert(c.changes[0].value);
  }
  return allowed;
}

class StoreContentionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(TestClusterUri().empty())
        << "no test cluster: run through ctest, or start one with "
           "scripts/pg-cluster.sh start DIR and set VELLAMOR_TEST_PG_DIR=DIR";
    name_ = FreshPgStoreName();
    uri_ = PgStoreUri(name_);
    deadlocks_before_ = ServerDeadlocks();
    // The writers' deadline, in memory they share with this process.
    void* shared =
        mmap(nullptr, sizeof(std::atomic<int64_t>), PROT_READ | PROT_WRITE,
             MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    deadline_ = new (shared) std::atomic<int64_t>(0);
    // The store is made in a child, so that this process forks its writers
    // before it ever opens one.
    ASSERT_EQ(RunInChild([&] {
                std::unique_ptr<Store> store;
                return Store::Open(uri_, &store, Options()).ok() ? 0 : 1;
              }),
              0);
  }

  // Starts a writer of `writer`'s keys that runs until the deadline.
  pid_t StartWriter(int writer) {
    const std::string path =
        dir_.path() + "/log" + std::to_string(log_paths_.size());
    const uint64_t seed = log_paths_.size();
    // The child must not write out again what this process has buffered.
    std::cout.flush();
    std::fflush(nullptr);
    log_paths_.push_back(path);
    return StartChild([this, path, writer, seed] {
      return WriterMain(uri_, path, writer, seed, deadline_);
    });
  }

  // Waits for `writers`; each must end by itself with 0 (or have been
  // killed by the test, and be listed in `killed`).
  void WaitForWriters(const std::vector<pid_t>& writers,
                      const std::set<pid_t>& killed) {
    for (pid_t pid : writers) {
      const int result = WaitForChild(
          pid, std::chrono::duration_cast<std::chrono::seconds>(RunTime()) +
                   std::chrono::seconds(120));
      if (killed.count(pid) == 1) {
        EXPECT_EQ(result, 128 + SIGKILL);
      } else {
        EXPECT_EQ(result, 0) << "writer process " << pid;
      }
    }
  }

  // Reads every log and the store, and checks the store against them.
  Logs Verify() {
    Logs logs;
    for (const std::string& path : log_paths_) ReadLog(path, &logs);
    for (const std::string& line : logs.unexpected) {
      ADD_FAILURE() << "a call ended with a status no run allows: " << line;
    }
    std::cout << "[ figures  ] " << log_paths_.size() << " writers, "
              << logs.acknowledged << " calls acknowledged, " << logs.failed
              << " failed, " << logs.in_flight << " in flight at a kill\n";
    for (const auto& [name, total] : logs.retries) {
      std::cout << "[ figures  ] " << name << " " << total << "\n";
    }
    if (deadlocks_before_ >= 0) {
      std::cout << "[ figures  ] deadlocks the server broke: "
                << ServerDeadlocks() - deadlocks_before_ << "\n";
    }
    for (const auto& [text, times] : logs.failures) {
      std::cout << "[ figures  ] failed " << times << "x:" << text << "\n";
    }

    std::unique_ptr<Store> store;
    const Status open = Store::Open(uri_, &store, Options());
    EXPECT_TRUE(open.ok()) << open.ToString();
    if (!open.ok()) return logs;

    std::map<std::string, int> value_index;
    for (int i = 0; i < kValues; ++i) value_index[Value(i)] = i;
    std::set<std::string> universe;
    for (const auto& [key, calls] : logs.by_key) universe.insert(key);
    std::vector<std::string> listed;
    EXPECT_TRUE(store->ListKeys(&listed, 0, "").ok());
    for (const std::string& key : listed) {
      EXPECT_EQ(universe.count(key), 1u) << "a key no writer wrote: " << key;
    }

    int lost = 0, checked = 0;
    std::set<int> distinct;
    uint64_t present = 0;
    for (const auto& [key, calls] : logs.by_key) {
      std::string value;
      const Status s = store->Get(key, &value);
      int final = -1;
      if (s.ok()) {
        if (value_index.count(value) == 0) {
          ADD_FAILURE() << key << ": a value no writer wrote";
          continue;
        }
        final = value_index[value];
        distinct.insert(final);
        ++present;
      } else {
        EXPECT_TRUE(s.IsNotFound()) << key << ": " << s.ToString();
      }
      const std::set<int> allowed = AllowedFinals(calls);
      ++checked;
      if (allowed.count(final) == 0) {
        if (++lost <= 10) {
          std::ostringstream shown;
          for (int v : allowed) shown << " " << v;
          ADD_FAILURE() << key << " holds " << final
                        << " (-1: absent), which its log does not allow:"
                        << shown.str();
        }
      }
    }
    EXPECT_EQ(lost, 0) << "of " << checked << " keys";

    uint64_t bytes = 0;
    for (int v : distinct) bytes += Value(v).size();
    uint64_t n = 0;
    EXPECT_TRUE(store->CountKeys(&n).ok());
    EXPECT_EQ(n, present);
    EXPECT_TRUE(store->CountKeysApprox(&n).ok());
    EXPECT_EQ(n, present);
    EXPECT_TRUE(store->CountUniqueValues(&n).ok());
    EXPECT_EQ(n, distinct.size());
    EXPECT_TRUE(store->CountUniqueValuesApprox(&n).ok());
    EXPECT_EQ(n, distinct.size());
    EXPECT_EQ(store->GetTotalStoreBytes(), bytes);
    ExpectCheckPasses(*store);
    ExpectTablesAgree(present, distinct.size(), bytes);
    return logs;
  }

  // The tables themselves: every object's count equals the keys naming it,
  // no key names a missing object or none, and the counter stripes add up
  // to the rows.
  void ExpectTablesAgree(uint64_t keys, uint64_t objects, uint64_t bytes) {
    auto conn = internal::pg::testing::Connect();
    ASSERT_NE(conn, nullptr);
    const std::string s = "\"" + name_ + "\"";
    const auto count = [&](const std::string& sql) {
      return internal::pg::testing::QueryInt(conn.get(), sql);
    };
    EXPECT_EQ(count("SELECT count(*) FROM " + s +
                    ".objects o WHERE refcount <> "
                    "(SELECT count(*) FROM " +
                    s + ".keys k WHERE k.object_id = o.id)"),
              0);
    EXPECT_EQ(count("SELECT count(*) FROM " + s +
                    ".keys k WHERE object_id IS NULL OR NOT EXISTS (SELECT 1 "
                    "FROM " +
                    s + ".objects o WHERE o.id = k.object_id)"),
              0);
    EXPECT_EQ(count("SELECT count(*) FROM " + s + ".keys"),
              static_cast<int64_t>(keys));
    EXPECT_EQ(count("SELECT count(*) FROM " + s + ".objects"),
              static_cast<int64_t>(objects));
    EXPECT_EQ(
        count("SELECT coalesce(sum(size), 0)::bigint FROM " + s + ".objects"),
        static_cast<int64_t>(bytes));
    EXPECT_EQ(
        count("SELECT coalesce(sum(keys), 0)::bigint FROM " + s + ".counters"),
        static_cast<int64_t>(keys));
    EXPECT_EQ(count("SELECT coalesce(sum(objects), 0)::bigint FROM " + s +
                    ".counters"),
              static_cast<int64_t>(objects));
    EXPECT_EQ(
        count("SELECT coalesce(sum(bytes), 0)::bigint FROM " + s + ".counters"),
        static_cast<int64_t>(bytes));
  }

  // The deadlocks the server has detected in the test database since its
  // statistics began (a crash of the server starts them anew).
  static int64_t ServerDeadlocks() {
    auto conn = internal::pg::testing::Connect();
    if (conn == nullptr) return -1;
    return internal::pg::testing::QueryInt(
        conn.get(),
        "SELECT deadlocks FROM pg_stat_database WHERE datname = "
        "current_database()");
  }

  void TearDown() override {
    if (deadline_ != nullptr) munmap(deadline_, sizeof(std::atomic<int64_t>));
  }

  // Sets the moment (CLOCK_MONOTONIC, ns) after which the writers begin no
  // call.
  void SetDeadline(int64_t ns) { deadline_->store(ns); }

  int64_t deadlocks_before_ = -1;  // -1: not figured (a restarted server)
  std::atomic<int64_t>* deadline_ = nullptr;
  TempDir dir_;
  std::string name_;
  std::string uri_;
  std::vector<std::string> log_paths_;
};

TEST_F(StoreContentionTest, SixteenWritersLoseNothingAndKeepCountsExact) {
  SetDeadline(NowNs() + RunTime() / std::chrono::nanoseconds(1));
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) writers.push_back(StartWriter(w));
  WaitForWriters(writers, {});
  const Logs logs = Verify();
  // Writers that share contents wait for one another's locks in one
  // order: none runs out of attempts, and no call fails while the server
  // runs.
  EXPECT_EQ(logs.out_of_attempts, 0)
      << "a write failed only because others wrote the same contents";
  EXPECT_EQ(logs.failed, 0) << "no call fails while the server runs";
  EXPECT_GT(logs.acknowledged, kWriters);
}

// The server restarts in the middle of the run (an immediate restart: a
// crash); every call fails or succeeds cleanly, and every writer goes on by
// itself once the server is back.
TEST_F(StoreContentionTest, ARestartOfTheServerLosesNothing) {
  const auto run = RunTime();
  SetDeadline(NowNs() + run / std::chrono::nanoseconds(1));
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) writers.push_back(StartWriter(w));
  std::this_thread::sleep_for(run / 3);
  const int64_t restart_begin = NowNs();
  ASSERT_NO_FATAL_FAILURE(internal::pg::testing::RestartCluster());
  deadlocks_before_ = -1;
  const int64_t restart_end = NowNs();
  std::cout << "[ figures  ] restart took "
            << (restart_end - restart_begin) / 1000000 << " ms\n";
  // However long the restart took, the writers get a third of the run
  // after it.
  SetDeadline(std::max(deadline_->load(),
                       restart_end + (run / 3) / std::chrono::nanoseconds(1)));
  WaitForWriters(writers, {});
  const Logs logs = Verify();
  // Every writer had a call acknowledged that began after the restart.
  for (size_t w = 0; w < logs.calls_per_log.size(); ++w) {
    bool resumed = false;
    for (const auto& [start, outcome] : logs.calls_per_log[w]) {
      if (start > restart_end && outcome == Outcome::kOk) resumed = true;
    }
    EXPECT_TRUE(resumed) << "writer " << w << " did not resume";
  }
}

// Writers killed in the middle of their calls, a new one started for each:
// what a killed writer was writing is there whole or not at all.
TEST_F(StoreContentionTest, KilledWritersLeaveNothingHalfWritten) {
  const auto run = RunTime();
  SetDeadline(NowNs() + run / std::chrono::nanoseconds(1));
  std::vector<pid_t> writers;
  std::vector<int> owners;  // whose keys each writer writes
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(StartWriter(w));
    owners.push_back(w);
  }
  std::set<pid_t> killed;
  std::mt19937 random(5);
  const int kKills = 8;
  for (int k = 0; k < kKills; ++k) {
    std::this_thread::sleep_for(run / (kKills + 2));
    size_t victim = random() % writers.size();
    while (killed.count(writers[victim]) == 1)
      victim = random() % writers.size();
    ASSERT_EQ(kill(writers[victim], SIGKILL), 0);
    killed.insert(writers[victim]);
    // The replacement writes the same keys under a log of its own.
    writers.push_back(StartWriter(owners[victim]));
    owners.push_back(owners[victim]);
  }
  WaitForWriters(writers, killed);
  const Logs logs = Verify();
  EXPECT_EQ(logs.failed - logs.out_of_attempts, 0)
      << "killing a client fails no other's call";
  EXPECT_GT(logs.in_flight, 0)
      << "no writer was killed in the middle of a call";
}

}  // namespace
}  // namespace testing
}  // namespace vellamor
