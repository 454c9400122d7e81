// Copyright 2026 The Vellamor Authors.
//
// A store on a primary with a streaming standby (scripts/pg-pair.sh) loses
// its primary in the middle of a run: 8 writer processes put, overwrite and
// delete keys over shared values, each keeping an oracle of what the store
// acknowledged; a reader process reads from the standby. The primary is
// crashed (`pg_ctl stop -m immediate`, or a SIGKILL of its postmaster) and
// the standby promoted. Then every writer goes on by itself on the new
// primary, the reader never stops reading, and on the new primary every
// acknowledged write is there (with a synchronous standby; with an
// asynchronous one the writes lost are counted and printed, the figure the
// guide quotes), and the store is sound (its check and counts). The time from
// the crash to the first write acknowledged by the new primary is printed.
//
// Each case runs a pair of its own in a directory under
// VELLAMOR_TEST_PG_PAIR_DIR, stopped and removed when the case ends, also
// when it fails; the CTest fixture removes what an interrupted run left.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pg_testing.h"
#include "postgres/connection.h"
#include "postgres/pg_messages.h"
#include "testing/child_process.h"
#include "vellamor/check_report.h"
#include "vellamor/options.h"
#include "vellamor/store.h"

namespace vellamor {
namespace {

using internal::pg::Connection;
using internal::pg::testing::QueryInt;

constexpr int kWriters = 8;
constexpr int kKeysPerWriter = 32;
constexpr int kValues = 24;
constexpr int kStableKeys = 16;
// Writes every writer has acknowledged before the crash, and after it.
constexpr int64_t kAcksBefore = 40;
constexpr int64_t kAcksAfter = 20;
// Reads the reader makes before the crash, and after the promotion.
constexpr int64_t kReadsBefore = 40;
constexpr int64_t kReadsAfter = 40;
// The longest any one phase may take: a phase waits for events (acks,
// reads, a server's answer), and this bound only ends a run that hangs.
constexpr auto kPhaseBound = std::chrono::seconds(60);
// A bit in an oracle's set of states: the key absent.
constexpr uint32_t kAbsentBit = 1u << 31;
constexpr int32_t kAbsent = -1;

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Value(int v) {
  std::string value = "failover value " + std::to_string(v) + " ";
  value.resize(100, static_cast<char>('a' + v % 26));
  return value;
}

std::string StableValue(int i) {
  return "stable value " + std::to_string(i) + std::string(60, 's');
}

std::string WriterKey(int writer, int k) {
  return "w" + std::to_string(writer) + "/k" + std::to_string(k);
}

std::string StableKey(int i) { return "stable/" + std::to_string(i); }

std::string StateName(int32_t state) {
  return state == kAbsent ? "absent" : "value " + std::to_string(state);
}

uint32_t StateBit(int32_t state) {
  return state == kAbsent ? kAbsentBit : 1u << state;
}

// What the store acknowledged for one key: the state its last acknowledged
// write left, and the states of the writes after it that failed, which may
// or may not have happened.
struct KeyOracle {
  int32_t acked = kAbsent;
  uint32_t maybe = 0;
};

void CopyMessage(const Status& s, char (&out)[256]) {
  if (out[0] != '\0') return;
  std::snprintf(out, sizeof(out), "%s", s.ToString().c_str());
}

struct WriterBoard {
  std::atomic<int64_t> acks;
  std::atomic<int64_t> acks_after;  // acknowledged after the crash
  std::atomic<int64_t> first_ack_after_us;
  std::atomic<int64_t> failed;
  // Failures that say the commit's outcome is unknown.
  std::atomic<int64_t> unknown;
  // A delete that found the key absent where the oracle had it present
  // (an acknowledged write that was lost, seen while running).
  std::atomic<int64_t> contradicted;
  char first_failure[256];
  KeyOracle keys[kKeysPerWriter];
};

struct ReaderBoard {
  std::atomic<int64_t> reads;
  std::atomic<int64_t> reads_after;  // after the promotion
  std::atomic<int64_t> wrong;
  std::atomic<int64_t> failed;
  char first_failure[256];
};

// Shared by the test and its children (an anonymous shared mapping).
struct Board {
  std::atomic<bool> stop;
  std::atomic<int64_t> crashed_us;   // 0 until the primary is gone
  std::atomic<int64_t> promoted_us;  // 0 until the standby is primary
  WriterBoard writers[kWriters];
  ReaderBoard reader;
};

class SharedBoard {
 public:
  SharedBoard() {
    void* p = mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) {
      std::memset(p, 0, sizeof(Board));
      board_ = static_cast<Board*>(p);
      for (WriterBoard& w : board_->writers) {
        for (KeyOracle& k : w.keys) k = KeyOracle();
      }
    }
  }
  ~SharedBoard() {
    if (board_ != nullptr) munmap(board_, sizeof(Board));
  }
  SharedBoard(const SharedBoard&) = delete;
  SharedBoard& operator=(const SharedBoard&) = delete;
  Board* get() const { return board_; }

 private:
  Board* board_ = nullptr;
};

// Runs pg-pair.sh with `args`, its output to `out` (appended) and its
// messages to `log`; true when it succeeded.
bool RunPairScript(const std::string& args, const std::string& log,
                   const std::string& out = "") {
  const char* script = std::getenv("VELLAMOR_TEST_PG_PAIR_SCRIPT");
  if (script == nullptr) return false;
  const std::string command = std::string("bash '") + script + "' " + args +
                              " </dev/null >>'" + (out.empty() ? log : out) +
                              "' 2>>'" + log + "'";
  return std::system(command.c_str()) == 0;
}

std::string ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// A primary and its standby, stopped and removed when this goes.
class Pair {
 public:
  Pair(std::string dir, bool synchronous)
      : dir_(std::move(dir)), log_(dir_ + ".log") {
    RunPairScript("stop '" + dir_ + "'", log_);  // a leftover
    started_ = RunPairScript(
        "start '" + dir_ + "' " + (synchronous ? "sync" : "async"), log_);
    if (started_) {
      RunPairScript("uri '" + dir_ + "' reader", log_, dir_ + "/reader-uri");
      writer_uri_ = ReadLine(dir_ + "/uri");
      reader_uri_ = ReadLine(dir_ + "/reader-uri");
    }
  }
  ~Pair() { RunPairScript("stop '" + dir_ + "'", log_); }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;

  bool started() const { return started_ && !writer_uri_.empty(); }
  const std::string& log() const { return log_; }
  // The URIs of the store `store` (without it: libpq's own).
  std::string WriterUri(const std::string& store = "") const {
    return store.empty() ? writer_uri_ : writer_uri_ + "&store=" + store;
  }
  std::string ReaderUri(const std::string& store = "") const {
    return store.empty() ? reader_uri_ : reader_uri_ + "&store=" + store;
  }
  bool KillPrimary(const char* how) {
    return RunPairScript("kill-primary '" + dir_ + "' " + how, log_);
  }
  bool Promote() { return RunPairScript("promote '" + dir_ + "'", log_); }

 private:
  const std::string dir_;
  const std::string log_;
  bool started_ = false;
  std::string writer_uri_;
  std::string reader_uri_;
};

// Waits until `done()` or the phase bound; true when done.
bool WaitFor(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + kPhaseBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool IsUnknownOutcome(const Status& s) {
  return s.IsIOError() &&
         s.ToString().find(internal::pg::msg::kCommitOutcomeUnknown) !=
             std::string::npos;
}

// A writer process: puts (three in four) and deletes over its own keys,
// with values every writer shares, until told to stop.
int RunWriter(Board* board, int w, const std::string& uri) {
  WriterBoard& me = board->writers[w];
  std::unique_ptr<Store> store;
  Options options;
  if (!Store::Open(uri, &store, options).ok()) return 3;
  std::mt19937 random(static_cast<unsigned>(w) * 104729u + 17u);
  while (!board->stop.load()) {
    const int k = static_cast<int>(random() % kKeysPerWriter);
    KeyOracle& oracle = me.keys[k];
    const bool remove = random() % 4 == 0;
    const int32_t target =
        remove ? kAbsent : static_cast<int32_t>(random() % kValues);
    const std::string key = WriterKey(w, k);
    const uint32_t maybe_before = oracle.maybe;
    oracle.maybe |= StateBit(target);
    const Status s =
        remove ? store->Delete(key) : store->Put(key, Value(target));
    if (s.ok() || (remove && s.IsNotFound())) {
      if (s.IsNotFound() && oracle.acked != kAbsent &&
          (maybe_before & kAbsentBit) == 0) {
        ++me.contradicted;
      }
      oracle.acked = target;
      oracle.maybe = 0;
      ++me.acks;
      const int64_t now = NowMicros();
      const int64_t crashed = board->crashed_us.load();
      if (crashed != 0 && now > crashed) {
        if (me.acks_after++ == 0) me.first_ack_after_us = now;
      }
    } else {
      ++me.failed;
      if (IsUnknownOutcome(s)) ++me.unknown;
      CopyMessage(s, me.first_failure);
    }
  }
  return 0;
}

// The reader process: a read-only store on the standby, reading the stable
// keys round and round until told to stop. Its open waits for the standby
// to have replayed them.
int RunReader(Board* board, const std::string& uri) {
  ReaderBoard& me = board->reader;
  Options options;
  options.read_only = true;
  std::unique_ptr<Store> store;
  const auto give_up = std::chrono::steady_clock::now() + kPhaseBound;
  std::string value;
  while (true) {
    if (store == nullptr && !Store::Open(uri, &store, options).ok()) {
      store.reset();
    }
    if (store != nullptr &&
        store->Get(StableKey(kStableKeys - 1), &value).ok()) {
      break;
    }
    if (std::chrono::steady_clock::now() > give_up) return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int i = 0; !board->stop.load(); i = (i + 1) % kStableKeys) {
    const Status s = store->Get(StableKey(i), &value);
    if (!s.ok()) {
      ++me.failed;
      CopyMessage(s, me.first_failure);
      continue;
    }
    if (value != StableValue(i)) ++me.wrong;
    ++me.reads;
    if (board->promoted_us.load() != 0) ++me.reads_after;
  }
  return 0;
}

struct FailoverCase {
  const char* name;
  bool synchronous;
  const char* kill;  // pg-pair.sh kill-primary's way
};

const FailoverCase kCases[] = {
    {"SyncImmediate", true, "immediate"},
    {"SyncSigkill", true, "sigkill"},
    {"AsyncImmediate", false, "immediate"},
};

void PrintTo(const FailoverCase& c, std::ostream* os) { *os << c.name; }

class PostgresFailoverTest : public ::testing::TestWithParam<FailoverCase> {};

TEST_P(PostgresFailoverTest, AcknowledgedWritesSurvive) {
  const FailoverCase& c = GetParam();
  const char* base = std::getenv("VELLAMOR_TEST_PG_PAIR_DIR");
  ASSERT_NE(base, nullptr) << "run through ctest, which sets "
                              "VELLAMOR_TEST_PG_PAIR_DIR";
  if (access("/usr/lib/postgresql/15/bin/initdb", X_OK) != 0 &&
      std::getenv("PG_BINDIR") == nullptr) {
    GTEST_SKIP() << "no PostgreSQL 15 server programs on this machine: "
                    "cannot run a primary and a standby";
  }
  Pair pair(std::string(base) + "/" + c.name, c.synchronous);
  ASSERT_TRUE(pair.started()) << "the pair did not start; see " << pair.log();
  const std::string store_name = "failover";
  const std::string writer_uri = pair.WriterUri(store_name);
  const std::string reader_uri = pair.ReaderUri(store_name);

  // The reader's URI reaches the standby, the writer's the primary.
  {
    std::unique_ptr<Connection> conn;
    PG_ASSERT_OK(Connection::Open(pair.ReaderUri(), "reader", 0, &conn));
    EXPECT_EQ(QueryInt(conn.get(), "SELECT pg_is_in_recovery()::int::bigint"),
              1);
    PG_ASSERT_OK(Connection::Open(pair.WriterUri(), "writer", 0, &conn));
    EXPECT_EQ(QueryInt(conn.get(), "SELECT pg_is_in_recovery()::int::bigint"),
              0);
  }
  {
    std::unique_ptr<Store> store;
    PG_ASSERT_OK(Store::Open(writer_uri, &store, Options()));
    for (int i = 0; i < kStableKeys; ++i) {
      PG_ASSERT_OK(store->Put(StableKey(i), StableValue(i)));
    }
  }

  SharedBoard shared;
  Board* board = shared.get();
  ASSERT_NE(board, nullptr);
  std::vector<pid_t> children;
  children.push_back(
      testing::StartChild([&] { return RunReader(board, reader_uri); }));
  for (int w = 0; w < kWriters; ++w) {
    children.push_back(testing::StartChild(
        [&, w] { return RunWriter(board, w, writer_uri); }));
  }
  // Whatever happens below, the children stop and are waited for.
  struct StopChildren {
    Board* board;
    std::vector<pid_t>* children;
    std::vector<int> results;
    void Now() {
      board->stop = true;
      for (pid_t child : *children) {
        results.push_back(testing::WaitForChild(child, kPhaseBound / 2));
      }
      children->clear();
    }
    ~StopChildren() {
      if (!children->empty()) Now();
    }
  } stopper{board, &children, {}};

  auto all_writers = [&](auto field, int64_t at_least) {
    for (const WriterBoard& w : board->writers) {
      if ((w.*field).load() < at_least) return false;
    }
    return true;
  };
  ASSERT_TRUE(WaitFor([&] {
    return all_writers(&WriterBoard::acks, kAcksBefore) &&
           board->reader.reads.load() >= kReadsBefore;
  })) << "the writers and the reader did not get going";

  const int64_t crash_started = NowMicros();
  ASSERT_TRUE(pair.KillPrimary(c.kill)) << "see " << pair.log();
  board->crashed_us = NowMicros();
  ASSERT_TRUE(pair.Promote()) << "see " << pair.log();
  board->promoted_us = NowMicros();

  const bool resumed = WaitFor([&] {
    return all_writers(&WriterBoard::acks_after, kAcksAfter) &&
           board->reader.reads_after.load() >= kReadsAfter;
  });
  stopper.Now();
  for (int result : stopper.results) EXPECT_EQ(result, 0);
  EXPECT_TRUE(resumed) << "not every writer, or the reader, went on after "
                          "the failover";

  int64_t first_ack = 0, acks = 0, failed = 0, unknown = 0, contradicted = 0;
  for (int w = 0; w < kWriters; ++w) {
    const WriterBoard& wb = board->writers[w];
    SCOPED_TRACE("writer " + std::to_string(w));
    EXPECT_GE(wb.acks_after.load(), kAcksAfter);
    if (wb.first_ack_after_us.load() != 0 &&
        (first_ack == 0 || wb.first_ack_after_us.load() < first_ack)) {
      first_ack = wb.first_ack_after_us.load();
    }
    acks += wb.acks.load();
    failed += wb.failed.load();
    unknown += wb.unknown.load();
    contradicted += wb.contradicted.load();
    if (wb.failed.load() > 0) {
      std::printf("writer %d: %lld failed, first: %s\n", w,
                  static_cast<long long>(wb.failed.load()), wb.first_failure);
    }
  }
  const ReaderBoard& reader = board->reader;
  EXPECT_EQ(reader.failed.load(), 0) << reader.first_failure;
  EXPECT_EQ(reader.wrong.load(), 0);
  EXPECT_GE(reader.reads_after.load(), kReadsAfter);

  // The new primary holds every acknowledged write.
  std::unique_ptr<Store> store;
  PG_ASSERT_OK(Store::Open(writer_uri, &store, Options()));
  int64_t lost = 0;
  std::string value;
  for (int w = 0; w < kWriters; ++w) {
    for (int k = 0; k < kKeysPerWriter; ++k) {
      const KeyOracle& oracle = board->writers[w].keys[k];
      const Status s = store->Get(WriterKey(w, k), &value);
      ASSERT_TRUE(s.ok() || s.IsNotFound()) << s.ToString();
      int32_t state = kAbsent;
      if (s.ok()) {
        state = kValues;  // none of them, unless found below
        for (int v = 0; v < kValues; ++v) {
          if (value == Value(v)) state = v;
        }
        ASSERT_LT(state, kValues) << "a value no writer wrote";
      }
      if (state != oracle.acked && (oracle.maybe & StateBit(state)) == 0) {
        ++lost;
        std::printf("lost: %s acknowledged %s, found %s\n",
                    WriterKey(w, k).c_str(), StateName(oracle.acked).c_str(),
                    StateName(state).c_str());
      }
    }
  }
  for (int i = 0; i < kStableKeys; ++i) {
    PG_ASSERT_OK(store->Get(StableKey(i), &value));
    EXPECT_EQ(value, StableValue(i));
  }

  // The store on the new primary is sound.
  CheckReport report;
  const Status checked = store->Check(CheckOptions(), &report);
  PG_ASSERT_OK(checked);
  EXPECT_EQ(report.ProblemsFound(), 0u);
  EXPECT_GE(report.keys_checked, static_cast<uint64_t>(kStableKeys));
  std::unique_ptr<Connection> conn;
  PG_ASSERT_OK(Connection::Open(pair.WriterUri(), "new primary", 0, &conn));
  const std::string s = "\"" + store_name + "\"";
  // Every count equals the keys naming its object; no object without a
  // key, no key without its object; one object per content.
  EXPECT_EQ(QueryInt(conn.get(),
                     "SELECT count(*) FROM " + s +
                         ".objects o WHERE refcount <> (SELECT count(*) FROM " +
                         s + ".keys k WHERE k.object_id = o.id)"),
            0);
  EXPECT_EQ(QueryInt(conn.get(), "SELECT count(*) FROM " + s +
                                     ".objects WHERE refcount <= 0"),
            0);
  EXPECT_EQ(
      QueryInt(conn.get(), "SELECT count(*) FROM " + s +
                               ".keys k WHERE NOT EXISTS (SELECT 1 FROM " + s +
                               ".objects o WHERE o.id = k.object_id)"),
      0);
  EXPECT_EQ(
      QueryInt(conn.get(), "SELECT count(*) - count(DISTINCT value) FROM " + s +
                               ".objects"),
      0);
  // The store's own counts agree with the rows.
  uint64_t keys = 0, objects = 0;
  PG_ASSERT_OK(store->CountKeys(&keys));
  PG_ASSERT_OK(store->CountUniqueValues(&objects));
  EXPECT_EQ(static_cast<int64_t>(keys),
            QueryInt(conn.get(), "SELECT count(*) FROM " + s + ".keys"));
  EXPECT_EQ(static_cast<int64_t>(objects),
            QueryInt(conn.get(), "SELECT count(*) FROM " + s + ".objects"));
  EXPECT_EQ(static_cast<int64_t>(store->GetTotalStoreBytes()),
            QueryInt(conn.get(),
                     "SELECT coalesce(sum(length(value)), 0)"
                     "::bigint FROM " +
                         s + ".objects"));
  // The counter stripes add up to the rows.
  internal::pg::StoreTotals totals;
  PG_ASSERT_OK(internal::pg::ReadTotals(
      conn.get(), internal::pg::StoreSql(store_name), &totals));
  EXPECT_EQ(totals.keys,
            QueryInt(conn.get(), "SELECT count(*) FROM " + s + ".keys"));
  EXPECT_EQ(totals.objects,
            QueryInt(conn.get(), "SELECT count(*) FROM " + s + ".objects"));
  EXPECT_EQ(totals.bytes, QueryInt(conn.get(),
                                   "SELECT coalesce(sum(length(value)), 0)"
                                   "::bigint FROM " +
                                       s + ".objects"));

  const double failover_ms =
      first_ack == 0 ? -1.0 : (first_ack - crash_started) / 1000.0;
  std::printf(
      "%s: %lld writes acknowledged, %lld failed (%lld of unknown outcome); "
      "kill %.0f ms, promote %.0f ms; first write acknowledged by the new "
      "primary %.0f ms after the kill; %lld reads; acknowledged writes "
      "lost: %lld\n",
      c.name, static_cast<long long>(acks), static_cast<long long>(failed),
      static_cast<long long>(unknown),
      (board->crashed_us.load() - crash_started) / 1000.0,
      (board->promoted_us.load() - board->crashed_us.load()) / 1000.0,
      failover_ms, static_cast<long long>(reader.reads.load()),
      static_cast<long long>(lost));
  RecordProperty("failover_ms", std::to_string(failover_ms));
  RecordProperty("lost", std::to_string(lost));
  EXPECT_GT(first_ack, 0);
  // The writers waited for the new primary (failover_wait_ms) rather than
  // fail: the only failure allowed is a commit the crash left unknown.
  EXPECT_EQ(failed - unknown, 0);
  if (c.synchronous) {
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(contradicted, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Failover, PostgresFailoverTest,
                         ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FailoverCase>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
}  // namespace vellamor
