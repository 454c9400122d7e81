// Copyright 2026 The Vellamor Authors.
//
// What a store's directory holds after many opens: bounded info logs, no
// temporary files left by an interrupted open.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "testing/test_store.h"
#include "vellamor/store.h"

namespace vellamor {
namespace {

using testing::ScopedTmpDir;
using testing::TempDir;

// The kind of a database file, from its name.
std::string KindOf(const std::string& name) {
  const auto ends_with = [&name](const std::string& suffix) {
    return name.size() >= suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) ==
               0;
  };
  if (name == "LOG" || name.rfind("LOG.old.", 0) == 0) return "info log";
  if (name.rfind("MANIFEST-", 0) == 0) return "manifest";
  if (name.rfind("OPTIONS-", 0) == 0 && !ends_with(".dbtmp")) return "options";
  if (ends_with(".sst")) return "table";
  if (ends_with(".log")) return "write-ahead log";
  if (name == "CURRENT" || name == "IDENTITY" || name == "LOCK") return name;
  return "other: " + name;
}

struct Census {
  std::map<std::string, int> count;
  std::map<std::string, uint64_t> largest;
};

Census Count(const std::string& dir) {
  Census census;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string kind = KindOf(entry.path().filename().string());
    ++census.count[kind];
    census.largest[kind] =
        std::max<uint64_t>(census.largest[kind], entry.file_size());
  }
  return census;
}

// 200 opens and closes, a tenth of them with writes, leave what one would: the
// tables, one manifest, the options file and the one before it, one log and
// at most four info logs of at most a little over 1 MiB each.
//
// The directory is made in memory when the machine offers /dev/shm: the test
// counts files, and 200 opens with their syncs take minutes on a busy disk.
TEST(StoreFilesTest, ManyOpensLeaveABoundedDirectory) {
  std::optional<ScopedTmpDir> in_memory;
  if (access("/dev/shm", W_OK) == 0) in_memory.emplace("/dev/shm");
  TempDir dir;
  in_memory.reset();
  const std::string path = dir.Child("store");
  for (int cycle = 0; cycle < 200; ++cycle) {
    std::unique_ptr<Store> store;
    ASSERT_TRUE(Store::Open(path, &store, Options()).ok());
    // Every tenth open writes (and so its close flushes).
    if (cycle % 10 != 0) continue;
    const std::string n = std::to_string(cycle);
    ASSERT_TRUE(store->Put("key" + n, "value" + n).ok());
    if (cycle % 20 == 0) {
      ASSERT_TRUE(store->Delete("key" + std::to_string(cycle / 2)).ok());
    }
  }
  const Census census = Count(path);
  for (const auto& [kind, count] : census.count) {
    EXPECT_EQ(kind.rfind("other", 0), std::string::npos) << kind;
  }
  EXPECT_LE(census.count.at("info log"), 4);
  EXPECT_LE(census.largest.at("info log"), (uint64_t{1} << 20) + (64 << 10));
  EXPECT_EQ(census.count.at("manifest"), 1);
  EXPECT_LE(census.count.at("options"), 2);
  EXPECT_EQ(census.count.at("write-ahead log"), 1);
  // Every close flushes all six families; compactions keep their tables to
  // a few each.
  EXPECT_LE(census.count.at("table"), 6 * 8);
  std::unique_ptr<Store> store;
  ASSERT_TRUE(Store::Open(path, &store, Options()).ok());
  uint64_t keys = 0;
  ASSERT_TRUE(store->CountKeys(&keys).ok());
  // 20 puts of keys 0, 10, ..., 190; deletes of keys 0, 10, ..., 90.
  EXPECT_EQ(keys, 10u);
}

// A process killed while it wrote the options file or the CURRENT pointer
// leaves the temporary file; the next read-write open removes it, a
// read-only open leaves the directory alone.
TEST(StoreFilesTest, AReadWriteOpenRemovesLeftoverTemporaryFiles) {
  TempDir dir;
  const std::string path = dir.Child("store");
  {
    std::unique_ptr<Store> store;
    ASSERT_TRUE(Store::Open(path, &store, Options()).ok());
    ASSERT_TRUE(store->Put("k", "v").ok());
  }
  const std::string leftovers[] = {path + "/OPTIONS-000099.dbtmp",
                                   path + "/000123.dbtmp"};
  for (const std::string& file : leftovers) {
    std::ofstream(file) << "partial";
  }
  {
    Options options;
    options.read_only = true;
    std::unique_ptr<Store> reader;
    ASSERT_TRUE(Store::Open(path, &reader, options).ok());
    for (const std::string& file : leftovers) {
      EXPECT_TRUE(std::filesystem::exists(file)) << file;
    }
  }
  std::unique_ptr<Store> store;
  ASSERT_TRUE(Store::Open(path, &store, Options()).ok());
  for (const std::string& file : leftovers) {
    EXPECT_FALSE(std::filesystem::exists(file)) << file;
  }
  std::string value;
  ASSERT_TRUE(store->Get("k", &value).ok());
  EXPECT_EQ(value, "v");
}

}  // namespace
}  // namespace vellamor
