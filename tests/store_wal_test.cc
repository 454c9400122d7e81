// Copyright 2026 The Vellamor Authors.
//
// Write-ahead log retention: a closed store keeps no log data, and neither
// clean reopens nor reopens after a crash accumulate log files.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "rocksdb/utilities/transaction_db.h"
#include "rocksdb_access.h"
#include "testing/invariant_checker.h"
#include "testing/test_store.h"
#include "vellamor/store.h"

namespace vellamor {
namespace testing {
namespace {

namespace fs = std::filesystem;

struct LogFiles {
  uint64_t count = 0;
  uint64_t bytes = 0;
  std::string names;  // for failure messages
};

LogFiles LogFilesIn(const std::string& path) {
  LogFiles logs;
  for (const fs::directory_entry& entry : fs::directory_iterator(path)) {
    if (entry.path().extension() == ".log") {
      ++logs.count;
      logs.bytes += entry.file_size();
      logs.names += entry.path().filename().string() + " ";
    }
  }
  return logs;
}

// A value of `size` bytes that differs for every `seed`.
std::string Value(uint64_t seed, size_t size) {
  return PseudoRandomBytes(seed, size);
}

// Copies the files of the database directory `from` into a new directory
// `to`, as a crash would leave them. Only temporary files can vanish while
// they are listed (file deletions are disabled meanwhile); they are left out.
void CopyCrashImage(const std::string& from, const std::string& to) {
  fs::create_directory(to);
  for (const fs::directory_entry& entry : fs::directory_iterator(from)) {
    std::error_code error;
    fs::copy_file(entry.path(), fs::path(to) / entry.path().filename(), error);
    ASSERT_TRUE(!error || error == std::errc::no_such_file_or_directory)
        << entry.path() << ": " << error.message();
  }
}

class WalRetentionTest : public StoreTest {
 protected:
  // Puts `count` distinct 1 KiB values under keys of round `round`.
  void PutRound(Store& store, int round, int count) {
    for (int i = 0; i < count; ++i) {
      const uint64_t seed = static_cast<uint64_t>(round) * 1000 + i;
      ASSERT_TRUE(store.Put(Key(round, i), Value(seed, 1024)).ok());
    }
  }
  static std::string Key(int round, int i) {
    return "r" + std::to_string(round) + "k" + std::to_string(i);
  }
  void ExpectRoundsReadable(Store& store, int rounds, int count) {
    for (int round = 0; round < rounds; ++round) {
      for (int i = 0; i < count; ++i) {
        std::string value;
        ASSERT_TRUE(store.Get(Key(round, i), &value).ok()) << Key(round, i);
        ASSERT_EQ(value, Value(static_cast<uint64_t>(round) * 1000 + i, 1024));
      }
    }
  }
};

// Closing used to leave every log file behind (one per round), and each open
// read all of them again.
TEST_F(WalRetentionTest, OpenPutCloseRoundsLeaveNoLogData) {
  constexpr int kRounds = 12;
  constexpr int kPuts = 100;
  for (int round = 0; round < kRounds; ++round) {
    Open();
    PutRound(store(), round, kPuts);
    store().Close();
    const LogFiles logs = LogFilesIn(path());
    EXPECT_LE(logs.count, 1u) << "after round " << round;
    EXPECT_EQ(logs.bytes, 0u) << "after round " << round;
  }
  Open();
  ExpectRoundsReadable(store(), kRounds, kPuts);
  EXPECT_STORE_INVARIANTS(store());
}

// A crash leaves the log files as they were at that moment. A copy of the
// directory of an open store is such an image: the next cycle opens the
// copy. Recovery used to keep every earlier log, so the files (and the time
// to open) grew with every cycle.
TEST_F(WalRetentionTest, ReopensAfterCrashesDoNotAccumulateLogFiles) {
  constexpr int kCycles = 10;
  constexpr int kPuts = 30;
  std::string current = dir_.Child("cycle0");
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    std::unique_ptr<Store> store;
    ASSERT_TRUE(Store::Open(current, &store, options_).ok());
    const LogFiles logs = LogFilesIn(current);
    EXPECT_LE(logs.count, 1u)
        << "after opening cycle " << cycle << ": " << logs.names;
    PutRound(*store, cycle, kPuts);
    const std::string image = dir_.Child("cycle" + std::to_string(cycle + 1));
    // The files as they are at this moment; none may go while they are
    // copied.
    ASSERT_TRUE(
        internal::RocksDbAccess::db(*store)->DisableFileDeletions().ok());
    CopyCrashImage(current, image);
    store.reset();
    fs::remove_all(current);
    current = image;
  }
  std::unique_ptr<Store> store;
  ASSERT_TRUE(Store::Open(current, &store, options_).ok());
  EXPECT_LE(LogFilesIn(current).count, 1u);
  ExpectRoundsReadable(*store, kCycles, kPuts);
  EXPECT_STORE_INVARIANTS(*store);
}

// Stores written before the log was bounded hold every log file of their
// life; the first open by this version lets them go.
TEST_F(WalRetentionTest, LogFilesLeftByEarlierVersionsGoAtTheNextOpen) {
  Open();
  store().Close();
  {
    // Rounds of writes through the database alone, closed without flushing
    // as earlier versions closed it.
    std::vector<rocksdb::ColumnFamilyDescriptor> descriptors;
    for (const std::string& name :
         {std::string(rocksdb::kDefaultColumnFamilyName),
          std::string("vellamor_user_kv"), std::string("vellamor_object_store"),
          std::string("vellamor_dedup_index"), std::string("vellamor_refcount"),
          std::string("vellamor_object_meta"),
          std::string("vellamor_lru_index")}) {
      descriptors.emplace_back(name, rocksdb::ColumnFamilyOptions());
    }
    for (int round = 0; round < 5; ++round) {
      std::vector<rocksdb::ColumnFamilyHandle*> handles;
      rocksdb::TransactionDB* raw = nullptr;
      ASSERT_TRUE(rocksdb::TransactionDB::Open(
                      rocksdb::DBOptions(), rocksdb::TransactionDBOptions(),
                      path(), descriptors, &handles, &raw)
                      .ok());
      std::unique_ptr<rocksdb::TransactionDB> db(raw);
      ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), handles[0],
                          "k" + std::to_string(round), Value(round, 1024))
                      .ok());
      for (rocksdb::ColumnFamilyHandle* handle : handles) {
        ASSERT_TRUE(db->DestroyColumnFamilyHandle(handle).ok());
      }
    }
  }
  ASSERT_GE(LogFilesIn(path()).count, 5u) << "the old retention is gone";
  Open();
  EXPECT_LE(LogFilesIn(path()).count, 1u);
  EXPECT_STORE_INVARIANTS(store());
}

// Large values fill the value family's memtable as fast as they fill the log.
// One memtable and a half of them switches that memtable once; the bound of
// the log used to be crossed too, while the full memtable was still being
// written out, and the database then flushed every family with data in the
// oldest log: the small families' records and the newest values went to
// small table files, to be read from there.
TEST_F(WalRetentionTest, LargeValuesPastOneMemtableLeaveTheSmallFamilies) {
  constexpr int kValues = 1536;  // 96 MiB of 64 KiB values
  Open();
  for (int i = 0; i < kValues; ++i) {
    ASSERT_TRUE(store().Put(Key(0, i), Value(i, 64 << 10)).ok());
  }
  rocksdb::DB* db = internal::RocksDbAccess::db(store());
  for (const Family family :
       {Family::kUserKv, Family::kObjectMeta, Family::kRefcount,
        Family::kDedupIndex, Family::kLruIndex}) {
    uint64_t table_bytes = 0;
    ASSERT_TRUE(db->GetIntProperty(Handle(store(), family),
                                   rocksdb::DB::Properties::kTotalSstFilesSize,
                                   &table_bytes));
    EXPECT_EQ(table_bytes, 0u) << "family " << static_cast<int>(family);
  }
  std::string value;
  ASSERT_TRUE(store().Get(Key(0, kValues - 1), &value).ok());
  EXPECT_EQ(value, Value(kValues - 1, 64 << 10));
}

}  // namespace
}  // namespace testing
}  // namespace vellamor
