// Copyright 2026 The Vellamor Authors.
//
// The PostgreSQL backend's whole-store operations against a real server:
// listings in byte order with paging (keys longer than the indexed head
// included), exact counts and totals, sweep, prune and eviction by the
// caller's clock, health figures, and the check: a planted-damage table
// (damage made by direct SQL; the check finds it, a repair fixes it, the
// next check is clean) and maintenance racing writers.

#include <gtest/gtest.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pg_testing.h"
#include "postgres/check.h"
#include "postgres/health.h"
#include "postgres/maintenance.h"
#include "postgres/scans.h"
#include "postgres/statements.h"
#include "retry_policy.h"
#include "testing/fake_clock.h"
#include "testing/recording_metrics_sink.h"
#include "vellamor/store.h"

namespace vellamor {
namespace internal {
namespace pg {
namespace {

using testing::Connect;
using testing::FreshStoreName;
using testing::Hash;
using testing::QueryInt;
using Kind = CheckProblemKind;

constexpr uint64_t kSecond = 1000000;

// Runs `text` on `conn` with `S` standing for the schema of `sql`.
void Plant(Connection* conn, const StoreSql& sql, std::string text) {
  for (size_t at = text.find("S."); at != std::string::npos;
       at = text.find("S.", at + sql.schema.size())) {
    text.replace(at, 1, sql.schema);
  }
  PG_ASSERT_OK(conn->ExecText(text.c_str()));
}

// The id of the object holding `value`, as the check shows ids.
std::string IdOf(Connection* conn, const StoreSql& sql,
                 std::string_view value) {
  Result r;
  const std::string select =
      "SELECT id FROM " + sql.schema + ".objects WHERE value = $1";
  EXPECT_TRUE(conn->Exec(select.c_str(), {Param::Bytes(value)}, &r).ok());
  if (r.rows() != 1) return "?";
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016" PRIx64,
                static_cast<uint64_t>(r.Int64(0, 0)));
  return hex;
}

class PostgresAdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = Connect();
    ASSERT_NE(conn_, nullptr);
    StoreRecord record;
    PG_ASSERT_OK(OpenSchema(conn_.get(), sql_, true, &record));
  }

  void Put(std::string_view key, std::string_view value,
           uint64_t now = kSecond) {
    WriteOutcome out;
    PG_ASSERT_OK(pg::Put(conn_.get(), sql_, options_, key, value, Hash(value),
                         now, &out));
  }
  void Get(std::string_view key, uint64_t now) {
    std::string value;
    ReadOutcome out;
    PG_ASSERT_OK(pg::Get(conn_.get(), sql_, options_, key, now, &value, &out));
  }
  void Delete(std::string_view key) {
    WriteOutcome out;
    PG_ASSERT_OK(pg::Delete(conn_.get(), sql_, options_, key, &out));
  }

  std::vector<std::string> Keys() {
    std::vector<std::string> keys;
    EXPECT_TRUE(ScanKeys(conn_.get(), sql_, "", nullptr, 0, &keys).ok());
    return keys;
  }

  void Sql(const std::string& text) { Plant(conn_.get(), sql_, text); }

  // The stripes agree with the rows.
  void ExpectTotalsExact() {
    StoreTotals totals;
    PG_ASSERT_OK(ReadTotals(conn_.get(), sql_, &totals));
    EXPECT_EQ(totals.keys, QueryInt(conn_.get(), "SELECT count(*) FROM " +
                                                     sql_.schema + ".keys"));
    EXPECT_EQ(totals.objects,
              QueryInt(conn_.get(),
                       "SELECT count(*) FROM " + sql_.schema + ".objects"));
    EXPECT_EQ(totals.bytes, QueryInt(conn_.get(),
                                     "SELECT coalesce(sum(size), 0)::bigint "
                                     "FROM " +
                                         sql_.schema + ".objects"));
  }

  const StoreSql sql_{FreshStoreName()};
  Options options_;
  std::unique_ptr<Connection> conn_;
};

// Keys around the indexed head's length (1024 bytes): ordering and prefixes
// past the head go by the tail.
const std::string kX1023(1023, 'x');
const std::string kX1024(1024, 'x');
const std::string kLongA = kX1024 + "a";
const std::string kLongB = kX1024 + "b";
const std::string kLongY = kX1023 + "y";

TEST_F(PostgresAdminTest, ScanKeysInByteOrderWithPrefixesAndPaging) {
  const std::vector<std::string> stored = {
      "b\xff\xff", "a",    "abc",  "b",    kLongB, "ab",
      "b\xff",     kX1024, kLongY, kLongA, "c",    std::string("a\0z", 3)};
  for (const std::string& key : stored) Put(key, "v:" + key);
  const std::vector<std::string> all = {"a",         std::string("a\0z", 3),
                                        "ab",        "abc",
                                        "b",         "b\xff",
                                        "b\xff\xff", "c",
                                        kX1024,      kLongA,
                                        kLongB,      kLongY};
  const std::string after_ab = "ab", after_a = "a", after_b = "b",
                    after_long = kLongA, after_zz = "zz";
  struct Case {
    const char* name;
    std::string prefix;
    const std::string* after;
    uint64_t limit;
    std::vector<std::string> expected;
  };
  const Case kCases[] = {
      {"everything", "", nullptr, 0, all},
      {"limited", "", nullptr, 3, {"a", std::string("a\0z", 3), "ab"}},
      {"prefix", "ab", nullptr, 0, {"ab", "abc"}},
      {"prefix of ff bytes", "b\xff", nullptr, 0, {"b\xff", "b\xff\xff"}},
      {"prefix of one ff byte", "\xff", nullptr, 0, {}},
      {"prefix with a zero byte",
       std::string("a\0", 2),
       nullptr,
       0,
       {std::string("a\0z", 3)}},
      {"prefix one short of the head",
       kX1023,
       nullptr,
       0,
       {kX1024, kLongA, kLongB, kLongY}},
      {"prefix the length of the head",
       kX1024,
       nullptr,
       0,
       {kX1024, kLongA, kLongB}},
      {"prefix past the head", kLongA, nullptr, 0, {kLongA}},
      {"after within the prefix", "a", &after_ab, 0, {"abc"}},
      {"after with a limit", "", &after_a, 2, {std::string("a\0z", 3), "ab"}},
      {"after before the prefix",
       "b",
       &after_a,
       0,
       {"b", "b\xff", "b\xff\xff"}},
      {"after past the prefix", "a", &after_b, 0, {}},
      {"after a long key", kX1024, &after_long, 0, {kLongB}},
      {"after the last key", "", &after_zz, 0, {}},
      {"no such prefix", "abd", nullptr, 0, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> keys = {"left over"};
    PG_ASSERT_OK(
        ScanKeys(conn_.get(), sql_, c.prefix, c.after, c.limit, &keys));
    EXPECT_EQ(keys, c.expected);
  }

  // Pages of three, each after the last of the one before, make the whole.
  std::vector<std::string> paged, page;
  std::string last;
  do {
    PG_ASSERT_OK(ScanKeys(conn_.get(), sql_, "",
                          paged.empty() ? nullptr : &last, 3, &page));
    paged.insert(paged.end(), page.begin(), page.end());
    if (!page.empty()) last = page.back();
  } while (page.size() == 3);
  EXPECT_EQ(paged, all);
}

TEST(PrefixEndTest, FollowsEveryStringOfThePrefix) {
  const std::pair<std::string, const char*> kCases[] = {
      {"ab", "ac"},       {"a\xff", "b"},
      {"a\xff\xff", "b"}, {std::string("a\0", 2), "a\x01"},
      {"\xfe", "\xff"},
  };
  for (const auto& [prefix, end] : kCases) {
    std::string out;
    ASSERT_TRUE(PrefixEnd(prefix, &out)) << prefix;
    EXPECT_EQ(out, end);
  }
  std::string out;
  EXPECT_FALSE(PrefixEnd("", &out));
  EXPECT_FALSE(PrefixEnd("\xff\xff", &out));
}

TEST_F(PostgresAdminTest, CountsAreExactWithAndWithoutGarbageCollection) {
  struct Case {
    bool enable_gc;
    uint64_t keys, unique_values, stored_objects;
    int64_t bytes;
  };
  // k1, k2 -> "alpha"; k3 -> "beta" then deleted: "beta" (4 bytes) goes at
  // its last reference with garbage collection, and stays as an orphan
  // without.
  const Case kCases[] = {{true, 2, 1, 1, 5}, {false, 2, 1, 2, 9}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.enable_gc);
    const StoreSql sql(FreshStoreName());
    StoreRecord record;
    PG_ASSERT_OK(OpenSchema(conn_.get(), sql, true, &record));
    Options options;
    options.enable_gc = c.enable_gc;
    WriteOutcome out;
    for (const char* key : {"k1", "k2"}) {
      PG_ASSERT_OK(pg::Put(conn_.get(), sql, options, key, "alpha",
                           Hash("alpha"), kSecond, &out));
    }
    PG_ASSERT_OK(pg::Put(conn_.get(), sql, options, "k3", "beta", Hash("beta"),
                         kSecond, &out));
    PG_ASSERT_OK(pg::Delete(conn_.get(), sql, options, "k3", &out));

    uint64_t n = 0;
    PG_ASSERT_OK(CountKeys(conn_.get(), sql, &n));
    EXPECT_EQ(n, c.keys);
    PG_ASSERT_OK(CountUniqueValues(conn_.get(), sql, &n));
    EXPECT_EQ(n, c.unique_values);
    PG_ASSERT_OK(
        CountUniqueValuesFromTotals(conn_.get(), sql, !c.enable_gc, &n));
    EXPECT_EQ(n, c.unique_values);
    StoreTotals totals;
    PG_ASSERT_OK(ReadTotals(conn_.get(), sql, &totals));
    EXPECT_EQ(totals.keys, static_cast<int64_t>(c.keys));
    EXPECT_EQ(totals.objects, static_cast<int64_t>(c.stored_objects));
    EXPECT_EQ(totals.bytes, c.bytes);
  }
}

enum class Op { kSweep, kPrune, kEvict };

struct MaintenanceCase {
  const char* name;
  bool enable_gc;
  uint64_t ttl_seconds;
  Op op;
  uint64_t now_s;       // Sweep, Prune
  uint64_t max_age_s;   // Prune
  uint64_t max_idle_s;  // Prune
  uint64_t target;      // EvictLRU
  uint64_t removed;
  std::vector<std::string> keys_left;
  uint64_t keys_removed;
};

// The store of every case, with the store's clock in seconds: "old" (3
// bytes) put at 1 s under k1 and k2, read at 50 s; "mid" (3 bytes) at 20 s
// under k3; "new" (3 bytes) at 40 s under k4; "gone" (4 bytes) at 5 s under
// k5, which is then deleted (an orphan without garbage collection).
TEST_F(PostgresAdminTest, SweepPruneAndEvictByTheStoreClock) {
  const MaintenanceCase kCases[] = {
      {"sweep, no time to live, no orphan",
       true,
       0,
       Op::kSweep,
       100,
       0,
       0,
       0,
       0,
       {"k1", "k2", "k3", "k4"},
       0},
      {"sweep takes the orphan",
       false,
       0,
       Op::kSweep,
       100,
       0,
       0,
       0,
       1,
       {"k1", "k2", "k3", "k4"},
       0},
      // At 60 s with 30 s to live: old (age 59) and mid (age 40) expired,
      // new (age 20) not.
      {"sweep takes the expired",
       true,
       30,
       Op::kSweep,
       60,
       0,
       0,
       0,
       2,
       {"k4"},
       3},
      // At 50 s, mid's age is exactly 30 s: not past it.
      {"sweep spares an age equal to the time to live",
       true,
       30,
       Op::kSweep,
       50,
       0,
       0,
       0,
       1,
       {"k3", "k4"},
       2},
      {"sweep with the clock before every object",
       true,
       30,
       Op::kSweep,
       0,
       0,
       0,
       0,
       0,
       {"k1", "k2", "k3", "k4"},
       0},
      // At 60 s: created more than 25 s ago: old (59), mid (40).
      {"prune by age", true, 0, Op::kPrune, 60, 25, 0, 0, 2, {"k4"}, 3},
      // At 60 s: idle more than 25 s: mid (40), not new (20); old was read
      // at 50 s (10).
      {"prune by idleness",
       true,
       0,
       Op::kPrune,
       60,
       0,
       25,
       0,
       1,
       {"k1", "k2", "k4"},
       1},
      // Old by its age (59), mid by its idleness (40).
      {"prune by either", true, 0, Op::kPrune, 60, 50, 25, 0, 2, {"k4"}, 3},
      {"prune takes orphans by age too",
       false,
       0,
       Op::kPrune,
       60,
       50,
       0,
       0,
       2,
       {"k3", "k4"},
       2},
      {"prune with no limit",
       true,
       0,
       Op::kPrune,
       60,
       0,
       0,
       0,
       0,
       {"k1", "k2", "k3", "k4"},
       0},
      // 9 bytes stored; least recently accessed first: mid (20 s), new (40
      // s), old (50 s).
      {"evict to a target",
       true,
       0,
       Op::kEvict,
       0,
       0,
       0,
       4,
       2,
       {"k1", "k2"},
       2},
      {"evict one", true, 0, Op::kEvict, 0, 0, 0, 6, 1, {"k1", "k2", "k4"}, 1},
      {"evict to nothing", true, 0, Op::kEvict, 0, 0, 0, 0, 3, {}, 4},
      {"evict at the total",
       true,
       0,
       Op::kEvict,
       0,
       0,
       0,
       9,
       0,
       {"k1", "k2", "k3", "k4"},
       0},
      // The orphan's 4 bytes count in the total (13) but it is not evicted:
      // mid and new go.
      {"evict passes orphans by",
       false,
       0,
       Op::kEvict,
       0,
       0,
       0,
       9,
       2,
       {"k1", "k2"},
       2},
  };
  for (const MaintenanceCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const StoreSql sql(FreshStoreName());
    StoreRecord record;
    PG_ASSERT_OK(OpenSchema(conn_.get(), sql, true, &record));
    // The store is written without a time to live, so that the read at
    // 50 s finds "old"; the operation runs with the case's.
    Options options;
    options.enable_gc = c.enable_gc;
    options.lru_update_interval_seconds = 0;
    WriteOutcome out;
    const std::tuple<const char*, const char*, uint64_t> kPuts[] = {
        {"k1", "old", 1},
        {"k2", "old", 1},
        {"k3", "mid", 20},
        {"k4", "new", 40},
        {"k5", "gone", 5}};
    for (const auto& [key, value, at] : kPuts) {
      PG_ASSERT_OK(pg::Put(conn_.get(), sql, options, key, value, Hash(value),
                           at * kSecond, &out));
    }
    PG_ASSERT_OK(pg::Delete(conn_.get(), sql, options, "k5", &out));
    std::string value;
    ReadOutcome read;
    PG_ASSERT_OK(
        pg::Get(conn_.get(), sql, options, "k1", 50 * kSecond, &value, &read));
    ASSERT_TRUE(read.touched);

    options.default_ttl_seconds = c.ttl_seconds;
    auto sink = std::make_shared<::vellamor::testing::RecordingMetricsSink>();
    options.metrics_sink = sink;
    uint64_t removed = 99;
    switch (c.op) {
      case Op::kSweep:
        PG_ASSERT_OK(
            Sweep(conn_.get(), sql, options, c.now_s * kSecond, &removed));
        break;
      case Op::kPrune:
        PG_ASSERT_OK(Prune(conn_.get(), sql, options, c.now_s * kSecond,
                           c.max_age_s, c.max_idle_s, &removed));
        break;
      case Op::kEvict:
        PG_ASSERT_OK(EvictLRU(conn_.get(), sql, options, c.target, &removed));
        break;
    }
    EXPECT_EQ(removed, c.removed);
    std::vector<std::string> keys;
    PG_ASSERT_OK(ScanKeys(conn_.get(), sql, "", nullptr, 0, &keys));
    EXPECT_EQ(keys, c.keys_left);
    const std::string_view keys_metric =
        c.op == Op::kSweep   ? "vellamor.sweep.keys_removed_total"
        : c.op == Op::kPrune ? "vellamor.prune.keys_removed_total"
                             : "vellamor.evict.keys_removed_total";
    EXPECT_EQ(sink->CounterTotal(keys_metric),
              static_cast<int64_t>(c.keys_removed));

    CheckOptions check_options;
    CheckReport report;
    PG_ASSERT_OK(Check(conn_.get(), sql, options, check_options, &report));
    EXPECT_EQ(report.ProblemsFound(), 0u)
        << (report.problems.empty() ? "" : report.problems[0].detail);
  }
}

TEST_F(PostgresAdminTest, SweepRemovesKeysThatNameNoObject) {
  Put("k1", "alpha");
  Put("k2", "beta");
  Sql("DELETE FROM S.objects WHERE value = 'beta'");
  uint64_t removed = 0;
  PG_ASSERT_OK(Sweep(conn_.get(), sql_, options_, kSecond, &removed));
  EXPECT_EQ(removed, 0u);
  EXPECT_EQ(Keys(), std::vector<std::string>{"k1"});
  StoreTotals totals;
  PG_ASSERT_OK(ReadTotals(conn_.get(), sql_, &totals));
  EXPECT_EQ(totals.keys, 1);
}

TEST_F(PostgresAdminTest, HealthFiguresFromOneSnapshot) {
  options_.enable_gc = false;
  options_.default_ttl_seconds = 30;
  options_.lru_update_interval_seconds = 0;
  Put("k1", "alpha", 10 * kSecond);
  Put("k2", "alpha", 10 * kSecond);
  Put("k3", "beta", 80 * kSecond);
  Put("k4", "orphan", 55 * kSecond);
  Delete("k4");
  Get("k3", 90 * kSecond);

  HealthStats stats;
  PG_ASSERT_OK(GetHealth(conn_.get(), sql_, options_, 100 * kSecond, &stats));
  EXPECT_EQ(stats.total_keys, 3u);
  EXPECT_EQ(stats.total_objects, 3u);
  EXPECT_EQ(stats.total_bytes, 15u);
  EXPECT_EQ(stats.expired_objects, 2u);  // alpha (age 90), orphan (45)
  EXPECT_EQ(stats.orphaned_objects, 1u);
  EXPECT_EQ(stats.oldest_object_age_s, 90u);
  EXPECT_EQ(stats.newest_access_age_s, 10u);
  EXPECT_DOUBLE_EQ(stats.dedup_ratio, 1.0);

  const StoreSql empty(FreshStoreName());
  StoreRecord record;
  PG_ASSERT_OK(OpenSchema(conn_.get(), empty, true, &record));
  stats.total_keys = 7;
  PG_ASSERT_OK(GetHealth(conn_.get(), empty, options_, 100 * kSecond, &stats));
  EXPECT_EQ(stats.total_keys, 0u);
  EXPECT_EQ(stats.total_objects, 0u);
  EXPECT_EQ(stats.oldest_object_age_s, 0u);
  EXPECT_EQ(stats.newest_access_age_s, 0u);
  EXPECT_DOUBLE_EQ(stats.dedup_ratio, 0.0);
}

struct Damage {
  const char* name;
  const char* sql;  // S: the store's schema
  std::map<Kind, uint64_t> found;
  // The text of one of the examples; {alpha}, {beta}: those objects' ids.
  const char* detail;
  bool repairable;
};

std::string Fill(std::string text, const std::string& alpha,
                 const std::string& beta) {
  for (const auto& [mark, id] :
       {std::pair<std::string, std::string>{"{alpha}", alpha},
        {"{beta}", beta}}) {
    for (size_t at = text.find(mark); at != std::string::npos;
         at = text.find(mark)) {
      text.replace(at, mark.size(), id);
    }
  }
  return text;
}

// The store of every row: k1, k2 -> "alpha" (5 bytes), k3 -> "beta" (4),
// and a key of 1100 bytes -> "gamma" (5).
TEST_F(PostgresAdminTest, CheckFindsAndRepairsPlantedDamage) {
  const Damage kDamage[] = {
      {"a count one too high",
       "UPDATE S.objects SET refcount = refcount + 1 WHERE value = 'alpha'",
       {{Kind::kCountMismatch, 1}},
       "object {alpha} has count 3 but 2 keys name it",
       true},
      {"a count of zero",
       "UPDATE S.objects SET refcount = 0 WHERE value = 'beta'",
       {{Kind::kCountMismatch, 1}},
       "object {beta} has count 0 but 1 keys name it",
       true},
      {"a key removed behind the store's back",
       "DELETE FROM S.keys WHERE key_head = 'k3'",
       {{Kind::kCountMismatch, 1}, {Kind::kByteTotalMismatch, 1}},
       "object {beta} has count 1 but 0 keys name it",
       true},
      {"a key naming an object that does not exist",
       "UPDATE S.keys SET object_id = 12345 WHERE key_head = 'k3'",
       {{Kind::kDanglingKey, 1}, {Kind::kCountMismatch, 1}},
       "key 'k3' names object 0000000000003039, which does not exist",
       true},
      {"an object removed under its key",
       "DELETE FROM S.objects WHERE value = 'beta'",
       {{Kind::kDanglingKey, 1}, {Kind::kByteTotalMismatch, 2}},
       "key 'k3' names object {beta}, which does not exist",
       true},
      {"a committed placeholder",
       "INSERT INTO S.keys VALUES ('k9', '', '', NULL)",
       {{Kind::kDanglingKey, 1}, {Kind::kByteTotalMismatch, 1}},
       "key 'k9' names object 0000000000000000, which does not exist",
       true},
      {"a damaged value",
       "UPDATE S.objects SET value = 'alphX' WHERE value = 'alpha'",
       {{Kind::kHashMismatch, 1}},
       "object {alpha}: its value does not hash to its recorded content "
       "hash 8ed3f6ad685b959ead7022518e1af76cd816f8e8ec7ccdda1ed4018e8f2223f8 "
       "under any normalization mode",
       false},
      {"a content hash of the wrong length",
       "UPDATE S.objects SET hash = '\\x0102' WHERE value = 'beta'",
       {{Kind::kBadMetadata, 1}},
       "object {beta} records a content hash of 2 bytes",
       true},
      {"a wrong size",
       "UPDATE S.objects SET size = 99 WHERE value = 'alpha'",
       {{Kind::kSizeMismatch, 1}, {Kind::kByteTotalMismatch, 1}},
       "object {alpha} records size 99 but holds 5 bytes",
       true},
      {"a wrong size and a damaged value",
       "UPDATE S.objects SET size = 99, value = 'alphX' WHERE value = 'alpha'",
       {{Kind::kSizeMismatch, 1},
        {Kind::kHashMismatch, 1},
        {Kind::kByteTotalMismatch, 1}},
       "object {alpha} records size 99 but holds 5 bytes",
       false},
      {"a byte total off",
       "UPDATE S.counters SET bytes = bytes + 7 WHERE stripe = 3",
       {{Kind::kByteTotalMismatch, 1}},
       "running byte total is 21 but the objects' metadata records 14 bytes",
       true},
      {"a key count off",
       "UPDATE S.counters SET keys = keys - 1 WHERE stripe = 0",
       {{Kind::kByteTotalMismatch, 1}},
       "running key count is 3 but the store holds 4 keys",
       true},
      {"an object count off",
       "UPDATE S.counters SET objects = objects + 2 WHERE stripe = 63",
       {{Kind::kByteTotalMismatch, 1}},
       "running object count is 5 but the store holds 3 objects",
       true},
      {"a table gone",
       "ALTER TABLE S.objects RENAME TO objects_gone",
       {{Kind::kReadError, 1}},
       nullptr,
       false},
  };
  const std::string long_key = std::string(1099, 'L') + "!";
  for (const Damage& d : kDamage) {
    SCOPED_TRACE(d.name);
    const StoreSql sql(FreshStoreName());
    StoreRecord record;
    PG_ASSERT_OK(OpenSchema(conn_.get(), sql, true, &record));
    WriteOutcome out;
    const std::pair<std::string, std::string> kPuts[] = {
        {"k1", "alpha"}, {"k2", "alpha"}, {"k3", "beta"}, {long_key, "gamma"}};
    for (const auto& [key, value] : kPuts) {
      PG_ASSERT_OK(pg::Put(conn_.get(), sql, options_, key, value, Hash(value),
                           kSecond, &out));
    }
    CheckReport report;
    const CheckOptions look;
    PG_ASSERT_OK(Check(conn_.get(), sql, options_, look, &report));
    ASSERT_EQ(report.ProblemsFound(), 0u) << report.problems[0].detail;
    EXPECT_EQ(report.keys_checked, 4u);
    EXPECT_EQ(report.objects_checked, 3u);
    EXPECT_EQ(report.bytes_checked, 14u);
    EXPECT_TRUE(report.byte_total_checked);
    EXPECT_EQ(report.byte_total_expected, 14u);
    EXPECT_EQ(report.byte_total_running, 14u);

    const std::string alpha_id = IdOf(conn_.get(), sql, "alpha");
    const std::string beta_id = IdOf(conn_.get(), sql, "beta");
    Plant(conn_.get(), sql, d.sql);

    CheckOptions repair;
    repair.repair = true;
    PG_ASSERT_OK(Check(conn_.get(), sql, options_, repair, &report));
    std::map<Kind, uint64_t> found;
    for (size_t k = 0; k < kCheckProblemKindCount; ++k) {
      if (report.found[k] != 0) found[static_cast<Kind>(k)] = report.found[k];
    }
    EXPECT_EQ(found, d.found);
    if (d.detail != nullptr) {
      const std::string detail = Fill(d.detail, alpha_id, beta_id);
      bool shown = false;
      for (const CheckProblem& problem : report.problems) {
        shown = shown || problem.detail == detail;
      }
      EXPECT_TRUE(shown) << detail;
    }
    const bool read_error = d.found.count(Kind::kReadError) != 0;
    EXPECT_EQ(report.repair_ran, !read_error);
    EXPECT_EQ(report.Ok(), d.repairable);

    PG_ASSERT_OK(Check(conn_.get(), sql, options_, look, &report));
    if (d.repairable) {
      EXPECT_EQ(report.ProblemsFound(), 0u) << report.problems[0].detail;
      // The repaired store's stripes agree with its rows.
      StoreTotals totals;
      PG_ASSERT_OK(ReadTotals(conn_.get(), sql, &totals));
      EXPECT_EQ(static_cast<uint64_t>(totals.keys), report.keys_checked);
      EXPECT_EQ(static_cast<uint64_t>(totals.objects), report.objects_checked);
    } else {
      // What a repair cannot mend is still there, and found again.
      EXPECT_NE(report.ProblemsFound(), 0u);
    }
  }
}

TEST_F(PostgresAdminTest, CheckReportsItsStepsAndStopsWhenAsked) {
  Put("k1", "alpha");
  Put("k2", "beta");
  Sql("UPDATE S.keys SET object_id = 7 WHERE key_head = 'k2'");
  struct Case {
    const char* stop_at;  // the step whose first report stops it; none: null
    std::vector<std::string> phases;
  };
  const Case kCases[] = {
      {nullptr, {"keys", "objects", "dangling_keys", "repair"}},
      {"objects", {"keys", "objects"}},
      {"repair", {"keys", "objects", "dangling_keys", "repair"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.stop_at == nullptr ? "to the end" : c.stop_at);
    std::vector<std::string> phases;
    uint64_t objects_total = 0;
    CheckOptions check_options;
    // The runs that stop repair; the one that runs to its end looks only.
    check_options.repair = c.stop_at != nullptr;
    check_options.progress = [&](const CheckProgress& progress) {
      if (phases.empty() || phases.back() != progress.phase) {
        phases.emplace_back(progress.phase);
      }
      if (progress.phase == "objects") objects_total = progress.total;
      return c.stop_at == nullptr || progress.phase != c.stop_at;
    };
    CheckReport report;
    const rocksdb::Status s =
        Check(conn_.get(), sql_, options_, check_options, &report);
    if (c.stop_at == nullptr) {
      PG_ASSERT_OK(s);
      // Without repairs there is no repair step.
      EXPECT_EQ(phases,
                std::vector<std::string>(c.phases.begin(), c.phases.end() - 1));
    } else {
      EXPECT_TRUE(s.IsAborted()) << s.ToString();
      EXPECT_EQ(s.ToString(),
                "Operation aborted: Check stopped by the progress callback");
      EXPECT_EQ(phases, c.phases);
    }
    // The objects step expects the store's two objects.
    EXPECT_EQ(objects_total, 2u);
  }
  // Nothing was repaired by the stopped runs: the damage is still there.
  CheckReport report;
  PG_ASSERT_OK(Check(conn_.get(), sql_, options_, CheckOptions(), &report));
  EXPECT_EQ(report.Found(Kind::kDanglingKey), 1u);
}

// Writers put, overwrite and delete over a few shared values while
// maintenance removes objects under them: every removal takes its locks in
// the writers' order and decides again under them, so no writer meets a
// key naming a removed object, no reference leaks, and the check is clean,
// both while they run and after.
TEST_F(PostgresAdminTest, MaintenanceRacingWritersLeavesAConsistentStore) {
  constexpr int kWriters = 4;
  constexpr int kOpsPerWriter = 250;
  options_.lru_update_interval_seconds = 0;
  std::atomic<int> writers_left{kWriters};
  std::atomic<int> corruptions{0};
  std::atomic<int> failures{0};
  auto writer = [&](int w) {
    std::unique_ptr<Connection> conn = Connect();
    uint64_t seed = static_cast<uint64_t>(w) * 7919 + 17;
    for (int i = 0; i < kOpsPerWriter; ++i) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      const std::string key = "k" + std::to_string((seed >> 33) % 12);
      const std::string value = "v" + std::to_string((seed >> 45) % 5);
      const uint64_t now = (static_cast<uint64_t>(i) + 2) * kSecond;
      for (int attempt = 0; attempt < 50; ++attempt) {
        rocksdb::Status s;
        WriteOutcome out;
        if ((seed >> 20) % 4 == 0) {
          s = pg::Delete(conn.get(), sql_, options_, key, &out);
          if (s.IsNotFound()) s = rocksdb::Status::OK();
        } else {
          s = pg::Put(conn.get(), sql_, options_, key, value, Hash(value), now,
                      &out);
        }
        if (s.IsCorruption()) ++corruptions;
        if (!IsRetryable(s)) {
          if (!s.ok() && !s.IsCorruption()) ++failures;
          break;
        }
      }
    }
    --writers_left;
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) threads.emplace_back(writer, w);
  // Maintenance on its own connection until the writers are done: evict
  // everything, prune what is idle, sweep.
  std::unique_ptr<Connection> conn = Connect();
  uint64_t rounds = 0, removed_total = 0;
  while (writers_left.load() > 0) {
    uint64_t removed = 0;
    PG_ASSERT_OK(EvictLRU(conn.get(), sql_, options_, 0, &removed));
    removed_total += removed;
    PG_ASSERT_OK(
        Prune(conn.get(), sql_, options_, 400 * kSecond, 0, 1, &removed));
    removed_total += removed;
    PG_ASSERT_OK(Sweep(conn.get(), sql_, options_, 400 * kSecond, &removed));
    // A check reads one snapshot: writers and removals in flight make no
    // problem appear.
    CheckReport report;
    PG_ASSERT_OK(Check(conn.get(), sql_, options_, CheckOptions(), &report));
    EXPECT_EQ(report.ProblemsFound(), 0u)
        << (report.problems.empty() ? "" : report.problems[0].detail);
    ++rounds;
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(corruptions.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(rounds, 0u);
  EXPECT_GT(removed_total, 0u);
  CheckReport report;
  PG_ASSERT_OK(Check(conn_.get(), sql_, options_, CheckOptions(), &report));
  EXPECT_EQ(report.ProblemsFound(), 0u)
      << (report.problems.empty() ? "" : report.problems[0].detail);
  ExpectTotalsExact();
}

// The same operations through Store, whose PostgreSQL backend runs them on
// its pooled connections with the store's clock.
TEST(PostgresAdminStoreTest, ThroughTheStoreWithItsClock) {
  ::vellamor::testing::FakeClock clock(100 * kSecond);
  Options options;
  options.clock = &clock;
  options.default_ttl_seconds = 10;
  std::unique_ptr<Store> store;
  const std::string uri = testing::ClusterUri() + "&store=" + FreshStoreName();
  ASSERT_TRUE(Store::Open(uri, &store, options).ok());
  ASSERT_TRUE(store->Put("k1", "alpha").ok());
  ASSERT_TRUE(store->Put("k2", "alpha").ok());
  clock.AdvanceSeconds(8);
  ASSERT_TRUE(store->Put("k3", "beta").ok());

  std::vector<std::string> keys;
  ASSERT_TRUE(store->ListKeys(&keys, 0, "k").ok());
  EXPECT_EQ(keys, (std::vector<std::string>{"k1", "k2", "k3"}));
  const std::string after = "k1";
  ASSERT_TRUE(store->ScanKeys("", &after, 1, &keys).ok());
  EXPECT_EQ(keys, std::vector<std::string>{"k2"});
  uint64_t n = 0;
  ASSERT_TRUE(store->CountKeys(&n).ok());
  EXPECT_EQ(n, 3u);
  ASSERT_TRUE(store->CountKeysApprox(&n).ok());
  EXPECT_EQ(n, 3u);
  ASSERT_TRUE(store->CountUniqueValues(&n).ok());
  EXPECT_EQ(n, 2u);
  ASSERT_TRUE(store->CountUniqueValuesApprox(&n).ok());
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(store->GetTotalStoreBytes(), 9u);
  ASSERT_TRUE(store->GetTotalStoreBytesApprox(&n).ok());
  EXPECT_EQ(n, 9u);

  // At 112 s alpha (100 s) is past its 10 s, beta (108 s) is not.
  clock.AdvanceSeconds(4);
  HealthStats stats;
  ASSERT_TRUE(store->GetHealth(&stats).ok());
  EXPECT_EQ(stats.expired_objects, 1u);
  EXPECT_EQ(stats.oldest_object_age_s, 12u);
  uint64_t removed = 0;
  ASSERT_TRUE(store->Sweep(&removed).ok());
  EXPECT_EQ(removed, 1u);
  ASSERT_TRUE(store->ListKeys(&keys, 0, "").ok());
  EXPECT_EQ(keys, std::vector<std::string>{"k3"});
  EXPECT_EQ(store->GetTotalStoreBytes(), 4u);
  CheckReport report;
  ASSERT_TRUE(store->Check(CheckOptions(), &report).ok());
  EXPECT_TRUE(report.Ok());
  EXPECT_EQ(report.keys_checked, 1u);
  ASSERT_TRUE(store->EvictLRU(0, &removed).ok());
  EXPECT_EQ(removed, 1u);
  ASSERT_TRUE(store->Prune(1, 0, &removed).ok());
  EXPECT_EQ(removed, 0u);
  ASSERT_TRUE(store->Put("k4", "gamma!").ok());
  EXPECT_EQ(store->GetTotalStoreBytes(), 6u);
  store->Close();
  // A closed store answers with the last total it reached.
  EXPECT_EQ(store->GetTotalStoreBytes(), 6u);
  EXPECT_TRUE(store->CountKeys(&n).IsInvalidArgument());
}

}  // namespace
}  // namespace pg
}  // namespace internal
}  // namespace vellamor
