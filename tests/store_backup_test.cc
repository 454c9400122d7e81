// Copyright 2026 The Vellamor Authors.
//
// Backup: a copy of an open store, taken while writers go on, that opens as
// a store of its own and checks clean.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/invariant_checker.h"
#include "testing/test_store.h"
#include "vellamor/check_options.h"
#include "vellamor/check_report.h"
#include "vellamor/write_batch.h"

namespace vellamor {
namespace testing {
namespace {

using internal::RocksDbAccess;

class BackupTest : public StoreTest {
 protected:
  void SetUp() override { Open(); }

  std::unique_ptr<Store> OpenCopy(const std::string& copy_path) {
    std::unique_ptr<Store> copy;
    const Status s = Store::Open(copy_path, &copy, options_);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return copy;
  }
};

// Records in table files and in the memtables alike reach the copy, which
// holds exactly the store's records and its byte total.
TEST_F(BackupTest, CopyHoldsEveryRecord) {
  ASSERT_TRUE(store().Put("flushed", std::string(3000, 'f')).ok());
  ASSERT_TRUE(store().Put("shared", "v").ok());
  ASSERT_TRUE(RocksDbAccess::db(store())
                  ->Flush(rocksdb::FlushOptions(),
                          RocksDbAccess::state(store()).handles)
                  .ok());
  ASSERT_TRUE(store().Put("memtable", "v").ok());
  ASSERT_TRUE(store().Delete("shared").ok());
  TempDir parent;
  const std::string dest = parent.Child("copy");

  ASSERT_TRUE(store().Backup(dest).ok());

  std::unique_ptr<Store> copy = OpenCopy(dest);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(RawScanAll(*copy), RawScanAll(store()));
  EXPECT_EQ(copy->GetTotalStoreBytes(), 3001u);
  ExpectCheckPasses(*copy);
  // The copy is a store of its own: writes to one do not reach the other.
  ASSERT_TRUE(copy->Put("only in the copy", "c").ok());
  std::string value;
  EXPECT_TRUE(store().Get("only in the copy", &value).IsNotFound());
}

TEST_F(BackupTest, DestinationMustBeNewOrEmpty) {
  ASSERT_TRUE(store().Put("k", "v").ok());
  TempDir parent;
  const std::string empty_dir = parent.Child("empty");
  std::filesystem::create_directory(empty_dir);
  const std::string full_dir = parent.Child("full");
  std::filesystem::create_directory(full_dir);
  std::ofstream(full_dir + "/keep") << "mine";
  const std::string file = parent.Child("file");
  std::ofstream(file) << "mine";

  EXPECT_EQ(store().Backup(full_dir).ToString(),
            "Invalid argument: backup destination " + full_dir +
                " exists and is not empty: a backup goes into a new or empty "
                "directory");
  EXPECT_EQ(std::filesystem::directory_iterator(full_dir)->path().filename(),
            "keep");
  EXPECT_EQ(store().Backup(file).ToString(),
            "Invalid argument: backup destination " + file +
                " exists and is not a directory");
  EXPECT_EQ(store().Backup(std::string("bad\0path", 8)).ToString(),
            "Invalid argument: path contains a NUL byte");
  EXPECT_FALSE(store().Backup(parent.Child("missing") + "/copy").ok());
  EXPECT_FALSE(std::filesystem::exists(parent.Child("missing")));

  ASSERT_TRUE(store().Backup(empty_dir).ok());
  std::unique_ptr<Store> copy = OpenCopy(empty_dir);
  std::string value;
  ASSERT_TRUE(copy->Get("k", &value).ok());
  EXPECT_EQ(value, "v");

  store().Close();
  EXPECT_EQ(store().Backup(parent.Child("late")).ToString(),
            "Invalid argument: db is closed");
}

// Writers commit batches of one generation over a fixed set of keys (and
// delete a marker of the previous generation) while backups are taken: each
// copy checks clean and holds every batch whole or not at all.
TEST_F(BackupTest, CopiesTakenBesideWritersAreConsistent) {
  constexpr int kWriters = 3;
  constexpr int kKeys = 20;
  constexpr int kBackups = 3;
  std::atomic<int> backups_done{0};
  std::atomic<int> batches{0};
  auto key = [](int writer, int i) {
    return "w" + std::to_string(writer) + "/k" + std::to_string(i);
  };
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int generation = 1; backups_done.load() < kBackups; ++generation) {
        WriteBatch batch;
        for (int i = 0; i < kKeys; ++i) {
          batch.Put(key(w, i), std::to_string(generation) + "/" +
                                   std::string(100 * (i % 3), 'x'));
        }
        batch.Delete("w" + std::to_string(w) + "/marker" +
                     std::to_string(generation - 1));
        batch.Put(
            "w" + std::to_string(w) + "/marker" + std::to_string(generation),
            std::to_string(generation) + "/");
        const Status s = store().Write(batch);
        ASSERT_TRUE(s.ok()) << s.ToString();
        ++batches;
      }
    });
  }
  TempDir parent;
  for (int b = 0; b < kBackups; ++b) {
    // Each backup comes after more batches were committed.
    const int wanted = batches.load() + kWriters;
    while (batches.load() < wanted) std::this_thread::yield();
    ASSERT_TRUE(store().Backup(parent.Child(std::to_string(b))).ok());
  }
  backups_done = kBackups;
  for (std::thread& writer : writers) writer.join();

  for (int b = 0; b < kBackups; ++b) {
    SCOPED_TRACE("backup " + std::to_string(b));
    std::unique_ptr<Store> copy = OpenCopy(parent.Child(std::to_string(b)));
    ASSERT_NE(copy, nullptr);
    ExpectCheckPasses(*copy);
    for (int w = 0; w < kWriters; ++w) {
      std::vector<std::string> markers;
      ASSERT_TRUE(
          copy->ListKeys(&markers, 0, "w" + std::to_string(w) + "/marker")
              .ok());
      ASSERT_EQ(markers.size(), 1u) << "one marker per writer";
      std::string generation;
      ASSERT_TRUE(copy->Get(markers[0], &generation).ok());
      for (int i = 0; i < kKeys; ++i) {
        std::string value;
        ASSERT_TRUE(copy->Get(key(w, i), &value).ok());
        EXPECT_EQ(value.substr(0, generation.size()), generation)
            << key(w, i) << " is of another batch";
      }
    }
  }
}

}  // namespace
}  // namespace testing
}  // namespace vellamor
