// Copyright 2026 The Vellamor Authors.
//
// Read-only stores: a follower of a store that another store (here, in the
// same process) holds read-write. What it reads, when it catches up, what it
// refuses, and what it leaves on disk.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "testing/test_store.h"
#include "vellamor/store.h"
#include "vellamor/write_batch.h"

namespace vellamor {
namespace {

using testing::ScopedTmpDir;
using testing::TempDir;

// The names in `dir`, sorted.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

Options ReadOnly(uint64_t refresh_interval_ms) {
  Options options;
  options.read_only = true;
  options.refresh_interval_ms = refresh_interval_ms;
  return options;
}

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Store::Open(path_, &writer_, Options()).ok());
  }

  std::unique_ptr<Store> OpenReader(uint64_t refresh_interval_ms) {
    std::unique_ptr<Store> reader;
    const Status s = Store::Open(path_, &reader, ReadOnly(refresh_interval_ms));
    EXPECT_TRUE(s.ok()) << s.ToString();
    return reader;
  }

  TempDir dir_;
  const std::string path_ = dir_.Child("store");
  std::unique_ptr<Store> writer_;
};

TEST_F(ReaderTest, OpensBesideTheWriterAndReadsWhatItHolds) {
  ASSERT_TRUE(writer_->Put("a", "same").ok());
  ASSERT_TRUE(writer_->Put("b", "same").ok());
  ASSERT_TRUE(writer_->Put("c", "other").ok());
  ASSERT_TRUE(writer_->Delete("c").ok());
  ASSERT_TRUE(writer_->Put("d", "four").ok());
  const std::unique_ptr<Store> reader = OpenReader(/*interval=*/3600000);
  ASSERT_NE(reader, nullptr);

  std::string value;
  ASSERT_TRUE(reader->Get("a", &value).ok());
  EXPECT_EQ(value, "same");
  EXPECT_TRUE(reader->Get("c", &value).IsNotFound());
  std::vector<std::string> values;
  std::vector<Status> statuses;
  ASSERT_TRUE(reader->GetMany({"b", "c", "d"}, &values, &statuses).ok());
  EXPECT_EQ(values, (std::vector<std::string>{"same", "", "four"}));
  EXPECT_TRUE(statuses[0].ok());
  EXPECT_TRUE(statuses[1].IsNotFound());
  EXPECT_TRUE(statuses[2].ok());

  uint64_t count = 0;
  ASSERT_TRUE(reader->CountKeys(&count).ok());
  EXPECT_EQ(count, 3u);
  ASSERT_TRUE(reader->CountUniqueValues(&count).ok());
  EXPECT_EQ(count, 2u);
  EXPECT_TRUE(reader->CountKeysApprox(&count).ok());
  std::vector<std::string> keys;
  ASSERT_TRUE(reader->ListKeys(&keys, 0, "").ok());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "d"}));
  const std::string after = "a";
  ASSERT_TRUE(reader->ScanKeys("", &after, 1, &keys).ok());
  EXPECT_EQ(keys, (std::vector<std::string>{"b"}));
  std::string id_a, id_b;
  ASSERT_TRUE(reader->GetObjectId("a", &id_a).ok());
  ASSERT_TRUE(writer_->GetObjectId("b", &id_b).ok());
  EXPECT_EQ(id_a, id_b);
  EXPECT_EQ(reader->GetTotalStoreBytes(), 8u);  // "same" + "four"

  HealthStats health;
  ASSERT_TRUE(reader->GetHealth(&health).ok());
  EXPECT_EQ(health.total_keys, 3u);
  EXPECT_EQ(health.total_objects, 2u);
  CheckReport report;
  ASSERT_TRUE(reader->Check(CheckOptions(), &report).ok());
  EXPECT_TRUE(report.Ok()) << report.ProblemsFound();
  EXPECT_TRUE(reader->Flush().ok());
}

TEST_F(ReaderTest, EveryWriteRepairAndMaintenanceCallIsRefused) {
  ASSERT_TRUE(writer_->Put("k", "v").ok());
  const std::unique_ptr<Store> reader = OpenReader(0);
  ASSERT_NE(reader, nullptr);
  uint64_t removed = 0;
  CheckReport report;
  CheckOptions repair;
  repair.repair = true;
  WriteBatch batch;
  batch.Put("x", "y");
  batch.Delete("k");
  const std::string backup = dir_.Child("backup");
  const std::vector<std::pair<const char*, std::function<Status()>>> calls = {
      {"Put", [&] { return reader->Put("k", "w"); }},
      {"PutMany",
       [&] {
         return reader->PutMany({{"x", "y"}});
       }},
      {"Delete", [&] { return reader->Delete("k"); }},
      {"Sweep", [&] { return reader->Sweep(&removed); }},
      {"Prune", [&] { return reader->Prune(1, 0, &removed); }},
      {"EvictLRU", [&] { return reader->EvictLRU(0, &removed); }},
      {"DeleteMany", [&] { return reader->DeleteMany({"k"}, &removed); }},
      {"Write", [&] { return reader->Write(batch); }},
      {"Backup", [&] { return reader->Backup(backup); }},
      {"repairing Check", [&] { return reader->Check(repair, &report); }},
  };
  for (const auto& [name, call] : calls) {
    const Status s = call();
    EXPECT_TRUE(s.IsNotSupported()) << name << ": " << s.ToString();
    EXPECT_EQ(s.ToString(),
              "Not implemented: the store is open read-only "
              "(Options.read_only): writes, repairs and maintenance need a "
              "read-write open")
        << name;
  }
  EXPECT_FALSE(std::filesystem::exists(backup));
  std::string value;
  ASSERT_TRUE(writer_->Get("k", &value).ok());
  EXPECT_EQ(value, "v");
  uint64_t keys = 0;
  ASSERT_TRUE(writer_->CountKeys(&keys).ok());
  EXPECT_EQ(keys, 1u);
}

// The reader catches up when asked, and by itself once the interval has
// passed; a long interval keeps it where it was until then, also one whose
// microseconds would not fit in 64 bits.
TEST_F(ReaderTest, CatchesUpOnRefreshAndAfterTheInterval) {
  const std::unique_ptr<Store> slow =
      OpenReader(/*interval=*/std::numeric_limits<uint64_t>::max() / 1000 + 1);
  const std::unique_ptr<Store> eager = OpenReader(/*interval=*/0);
  ASSERT_NE(slow, nullptr);
  ASSERT_NE(eager, nullptr);
  ASSERT_TRUE(writer_->PutMany({{"x", "1"}, {"y", "2"}}).ok());

  std::string value;
  EXPECT_TRUE(slow->Get("x", &value).IsNotFound());
  ASSERT_TRUE(eager->Get("x", &value).ok());
  EXPECT_EQ(value, "1");

  ASSERT_TRUE(slow->Refresh().ok());
  ASSERT_TRUE(slow->Get("y", &value).ok());
  EXPECT_EQ(value, "2");
  EXPECT_EQ(slow->GetTotalStoreBytes(), 2u);

  ASSERT_TRUE(writer_->Delete("x").ok());
  ASSERT_TRUE(slow->Get("x", &value).ok());  // not caught up yet
  ASSERT_TRUE(slow->Refresh().ok());
  EXPECT_TRUE(slow->Get("x", &value).IsNotFound());
  EXPECT_EQ(slow->GetTotalStoreBytes(), 1u);
  // A read-write store is always current.
  EXPECT_TRUE(writer_->Refresh().ok());
}

// The owner overwrites keys that the reader already holds in memory from its
// open, flushes, and writes nothing more to those families: the reader reads
// the new values, after a refresh and after the interval alike.
TEST_F(ReaderTest, SeesOverwritesThatTheWriterFlushedBeforeWritingAgain) {
  ASSERT_TRUE(writer_->Put("a", "old").ok());
  const std::unique_ptr<Store> slow = OpenReader(/*interval=*/3600000);
  const std::unique_ptr<Store> eager = OpenReader(/*interval=*/0);
  ASSERT_NE(slow, nullptr);
  ASSERT_NE(eager, nullptr);
  ASSERT_TRUE(writer_->Put("a", "new").ok());
  ASSERT_TRUE(internal::RocksDbAccess::db(*writer_)
                  ->Flush(rocksdb::FlushOptions(),
                          internal::RocksDbAccess::state(*writer_).handles)
                  .ok());
  ASSERT_TRUE(slow->Refresh().ok());
  for (Store* reader : {slow.get(), eager.get()}) {
    std::string value;
    ASSERT_TRUE(reader->Get("a", &value).ok());
    EXPECT_EQ(value, "new");
    EXPECT_EQ(reader->GetTotalStoreBytes(), 3u);
    CheckReport report;
    ASSERT_TRUE(reader->Check(CheckOptions(), &report).ok());
    EXPECT_TRUE(report.Ok()) << report.ProblemsFound();
  }
}

// Reader threads of one read-only store, catching up before every call and
// through Refresh, while the writer overwrites a group of keys batch by
// batch and flushes now and then (which opens the follower afresh): every
// call sees the group whole, from one batch, and never goes back.
TEST_F(ReaderTest, ThreadsReadWholeBatchesWhileTheWriterFlushes) {
  const std::vector<std::string> group = {"g0", "g1", "g2", "g3", "g4"};
  const auto batch_of = [&group](int i) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string& key : group) {
      pairs.emplace_back(key, std::to_string(i));
    }
    return pairs;
  };
  const auto put =
      [this](const std::vector<std::pair<std::string, std::string>>& pairs) {
        std::vector<KeyValueView> views(pairs.begin(), pairs.end());
        return writer_->PutMany(views);
      };
  ASSERT_TRUE(put(batch_of(0)).ok());
  const std::unique_ptr<Store> reader = OpenReader(/*interval=*/0);
  ASSERT_NE(reader, nullptr);
  constexpr int kBatches = 300;
  std::atomic<bool> done{false};
  std::atomic<int> rounds{0};
  // What went wrong, in the words of the thread that saw it; the first few
  // are kept whole, so that a failure on a loaded machine says which fault
  // it was.
  std::mutex seen_mutex;
  std::vector<std::string> faults;
  int fault_count = 0;
  const auto fault = [&](const std::string& what) {
    const std::lock_guard<std::mutex> hold(seen_mutex);
    if (faults.size() < 10) faults.push_back(what);
    ++fault_count;
  };
  const std::vector<std::string_view> keys(group.begin(), group.end());
  testing::RunConcurrently(6, [&](int t) {
    if (t == 0) {
      for (int i = 1; i <= kBatches; ++i) {
        const Status put_status = put(batch_of(i));
        if (!put_status.ok()) {
          fault("batch " + std::to_string(i) + ": " + put_status.ToString());
        }
        if (i % 50 != 0) continue;
        const rocksdb::Status flushed =
            internal::RocksDbAccess::db(*writer_)->Flush(
                rocksdb::FlushOptions(),
                internal::RocksDbAccess::state(*writer_).handles);
        if (!flushed.ok()) {
          fault("flush after batch " + std::to_string(i) + ": " +
                flushed.ToString());
        }
      }
      done.store(true);
      return;
    }
    int last = 0;
    while (!done.load()) {
      const std::string who = "reader " + std::to_string(t) + ": ";
      if (t == 1) {
        const Status refreshed = reader->Refresh();
        if (!refreshed.ok()) fault(who + "Refresh: " + refreshed.ToString());
      }
      std::vector<std::string> values;
      std::vector<Status> statuses;
      const Status got = reader->GetMany(keys, &values, &statuses);
      if (!got.ok()) {
        fault(who + "GetMany: " + got.ToString());
        continue;
      }
      std::string row;
      bool torn = false;
      for (size_t k = 0; k < values.size(); ++k) {
        row += " " + group[k] + "=" +
               (statuses[k].ok() ? values[k] : statuses[k].ToString());
        torn = torn || !statuses[k].ok() || values[k] != values[0];
      }
      if (torn) fault(who + "torn read:" + row);
      const int seen = std::atoi(values[0].c_str());
      if (seen < last) {
        fault(who + "went back from " + std::to_string(last) + " to " +
              std::to_string(seen));
      }
      last = seen;
      rounds.fetch_add(1);
    }
  });
  std::string report_of_faults;
  for (const std::string& what : faults) report_of_faults += "\n  " + what;
  EXPECT_EQ(fault_count, 0) << report_of_faults;
  EXPECT_GT(rounds.load(), 0);
  ASSERT_TRUE(reader->Refresh().ok());
  std::string value;
  ASSERT_TRUE(reader->Get("g3", &value).ok());
  EXPECT_EQ(value, std::to_string(kBatches));
  EXPECT_GT(internal::RocksDbAccess::state(*reader).reader->reopens.load(), 0u);
  CheckReport report;
  ASSERT_TRUE(reader->Check(CheckOptions(), &report).ok());
  EXPECT_TRUE(report.Ok()) << report.ProblemsFound();
}

// Compactions, sweeps and evictions replace and delete the files under a
// reader that is already open; it goes on reading the state it catches up
// with.
TEST_F(ReaderTest, KeepsWorkingWhileTheWriterCompactsSweepsAndEvicts) {
  for (int i = 0; i < 200; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(writer_->Put("key" + n, std::string(100, 'a') + n).ok());
  }
  const std::unique_ptr<Store> reader = OpenReader(/*interval=*/3600000);
  ASSERT_NE(reader, nullptr);
  rocksdb::TransactionDB* db = internal::RocksDbAccess::db(*writer_);
  const rocksdb::CompactRangeOptions compact;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 200; i += 2) {
      const std::string n = std::to_string(i);
      ASSERT_TRUE(writer_->Put("key" + n, std::string(50, 'b') + n).ok());
    }
    ASSERT_TRUE(db->Flush(rocksdb::FlushOptions(),
                          internal::RocksDbAccess::state(*writer_).handles)
                    .ok());
    for (auto* handle : internal::RocksDbAccess::state(*writer_).handles) {
      ASSERT_TRUE(db->CompactRange(compact, handle, nullptr, nullptr).ok());
    }
    ASSERT_TRUE(reader->Refresh().ok());
    std::string value;
    ASSERT_TRUE(reader->Get("key10", &value).ok());
    EXPECT_EQ(value, std::string(50, 'b') + "10");
  }
  uint64_t removed = 0;
  ASSERT_TRUE(writer_->Sweep(&removed).ok());
  ASSERT_TRUE(
      writer_->EvictLRU(writer_->GetTotalStoreBytes() / 2, &removed).ok());
  EXPECT_GT(removed, 0u);
  for (auto* handle : internal::RocksDbAccess::state(*writer_).handles) {
    ASSERT_TRUE(db->CompactRange(compact, handle, nullptr, nullptr).ok());
  }
  ASSERT_TRUE(reader->Refresh().ok());
  uint64_t writer_keys = 0, reader_keys = 0;
  ASSERT_TRUE(writer_->CountKeys(&writer_keys).ok());
  ASSERT_TRUE(reader->CountKeys(&reader_keys).ok());
  EXPECT_EQ(reader_keys, writer_keys);
  EXPECT_LT(reader_keys, 200u);
  EXPECT_EQ(reader->GetTotalStoreBytes(), writer_->GetTotalStoreBytes());
  CheckReport report;
  ASSERT_TRUE(reader->Check(CheckOptions(), &report).ok());
  EXPECT_TRUE(report.Ok()) << report.ProblemsFound();
}

// A reader writes nothing in the store's directory; its own files live in
// a private directory under $TMPDIR that the close removes.
TEST_F(ReaderTest, WritesNothingInTheStoreAndRemovesItsOwnFiles) {
  ASSERT_TRUE(writer_->Put("k", "v").ok());
  writer_->Close();
  const std::set<std::string> before = Names(path_);
  TempDir tmp;
  const ScopedTmpDir scoped(tmp.path());
  {
    const std::unique_ptr<Store> reader = OpenReader(0);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(Names(tmp.path()).size(), 1u);
    std::string value;
    ASSERT_TRUE(reader->Get("k", &value).ok());
    ASSERT_TRUE(reader->Refresh().ok());
    CheckReport report;
    ASSERT_TRUE(reader->Check(CheckOptions(), &report).ok());
  }
  EXPECT_EQ(Names(path_), before);
  EXPECT_TRUE(Names(tmp.path()).empty());
}

// The working directory of a reader killed before its close is removed by
// the next read-only open; those of live processes stay.
TEST_F(ReaderTest, RemovesTheWorkingDirectoriesOfKilledReaders) {
  TempDir tmp;
  const ScopedTmpDir scoped(tmp.path());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);  // its pid is now free
  const std::string gone =
      tmp.path() + "/vellamor-reader-" + std::to_string(child) + "-abcdef";
  const std::string alive =
      tmp.path() + "/vellamor-reader-" + std::to_string(getpid()) + "-abcdef";
  const std::string other = tmp.path() + "/vellamor-reader-notapid";
  for (const std::string& dir : {gone, alive, other}) {
    std::filesystem::create_directory(dir);
    std::ofstream(dir + "/LOG") << "log";
  }
  const std::unique_ptr<Store> reader = OpenReader(0);
  ASSERT_NE(reader, nullptr);
  EXPECT_FALSE(std::filesystem::exists(gone));
  EXPECT_TRUE(std::filesystem::exists(alive));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_EQ(Names(tmp.path()).size(), 3u);  // alive, other and its own
}

TEST(ReaderOpenTest, RefusesAMissingStoreAndCreatesNothing) {
  TempDir dir;
  TempDir tmp;
  const ScopedTmpDir scoped(tmp.path());
  const std::string path = dir.Child("none");
  std::unique_ptr<Store> reader;
  const Status s = Store::Open(path, &reader, ReadOnly(100));
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(reader, nullptr);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(Names(tmp.path()).empty());
}

// A reader records no access times, whatever the options ask.
TEST_F(ReaderTest, ReadsRecordNoAccessTimes) {
  Options tracking;
  tracking.lru_update_interval_seconds = 0;
  writer_.reset();
  ASSERT_TRUE(Store::Open(path_, &writer_, tracking).ok());
  ASSERT_TRUE(writer_->Put("k", "v").ok());
  const auto lru_before =
      testing::RawScan(*writer_, testing::Family::kLruIndex);
  Options options = ReadOnly(0);
  options.lru_update_interval_seconds = 0;
  std::unique_ptr<Store> reader;
  ASSERT_TRUE(Store::Open(path_, &reader, options).ok());
  std::string value;
  std::vector<std::string> values;
  std::vector<Status> statuses;
  ASSERT_TRUE(reader->Get("k", &value).ok());
  ASSERT_TRUE(reader->GetMany({"k"}, &values, &statuses).ok());
  EXPECT_EQ(testing::RawScan(*writer_, testing::Family::kLruIndex), lru_before);
}

}  // namespace
}  // namespace vellamor
