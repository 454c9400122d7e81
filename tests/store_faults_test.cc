// Copyright 2026 The Vellamor Authors.
//
// Stores whose files cannot be written: a full disk, and a fault injected at
// every write, sync and file creation of a small workload in turn. Every call
// either succeeds or returns an error, Close always completes, nothing
// acknowledged is lost after a reopen, and once the disk works again writes
// succeed without a reopen.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "rocksdb/system_clock.h"
#include "store_open.h"
#include "testing/fault_file_system.h"
#include "testing/invariant_checker.h"
#include "testing/test_store.h"
#include "vellamor/check_options.h"
#include "vellamor/check_report.h"
#include "vellamor/store.h"

namespace vellamor {
namespace testing {
namespace {

std::string Key(int i) { return "k" + std::to_string(i); }

// The system clock with sleeps cut to a millisecond: after a failed
// background flush the database sleeps a second before it retries, and a
// close waits for that.
class ShortSleepClock : public rocksdb::SystemClockWrapper {
 public:
  ShortSleepClock() : SystemClockWrapper(rocksdb::SystemClock::Default()) {}
  static const char* kClassName() { return "VellamorShortSleepClock"; }
  const char* Name() const override { return kClassName(); }
  void SleepForMicroseconds(int micros) override {
    SystemClockWrapper::SleepForMicroseconds(std::min(micros, 1000));
  }
};

class StoreFaultsTest : public StoreTest {
 protected:
  StoreFaultsTest() : fs_(std::make_shared<FaultFileSystem>()) {}

  // Opens the store at path() through the fault-injecting file system.
  Status OpenFaulty() {
    store_.reset();
    return internal::OpenStore(path(), &store_, options_, fs_);
  }

  std::shared_ptr<FaultFileSystem> fs_;
};

// A full disk: the "No space left on device", after which flush and
// close aborted the process (an assertion of a debug RocksDB) and writes kept
// failing after space was freed until the store was reopened.
TEST_F(StoreFaultsTest, FullDiskFailsCallsAndWritesResumeOnceSpaceIsFree) {
  struct Case {
    const char* name;
    bool free_before_close;
  };
  for (const Case& c : {Case{"space freed while open", true},
                        Case{"closed while full", false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(OpenFaulty().ok());
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(store().Put(Key(i), "v" + std::to_string(i % 7)).ok());
    }
    fs_->SetNoSpace(true);
    const Status full = store().Put("full", "x");
    EXPECT_TRUE(full.IsIOError()) << full.ToString();
    EXPECT_NE(full.ToString().find("No space left on device"),
              std::string::npos)
        << full.ToString();
    // Every later call reports an error or works; none aborts.
    EXPECT_TRUE(store().Put("full2", "y").IsIOError());
    EXPECT_TRUE(store().Delete(Key(1)).IsIOError());
    EXPECT_TRUE(store().PutMany({{"full3", "z"}}).IsIOError());
    const Status flush = store().Flush();
    EXPECT_TRUE(flush.IsIOError()) << flush.ToString();
    EXPECT_TRUE(store().Flush().IsIOError());
    std::string value;
    EXPECT_TRUE(store().Get(Key(2), &value).ok());
    EXPECT_EQ(value, "v2");
    uint64_t count = 0;
    EXPECT_TRUE(store().CountKeys(&count).ok());
    EXPECT_EQ(count, 100u);

    if (c.free_before_close) {
      fs_->SetNoSpace(false);
      // No reopen: the first write resumes the database and goes through.
      const Status after = store().Put("after", "a");
      EXPECT_TRUE(after.ok()) << after.ToString();
      EXPECT_TRUE(store().Delete(Key(1)).ok());
      EXPECT_TRUE(store().Flush().ok());
      EXPECT_STORE_INVARIANTS(store());
    }
    store().Close();
    fs_->SetNoSpace(false);

    Reopen();
    for (int i = 0; i < 100; ++i) {
      const Status s = store().Get(Key(i), &value);
      if (i == 1 && c.free_before_close) {
        EXPECT_TRUE(s.IsNotFound()) << s.ToString();
      } else {
        ASSERT_TRUE(s.ok()) << Key(i) << ": " << s.ToString();
        EXPECT_EQ(value, "v" + std::to_string(i % 7));
      }
    }
    EXPECT_EQ(store().Get("after", &value).ok(), c.free_before_close);
    EXPECT_STORE_INVARIANTS(store());
    ExpectCheckPasses(store());
    // The next case starts from an empty directory.
    store_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(path(), ignored);
    std::filesystem::create_directories(path());
  }
}

// What a key may hold after the workload: every value a call on it may have
// left (std::nullopt for no value). A call that succeeded leaves exactly its
// outcome; one that failed may or may not have taken effect.
using Outcomes = std::map<std::string, std::set<std::optional<std::string>>>;

void Acknowledge(Outcomes* outcomes, const std::string& key,
                 std::optional<std::string> value, const Status& s) {
  auto& possible = (*outcomes)[key];
  if (possible.empty()) possible.insert(std::nullopt);
  if (s.ok()) possible.clear();
  possible.insert(std::move(value));
}

// A small workload that reaches every kind of file operation: puts with
// shared values, overwrites, deletes, a batch, a log sync, and the close,
// which writes every memtable to a table file and records them in the
// manifest. Returns the outcomes its calls allow.
Outcomes RunWorkload(Store* store) {
  Outcomes outcomes;
  for (int i = 0; i < 12; ++i) {
    const std::string value = "value-" + std::to_string(i % 4);
    Acknowledge(&outcomes, Key(i % 8), value, store->Put(Key(i % 8), value));
  }
  for (int i : {3, 9}) {
    Acknowledge(&outcomes, Key(i), std::nullopt, store->Delete(Key(i)));
  }
  const Status batch = store->PutMany({{Key(20), "b"}, {Key(21), "b"}});
  Acknowledge(&outcomes, Key(20), "b", batch);
  Acknowledge(&outcomes, Key(21), "b", batch);
  static_cast<void>(store->Flush());
  Acknowledge(&outcomes, Key(5), std::nullopt, store->Delete(Key(5)));
  store->Close();
  return outcomes;
}

// The countdown, as SQLite tests its I/O errors: a dry run counts the
// workload's writes, syncs and file creations; then, for every N, a fresh
// store runs the workload with the N-th of them failing once. Each run ends
// with a reopen on the plain file system that must find every acknowledged
// outcome and a sound store. Bounded: about a hundred runs of two opens each
// (a few seconds in all).
TEST_F(StoreFaultsTest, FaultAtEveryWriteSyncAndCreationLosesNothing) {
  options_.block_cache_bytes = 1 << 20;
  const std::string base = dir_.Child("countdown");
  // Opens a fresh store through the fault-injecting file system, faults off,
  // and arms the N-th fault (0: count only).
  auto open_armed = [&](const std::string& run_path, uint64_t n) {
    fs_->FailNth(0, 0);
    store_.reset();
    const Status s = internal::OpenStore(run_path, &store_, options_, fs_,
                                         std::make_shared<ShortSleepClock>());
    fs_->FailNth(FaultFileSystem::kAnyKind, n);
    return s;
  };

  ASSERT_TRUE(open_armed(base + "-dry", 0).ok());
  RunWorkload(store_.get());
  const uint64_t total = fs_->counted();
  ASSERT_GT(total, 20u);
  store_.reset();

  uint64_t fired = 0;
  for (uint64_t n = 1; n <= total; ++n) {
    SCOPED_TRACE("fault at operation " + std::to_string(n) + " of " +
                 std::to_string(total));
    const std::string run_path = base + "-" + std::to_string(n);
    ASSERT_TRUE(open_armed(run_path, n).ok());
    const Outcomes outcomes = RunWorkload(store_.get());
    store_.reset();
    fired += fs_->fired() ? 1 : 0;
    fs_->FailNth(0, 0);

    std::unique_ptr<Store> reopened;
    const Status s = Store::Open(run_path, &reopened, options_);
    ASSERT_TRUE(s.ok()) << s.ToString();
    for (const auto& [key, possible] : outcomes) {
      std::string value;
      const Status g = reopened->Get(key, &value);
      ASSERT_TRUE(g.ok() || g.IsNotFound()) << key << ": " << g.ToString();
      const std::optional<std::string> found =
          g.ok() ? std::optional<std::string>(value) : std::nullopt;
      EXPECT_EQ(possible.count(found), 1u)
          << key << " holds " << (found ? *found : "nothing");
    }
    EXPECT_STORE_INVARIANTS(*reopened);
    ExpectCheckPasses(*reopened);
    if (::testing::Test::HasFailure()) break;
    reopened.reset();
    std::error_code ignored;
    std::filesystem::remove_all(run_path, ignored);
  }
  EXPECT_EQ(fired, total) << "every armed fault must be reached";
  std::printf("countdown: %llu operations, each failed once\n",
              static_cast<unsigned long long>(total));
}

}  // namespace
}  // namespace testing
}  // namespace vellamor
