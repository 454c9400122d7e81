// Copyright 2026 The Vellamor Authors.
//
// A read-only open of a store whose table files are not all there: the
// follower alone would show an older store, or an empty one, so the open
// checks the files the manifest names, as a read-write open does. And the
// check's reading of the manifest, against the database's own list of live
// files, beside a writer that keeps replacing them.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/coding.h"
#include "internal/crc32c.h"
#include "rocksdb/db.h"
#include "rocksdb/metadata.h"
#include "rocksdb_access.h"
#include "store_state.h"
#include "table_files.h"
#include "testing/test_store.h"
#include "vellamor/store.h"

namespace vellamor {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

Options ReadOnly() {
  Options options;
  options.read_only = true;
  return options;
}

// The table files in `dir`, by name, sorted.
std::vector<std::string> TableFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".sst") {
      names.push_back(entry.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The manifest that CURRENT names.
std::string Manifest(const std::string& dir) {
  std::ifstream current(dir + "/CURRENT");
  std::string name;
  std::getline(current, name);
  return dir + "/" + name;
}

// The live table files of the writer's database, number to size.
std::map<uint64_t, uint64_t> LiveFiles(Store& writer) {
  std::vector<rocksdb::LiveFileMetaData> files;
  internal::RocksDbAccess::db(writer)->GetLiveFilesMetaData(&files);
  std::map<uint64_t, uint64_t> live;
  for (const rocksdb::LiveFileMetaData& file : files) {
    live[file.file_number] = file.size;
  }
  return live;
}

std::map<uint64_t, uint64_t> ManifestFiles(const std::string& dir) {
  internal::ManifestTables manifest;
  const rocksdb::Status s =
      internal::ReadManifestTables(rocksdb::Env::Default(), dir, &manifest);
  EXPECT_TRUE(s.ok()) << s.ToString();
  EXPECT_TRUE(manifest.understood);
  std::map<uint64_t, uint64_t> files;
  for (const auto& [number, table] : manifest.tables) {
    files[number] = table.size;
  }
  return files;
}

class MissingTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::unique_ptr<Store> writer;
    ASSERT_TRUE(Store::Open(path_, &writer, Options()).ok());
    for (int i = 0; i < 100; ++i) {
      const std::string n = std::to_string(i);
      ASSERT_TRUE(writer->Put("key" + n, "value " + n).ok());
    }
    // Closing writes every family into table files.
    writer.reset();
    tables_ = TableFiles(path_);
    ASSERT_GE(tables_.size(), 2u);
    manifest_ = Manifest(path_);
  }

  std::string Table(const std::string& name) const {
    return path_ + "/" + name;
  }

  TempDir dir_;
  const std::string path_ = dir_.Child("store");
  std::vector<std::string> tables_;
  std::string manifest_;
};

struct Damage {
  const char* name;
  // Damages the store's table files `tables` (sorted names) at `path` and
  // returns the message the read-only open must refuse it with.
  std::function<std::string(const std::string& path,
                            const std::vector<std::string>& tables,
                            const std::string& manifest)>
      apply;
};

const Damage kDamages[] = {
    {"OneDeleted",
     [](const std::string& path, const std::vector<std::string>& tables,
        const std::string& manifest) {
       const std::string file = path + "/" + tables.back();
       fs::remove(file);
       return "the table file " + file + " that " + manifest +
              " names is missing";
     }},
    {"OneTruncated",
     [](const std::string& path, const std::vector<std::string>& tables,
        const std::string& manifest) {
       const std::string file = path + "/" + tables.front();
       const uintmax_t size = fs::file_size(file);
       fs::resize_file(file, size / 2);
       return "the table file " + file + " that " + manifest + " names holds " +
              std::to_string(size / 2) + " bytes, not the " +
              std::to_string(size) + " recorded";
     }},
    {"AllDeleted",
     [](const std::string& path, const std::vector<std::string>& tables,
        const std::string& manifest) {
       std::string message;
       for (const std::string& name : tables) {
         fs::remove(path + "/" + name);
         message +=
             (message.empty() ? "the table file " : "; the table file ") +
             path + "/" + name + " that " + manifest + " names is missing";
       }
       return message;
     }},
};

class DamagedTableTest : public MissingTablesTest,
                         public ::testing::WithParamInterface<Damage> {};

// The read-only open used to succeed and show 0 keys, or the keys of an
// older state, and the check found no problems.
TEST_P(DamagedTableTest, RefusesTheReadOnlyOpenNamingTheFile) {
  const std::string message = GetParam().apply(path_, tables_, manifest_);

  std::unique_ptr<Store> reader;
  const Status read_only = Store::Open(path_, &reader, ReadOnly());
  EXPECT_TRUE(read_only.IsCorruption()) << read_only.ToString();
  EXPECT_EQ(read_only.ToString(), "Corruption: " + message);
  EXPECT_EQ(reader, nullptr);

  std::unique_ptr<Store> writer;
  const Status read_write = Store::Open(path_, &writer, Options());
  EXPECT_TRUE(read_write.IsCorruption()) << read_write.ToString();
  EXPECT_EQ(writer, nullptr);
  // Neither open mended or removed anything: the refusal stands.
  EXPECT_TRUE(Store::Open(path_, &reader, ReadOnly()).IsCorruption());
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedTableTest,
                         ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(MissingTablesTest, OpensTheSoundStoreReadOnly) {
  std::unique_ptr<Store> reader;
  ASSERT_TRUE(Store::Open(path_, &reader, ReadOnly()).ok());
  uint64_t keys = 0;
  ASSERT_TRUE(reader->CountKeys(&keys).ok());
  EXPECT_EQ(keys, 100u);
}

// A file of another name that is no table of the store changes nothing.
TEST_F(MissingTablesTest, IgnoresTableFilesTheManifestDoesNotName) {
  std::ofstream(Table("999999.sst")) << "not a table";
  std::unique_ptr<Store> reader;
  const Status s = Store::Open(path_, &reader, ReadOnly());
  EXPECT_TRUE(s.ok()) << s.ToString();
}

// Appends a record holding `edit` to the manifest `file`, cut to its first
// `keep` bytes (all of them when `keep` is larger).
void AppendRecord(const std::string& file, const std::string& edit,
                  size_t keep) {
  const uint32_t crc = internal::Crc32cExtend(internal::Crc32c("\x01", 1),
                                              edit.data(), edit.size());
  std::string record;
  internal::AppendUint32LE(&record, ((crc >> 15) | (crc << 17)) + 0xa282ead8u);
  record.push_back(static_cast<char>(edit.size() & 0xff));
  record.push_back(static_cast<char>(edit.size() >> 8));
  record.push_back('\x01');  // a whole record
  record += edit;
  ASSERT_LT(fs::file_size(file) % 32768 + record.size(), 32768u);
  std::ofstream(file, std::ios::app | std::ios::binary)
      << record.substr(0, std::min(keep, record.size()));
}

struct ManifestTail {
  const char* name;
  std::string edit;
  size_t keep;
  bool understood;
};

// An edit of a form it does not know makes the reading tell nothing (the
// open then takes the follower's word); a record the file's end cuts, as an
// owner leaves it while writing, ends the manifest.
TEST_F(MissingTablesTest, ReadsTheManifestsEnd) {
  const std::map<uint64_t, uint64_t> before = ManifestFiles(path_);
  ASSERT_FALSE(before.empty());
  ASSERT_LT(before.begin()->first, 128u);
  const std::string removal =
      std::string("\x06\x00", 2) +
      static_cast<char>(before.begin()->first);  // a file number below 128
  const ManifestTail tails[] = {
      {"an unknown field", std::string("\x08\x00", 2), 100, false},
      {"a skippable unknown field", "\x81\x40\x01x", 100, true},
      {"a removal cut short", removal, 9, true},
  };
  for (const ManifestTail& tail : tails) {
    SCOPED_TRACE(tail.name);
    const std::string saved = path_ + "/saved";
    fs::copy_file(manifest_, saved, fs::copy_options::overwrite_existing);
    AppendRecord(manifest_, tail.edit, tail.keep);
    internal::ManifestTables read;
    ASSERT_TRUE(
        internal::ReadManifestTables(rocksdb::Env::Default(), path_, &read)
            .ok());
    EXPECT_EQ(read.understood, tail.understood);
    if (tail.understood) {
      EXPECT_EQ(read.tables.size(), before.size());
    }
    fs::rename(saved, manifest_);
  }
  // The whole removal is read.
  AppendRecord(manifest_, removal, 100);
  internal::ManifestTables read;
  ASSERT_TRUE(
      internal::ReadManifestTables(rocksdb::Env::Default(), path_, &read).ok());
  EXPECT_TRUE(read.understood);
  EXPECT_EQ(read.tables.size(), before.size() - 1);
  EXPECT_EQ(read.tables.count(before.begin()->first), 0u);
}

// Beside a writer that flushes and compacts (moving files between levels,
// replacing them, deleting the replaced ones), the manifest's live files are
// the database's, and no read-only open takes a file the writer deleted
// after the open's first reading of the manifest for damage. This writer
// flushes without a pause, so on a slow machine (a sanitizer build on two
// busy cores) an open may find no still moment within its patience: it then
// answers TryAgain, as documented, and never anything else; once the writer
// stops, an open succeeds.
TEST(ManifestTablesTest, FollowsAWriterThatFlushesAndCompacts) {
  TempDir dir;
  const std::string path = dir.Child("store");
  std::unique_ptr<Store> writer;
  ASSERT_TRUE(Store::Open(path, &writer, Options()).ok());
  rocksdb::TransactionDB* db = internal::RocksDbAccess::db(*writer);
  const std::vector<rocksdb::ColumnFamilyHandle*>& handles =
      internal::RocksDbAccess::state(*writer).handles;
  constexpr int kRounds = 40;
  std::atomic<bool> done{false};
  const auto churn_rounds = [&] {
    const rocksdb::CompactRangeOptions compact;
    for (int round = 0; round < kRounds; ++round) {
      for (int i = 0; i < 50; ++i) {
        const std::string n = std::to_string(round * 50 + i);
        ASSERT_TRUE(writer->Put("key" + std::to_string(i), "value " + n).ok());
      }
      ASSERT_TRUE(db->Flush(rocksdb::FlushOptions(), handles).ok());
      if (round % 4 == 3) {
        for (auto* handle : handles) {
          ASSERT_TRUE(db->CompactRange(compact, handle, nullptr, nullptr).ok());
        }
      }
    }
  };
  std::thread churn([&] {
    churn_rounds();
    done = true;
  });
  int opens = 0;
  while (!done) {
    std::unique_ptr<Store> reader;
    const Status s = Store::Open(path, &reader, ReadOnly());
    EXPECT_TRUE(s.ok() || s.IsTryAgain()) << s.ToString();
    ++opens;
  }
  churn.join();
  EXPECT_GT(opens, 0);
  {
    std::unique_ptr<Store> reader;
    const Status s = Store::Open(path, &reader, ReadOnly());
    ASSERT_TRUE(s.ok()) << s.ToString();
    std::string value;
    ASSERT_TRUE(reader->Get("key49", &value).ok());
    EXPECT_EQ(value, "value " + std::to_string(kRounds * 50 - 1));
  }
  // With background work paused, no compaction changes the files between
  // the two lists.
  ASSERT_TRUE(db->PauseBackgroundWork().ok());
  const std::map<uint64_t, uint64_t> live = LiveFiles(*writer);
  EXPECT_FALSE(live.empty());
  EXPECT_EQ(ManifestFiles(path), live);
  ASSERT_TRUE(db->ContinueBackgroundWork().ok());

  // A new manifest at each open starts with the whole state.
  writer.reset();
  ASSERT_TRUE(Store::Open(path, &writer, Options()).ok());
  EXPECT_EQ(ManifestFiles(path), LiveFiles(*writer));
}

}  // namespace
}  // namespace vellamor
