// Copyright 2026 The Vellamor Authors.
//
// Scans over damaged table files: every operation that scans a family (or
// reads records for each entry of one) reports the damage instead of
// figures that leave the unreadable records out.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "rocksdb/db.h"
#include "rocksdb/options.h"
#include "rocksdb/sst_file_reader.h"
#include "rocksdb/table_properties.h"
#include "store_access.h"
#include "testing/test_store.h"
#include "vellamor/store.h"

namespace vellamor {
namespace testing {
namespace {

namespace fs = std::filesystem;

constexpr int kKeys = 200;

// The name RocksDB gives each family the store opens.
const char* OnDiskName(Family family) {
  switch (family) {
    case Family::kUserKv:
      return "vellamor_user_kv";
    case Family::kObjectStore:
      return "vellamor_object_store";
    case Family::kDedupIndex:
      return "vellamor_dedup_index";
    case Family::kRefcount:
      return "vellamor_refcount";
    case Family::kObjectMeta:
      return "vellamor_object_meta";
    case Family::kLruIndex:
      break;
  }
  return "vellamor_lru_index";
}

class DamagedTablesTest : public StoreTest {
 protected:
  void SetUp() override {
    options_.enable_gc = false;
    options_.default_ttl_seconds = 1000;
    Open();
    for (int i = 0; i < kKeys; ++i) {
      // Values shared in pairs.
      ASSERT_TRUE(
          store()
              .Put("key" + std::to_string(i), "value " + std::to_string(i / 2))
              .ok());
    }
    // Closing writes every family into table files.
    Reopen();
  }

  // Flips the first bytes of every table file of `family`, which start with a
  // data block, then opens the store again: the database opens, and every
  // read of a record of that family fails its block checksum. The files are
  // told apart by the family name in their properties, read after the close
  // (background compactions may replace files until then).
  void Damage(Family family) {
    store().Close();
    int damaged = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(path())) {
      if (entry.path().extension() != ".sst") continue;
      rocksdb::SstFileReader reader{rocksdb::Options()};
      ASSERT_TRUE(reader.Open(entry.path().string()).ok()) << entry.path();
      if (reader.GetTableProperties()->column_family_name !=
          OnDiskName(family)) {
        continue;
      }
      std::fstream table(entry.path(),
                         std::ios::in | std::ios::out | std::ios::binary);
      ASSERT_TRUE(table.is_open()) << entry.path();
      const std::string garbage(16, '\xa5');
      table.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
      ++damaged;
    }
    ASSERT_GT(damaged, 0) << "no table file of " << OnDiskName(family);
    Open();
  }
};

struct ScanCase {
  const char* name;
  Family damaged;
  std::function<Status(Store&)> scan;
};

Status Health(Store& store) {
  HealthStats stats;
  return store.GetHealth(&stats);
}
Status CountKeys(Store& store) {
  uint64_t n = 0;
  return store.CountKeys(&n);
}
Status CountUniqueValues(Store& store) {
  uint64_t n = 0;
  return store.CountUniqueValues(&n);
}
Status ListKeys(Store& store) {
  std::vector<std::string> keys;
  return store.ListKeys(&keys, 0, "");
}
Status ScanKeys(Store& store) {
  std::vector<std::string> keys;
  return store.ScanKeys("", nullptr, 1000, &keys);
}
Status Sweep(Store& store) {
  uint64_t n = 0;
  return store.Sweep(&n);
}
Status Prune(Store& store) {
  uint64_t n = 0;
  return store.Prune(1u << 30, 0, &n);
}
Status Evict(Store& store) {
  uint64_t n = 0;
  return store.EvictLRU(0, &n);
}

class DamagedScanTest : public DamagedTablesTest,
                        public ::testing::WithParamInterface<ScanCase> {};

// With the key table corrupted, health used to report a fraction of the keys
// and OK; with the count table corrupted, health and sweep reported OK.
TEST_P(DamagedScanTest, ReportsTheDamage) {
  const ScanCase& c = GetParam();
  HealthStats before;
  ASSERT_TRUE(store().GetHealth(&before).ok());
  Damage(c.damaged);
  const Status s = c.scan(store());
  EXPECT_TRUE(s.IsCorruption()) << s.ToString();
}

INSTANTIATE_TEST_SUITE_P(
    AllScans, DamagedScanTest,
    ::testing::Values(
        ScanCase{"HealthOverKeys", Family::kUserKv, Health},
        ScanCase{"HealthOverCounts", Family::kRefcount, Health},
        ScanCase{"HealthOverMetadata", Family::kObjectMeta, Health},
        ScanCase{"CountKeys", Family::kUserKv, CountKeys},
        ScanCase{"CountUniqueValues", Family::kRefcount, CountUniqueValues},
        ScanCase{"ListKeys", Family::kUserKv, ListKeys},
        ScanCase{"ScanKeys", Family::kUserKv, ScanKeys},
        ScanCase{"SweepOverCounts", Family::kRefcount, Sweep},
        ScanCase{"SweepOverMetadata", Family::kObjectMeta, Sweep},
        ScanCase{"SweepOverKeys", Family::kUserKv, Sweep},
        ScanCase{"PruneOverCounts", Family::kRefcount, Prune},
        ScanCase{"PruneOverMetadata", Family::kObjectMeta, Prune},
        ScanCase{"EvictOverLruIndex", Family::kLruIndex, Evict},
        ScanCase{"EvictOverCounts", Family::kRefcount, Evict}),
    [](const ::testing::TestParamInfo<ScanCase>& info) {
      return std::string(info.param.name);
    });

// A failed health scan hands out no figures at all.
TEST_F(DamagedTablesTest, FailedHealthLeavesTheRecordAlone) {
  Damage(Family::kUserKv);
  HealthStats stats;
  stats.total_keys = 12345;
  EXPECT_TRUE(store().GetHealth(&stats).IsCorruption());
  EXPECT_EQ(stats.total_keys, 12345u);
}

// The damage of one family does not stop the scans that do not read it.
TEST_F(DamagedTablesTest, ScansOfOtherFamiliesStillWork) {
  Damage(Family::kObjectStore);
  uint64_t keys = 0;
  ASSERT_TRUE(store().CountKeys(&keys).ok());
  EXPECT_EQ(keys, static_cast<uint64_t>(kKeys));
  HealthStats stats;
  ASSERT_TRUE(store().GetHealth(&stats).ok());
  EXPECT_EQ(stats.total_keys, static_cast<uint64_t>(kKeys));
  EXPECT_EQ(stats.total_objects, static_cast<uint64_t>(kKeys / 2));
}

}  // namespace
}  // namespace testing
}  // namespace vellamor
