// Copyright 2026 The Vellamor Authors.
//
// A store belongs to the process that opened it. In a forked child every call
// on an inherited store is refused and nothing of it is written or closed;
// the parent's store is untouched; the child can open a store of its own and
// leaves through exit() without waiting for the parent's threads.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/invariant_checker.h"
#include "testing/test_store.h"
#include "vellamor/health_stats.h"
#include "vellamor/store.h"

namespace vellamor {
namespace testing {
namespace {

std::string Key(int i) { return "k" + std::to_string(i); }
std::string ValueOf(int i) { return "v" + std::to_string(i % 13); }

class ForkTest : public StoreTest {
 protected:
  void PutRange(int begin, int end) {
    for (int i = begin; i < end; ++i) {
      ASSERT_TRUE(store().Put(Key(i), ValueOf(i)).ok());
    }
  }

  void ExpectAllPresent(int end) {
    uint64_t count = 0;
    ASSERT_TRUE(store().CountKeys(&count).ok());
    EXPECT_EQ(count, static_cast<uint64_t>(end));
    for (int i = 0; i < end; ++i) {
      std::string value;
      ASSERT_TRUE(store().Get(Key(i), &value).ok()) << Key(i);
      EXPECT_EQ(value, ValueOf(i));
    }
  }
};

// Every call of the public interface that reaches the database, each giving
// its status.
std::vector<std::pair<const char*, std::function<Status(Store&)>>> Calls() {
  return {
      {"Put", [](Store& s) { return s.Put("child", "c"); }},
      {"Get",
       [](Store& s) {
         std::string v;
         return s.Get("k1", &v);
       }},
      {"Delete", [](Store& s) { return s.Delete("k1"); }},
      {"Flush", [](Store& s) { return s.Flush(); }},
      {"CountKeys",
       [](Store& s) {
         uint64_t n;
         return s.CountKeys(&n);
       }},
      {"CountKeysApprox",
       [](Store& s) {
         uint64_t n;
         return s.CountKeysApprox(&n);
       }},
      {"CountUniqueValues",
       [](Store& s) {
         uint64_t n;
         return s.CountUniqueValues(&n);
       }},
      {"CountUniqueValuesApprox",
       [](Store& s) {
         uint64_t n;
         return s.CountUniqueValuesApprox(&n);
       }},
      {"GetTotalStoreBytesApprox",
       [](Store& s) {
         uint64_t n;
         return s.GetTotalStoreBytesApprox(&n);
       }},
      {"GetObjectId",
       [](Store& s) {
         std::string id;
         return s.GetObjectId("k1", &id);
       }},
      {"ListKeys",
       [](Store& s) {
         std::vector<std::string> keys;
         return s.ListKeys(&keys, 0, "");
       }},
      {"Sweep",
       [](Store& s) {
         uint64_t n;
         return s.Sweep(&n);
       }},
      {"Prune",
       [](Store& s) {
         uint64_t n;
         return s.Prune(1, 1, &n);
       }},
      {"EvictLRU",
       [](Store& s) {
         uint64_t n;
         return s.EvictLRU(0, &n);
       }},
      {"GetHealth",
       [](Store& s) {
         HealthStats stats;
         return s.GetHealth(&stats);
       }},
      {"PutMany",
       [](Store& s) {
         return s.PutMany({{"child", "c"}});
       }},
      {"GetMany",
       [](Store& s) {
         std::vector<std::string> values;
         std::vector<Status> statuses;
         return s.GetMany({"k1"}, &values, &statuses);
       }},
      {"Check",
       [](Store& s) {
         CheckReport report;
         return s.Check(CheckOptions(), &report);
       }},
  };
}

// The fault this mends: a child that wrote through the parent's store wrote
// into the parent's live log file, and its close wrote the parent's
// memtables out again; the parent then lost keys it had written after the
// fork. Now every call in the child is refused with a status that names both
// processes, and the parent's keys are all there after a reopen.
TEST_F(ForkTest, ChildIsRefusedEveryCallAndTheParentLosesNothing) {
  Open();
  PutRange(0, 2000);
  const pid_t parent = getpid();
  const int child_result = RunInChild([&]() {
    const std::string expected =
        "Invalid argument: store was opened by process " +
        std::to_string(parent) + " and cannot be used in process " +
        std::to_string(getpid()) +
        ", a fork of it: a forked child must open the store itself";
    int wrong = 0;
    for (const auto& [name, call] : Calls()) {
      const Status s = call(store());
      if (s.ToString() != expected) {
        fprintf(stderr, "%s: %s\n", name, s.ToString().c_str());
        ++wrong;
      }
    }
    store().Close();
    if (store().Flush().ToString() != expected) ++wrong;
    store_.reset();
    return wrong;
  });
  EXPECT_EQ(child_result, 0);
  PutRange(2000, 3000);
  Reopen();
  ExpectAllPresent(3000);
  std::string value;
  EXPECT_TRUE(store().Get("child", &value).IsNotFound());
  EXPECT_STORE_INVARIANTS(store());
}

// Background work of a store runs on thread pools that a forked child makes
// afresh. With the library's shared pools the child's own store waited for
// ever for flushes that threads of the parent were to run: its close, which
// flushes every family, never returned.
TEST_F(ForkTest, ChildOpensAndClosesAStoreOfItsOwn) {
  Open();
  PutRange(0, 100);
  const std::string child_path = dir_.Child("child_store");
  const int child_result = RunInChild([&]() {
    std::unique_ptr<Store> own;
    if (!Store::Open(child_path, &own, options_).ok()) return 1;
    for (int i = 0; i < 100; ++i) {
      if (!own->Put(Key(i), ValueOf(i)).ok()) return 2;
    }
    own->Close();
    if (!Store::Open(child_path, &own, options_).ok()) return 3;
    uint64_t count = 0;
    if (!own->CountKeys(&count).ok() || count != 100) return 4;
    own->Close();
    return 0;
  });
  EXPECT_EQ(child_result, 0);
  ExpectAllPresent(100);
  EXPECT_STORE_INVARIANTS(store());
}

// A child leaving through exit() ran the library's static teardown, which
// waited for the parent's background threads; it hung for ever, also when
// every store was closed before the fork.
TEST_F(ForkTest, ChildExitsNormally) {
  struct Case {
    const char* name;
    bool open_at_fork;
  };
  for (const Case& c : {Case{"store closed before the fork", false},
                        Case{"store open at the fork", true}}) {
    SCOPED_TRACE(c.name);
    Open();
    PutRange(0, 10);
    if (!c.open_at_fork) store().Close();
    EXPECT_EQ(RunInChild([] { return 7; }, std::chrono::seconds(30)), 7);
    if (c.open_at_fork) {
      ExpectAllPresent(10);
      EXPECT_STORE_INVARIANTS(store());
    }
    store_.reset();
  }
}

// A writer child runs 2,000 puts, 1,000 deletes and 500 overwrites with new
// values and is killed before it closes the store; the next open's
// constant-time counts are what the scans count of what the log kept.
TEST_F(ForkTest, CountsAfterAWriterWasKilled) {
  const int status = RunInChild([this] {
    std::unique_ptr<Store> writer;
    if (!Store::Open(path(), &writer, Options()).ok()) return 2;
    for (int i = 0; i < 2000; ++i) {
      if (!writer->Put(Key(i), "v" + std::to_string(i)).ok()) return 3;
    }
    for (int i = 0; i < 1000; ++i) {
      if (!writer->Delete(Key(i)).ok()) return 4;
    }
    for (int i = 1000; i < 1500; ++i) {
      if (!writer->Put(Key(i), "w" + std::to_string(i)).ok()) return 5;
    }
    raise(SIGKILL);
    return 6;
  });
  ASSERT_EQ(status, 128 + SIGKILL);
  Open();
  uint64_t keys = 0;
  uint64_t unique = 0;
  ASSERT_TRUE(store().CountKeys(&keys).ok());
  ASSERT_TRUE(store().CountUniqueValues(&unique).ok());
  EXPECT_EQ(keys, 1000u);
  EXPECT_EQ(unique, 1000u);
  ASSERT_TRUE(store().CountKeysApprox(&keys).ok());
  ASSERT_TRUE(store().CountUniqueValuesApprox(&unique).ok());
  EXPECT_EQ(keys, 1000u);
  EXPECT_EQ(unique, 1000u);
}

// A child that opens the store its parent holds is told that the parent
// holds it, not that this process does.
TEST_F(ForkTest, OpeningTheParentsStoreNamesTheParent) {
  Open();
  const pid_t parent = getpid();
  const std::string expected =
      "IO error: the store at " + path() + " is held by process " +
      std::to_string(parent) +
      ", which this process was forked from: a forked child cannot open a "
      "store its parent holds (open it read-only, or close it in the parent "
      "before the fork): ";
  const int status = RunInChild([&] {
    std::unique_ptr<Store> second;
    const Status s = Store::Open(path(), &second, Options());
    if (!s.IsIOError()) return 2;
    return s.ToString().rfind(expected, 0) == 0 ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
  // The parent's own second open is still "already open in this process".
  std::unique_ptr<Store> second;
  const Status s = Store::Open(path(), &second, Options());
  EXPECT_NE(s.ToString().find(" is already open in this process"),
            std::string::npos)
      << s.ToString();
}

}  // namespace
}  // namespace testing
}  // namespace vellamor
