// Copyright 2026 The Vellamor Authors.
//
// The data path's statements against a real server: one object per
// content with exact counts, reclamation at zero, keys and values at the
// edges of their sizes, time to live and access times from the caller's
// clock, a content stored by another writer in the middle of a put, and the
// counter stripes a writer spreads its totals over.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pg_testing.h"
#include "postgres/pg_messages.h"
#include "postgres/statements.h"

namespace vellamor {
namespace internal {
namespace pg {
namespace {

using testing::Connect;
using testing::FreshStoreName;
using testing::Hash;
using testing::QueryInt;

constexpr uint64_t kSecond = 1000000;

class PostgresStatementsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = Connect();
    ASSERT_NE(conn_, nullptr);
    StoreRecord record;
    PG_ASSERT_OK(OpenSchema(conn_.get(), sql_, true, &record));
  }

  rocksdb::Status Put(std::string_view key, std::string_view value,
                      uint64_t now = kSecond, WriteOutcome* out = nullptr) {
    WriteOutcome ignored;
    return pg::Put(conn_.get(), sql_, options_, key, value, Hash(value), now,
                   out != nullptr ? out : &ignored);
  }
  rocksdb::Status Get(std::string_view key, std::string* value,
                      uint64_t now = kSecond, ReadOutcome* out = nullptr) {
    ReadOutcome ignored;
    return pg::Get(conn_.get(), sql_, options_, key, now, value,
                   out != nullptr ? out : &ignored);
  }
  rocksdb::Status Delete(std::string_view key, WriteOutcome* out = nullptr) {
    WriteOutcome ignored;
    return pg::Delete(conn_.get(), sql_, options_, key,
                      out != nullptr ? out : &ignored);
  }

  // The object rows: content -> refcount.
  std::map<std::string, int64_t> Refcounts() {
    Result r;
    EXPECT_TRUE(
        conn_
            ->Exec(("SELECT value, refcount FROM " + sql_.schema + ".objects")
                       .c_str(),
                   {}, &r)
            .ok());
    std::map<std::string, int64_t> out;
    for (int i = 0; i < r.rows(); ++i) {
      out[std::string(r.Bytes(i, 0))] = r.Int64(i, 1);
    }
    return out;
  }
  // The counters' totals, which must match the rows.
  StoreTotals Totals() {
    StoreTotals totals;
    EXPECT_TRUE(ReadTotals(conn_.get(), sql_, &totals).ok());
    EXPECT_EQ(totals.keys, QueryInt(conn_.get(), "SELECT count(*) FROM " +
                                                     sql_.schema + ".keys"));
    EXPECT_EQ(totals.objects,
              QueryInt(conn_.get(),
                       "SELECT count(*) FROM " + sql_.schema + ".objects"));
    EXPECT_EQ(totals.bytes, QueryInt(conn_.get(),
                                     "SELECT coalesce(sum(size), 0)::bigint "
                                     "FROM " +
                                         sql_.schema + ".objects"));
    return totals;
  }

  const StoreSql sql_{FreshStoreName()};
  Options options_;
  std::unique_ptr<Connection> conn_;
};

enum class Op { kPut, kDelete };

struct Step {
  Op op;
  const char* key;
  const char* value;
  bool ok;  // false: NotFound
  // What the write reports.
  bool had_old, dedup_hit, noop_overwrite, reclaimed;
  // Afterwards: the objects' counts and the totals.
  std::map<std::string, int64_t> refcounts;
  int64_t keys, bytes;
};

TEST_F(PostgresStatementsTest, OneObjectPerContentWithExactCounts) {
  const Step kSteps[] = {
      {Op::kPut,
       "k1",
       "alpha",
       true,
       false,
       false,
       false,
       false,
       {{"alpha", 1}},
       1,
       5},
      {Op::kPut,
       "k2",
       "alpha",
       true,
       false,
       true,
       false,
       false,
       {{"alpha", 2}},
       2,
       5},
      {Op::kPut,
       "k1",
       "alpha",
       true,
       true,
       true,
       true,
       false,
       {{"alpha", 2}},
       2,
       5},
      {Op::kPut,
       "k1",
       "beta",
       true,
       true,
       false,
       false,
       false,
       {{"alpha", 1}, {"beta", 1}},
       2,
       9},
      // The last reference to alpha goes: alpha is reclaimed.
      {Op::kPut,
       "k2",
       "beta",
       true,
       true,
       true,
       false,
       true,
       {{"beta", 2}},
       2,
       4},
      {Op::kPut,
       "k3",
       "",
       true,
       false,
       false,
       false,
       false,
       {{"beta", 2}, {"", 1}},
       3,
       4},
      {Op::kDelete,
       "k1",
       nullptr,
       true,
       true,
       false,
       false,
       false,
       {{"beta", 1}, {"", 1}},
       2,
       4},
      {Op::kDelete,
       "k1",
       nullptr,
       false,
       false,
       false,
       false,
       false,
       {{"beta", 1}, {"", 1}},
       2,
       4},
      {Op::kDelete,
       "k2",
       nullptr,
       true,
       true,
       false,
       false,
       true,
       {{"", 1}},
       1,
       0},
      {Op::kDelete, "k3", nullptr, true, true, false, false, true, {}, 0, 0},
  };
  std::map<std::string, std::string> model;
  for (const Step& step : kSteps) {
    SCOPED_TRACE(std::string(step.op == Op::kPut ? "put " : "delete ") +
                 step.key);
    WriteOutcome out;
    const rocksdb::Status s = step.op == Op::kPut
                                  ? Put(step.key, step.value, kSecond, &out)
                                  : Delete(step.key, &out);
    if (step.ok) {
      ASSERT_TRUE(s.ok()) << s.ToString();
      EXPECT_EQ(out.had_old, step.had_old);
      EXPECT_EQ(out.dedup_hit, step.dedup_hit);
      EXPECT_EQ(out.noop_overwrite, step.noop_overwrite);
      EXPECT_EQ(out.reclaimed, step.reclaimed);
      if (step.op == Op::kPut) {
        model[step.key] = step.value;
      } else {
        model.erase(step.key);
      }
    } else {
      EXPECT_TRUE(s.IsNotFound()) << s.ToString();
    }
    EXPECT_EQ(Refcounts(), step.refcounts);
    const StoreTotals totals = Totals();
    EXPECT_EQ(totals.keys, step.keys);
    EXPECT_EQ(totals.objects, static_cast<int64_t>(step.refcounts.size()));
    EXPECT_EQ(totals.bytes, step.bytes);
    for (const char* key : {"k1", "k2", "k3"}) {
      std::string value;
      const rocksdb::Status got = Get(key, &value);
      if (model.count(key) != 0) {
        ASSERT_TRUE(got.ok()) << key << ": " << got.ToString();
        EXPECT_EQ(value, model[key]);
      } else {
        EXPECT_TRUE(got.IsNotFound()) << key << ": " << got.ToString();
        EXPECT_EQ(got.ToString(), "NotFound: ");
      }
    }
  }
}

TEST_F(PostgresStatementsTest, KeysAndValuesOfEverySize) {
  const std::string mib_key(1 << 20, 'k');
  const std::string head(kKeyHeadBytes, 'h');
  // Keys around the head's length, two of them sharing their head and
  // differing in the last byte only.
  const std::vector<std::string> keys = {"",
                                         "k",
                                         head.substr(1),
                                         head,
                                         head + "a",
                                         head + "b",
                                         head + std::string(5000, 'x') + "1",
                                         head + std::string(5000, 'x') + "2",
                                         mib_key};
  for (size_t i = 0; i < keys.size(); ++i) {
    PG_ASSERT_OK(Put(keys[i], "value " + std::to_string(i)));
  }
  PG_ASSERT_OK(Put("empty", ""));
  const std::string mib_value(1 << 20, 'v');
  PG_ASSERT_OK(Put("big", mib_value));
  for (size_t i = 0; i < keys.size(); ++i) {
    std::string value;
    PG_ASSERT_OK(Get(keys[i], &value));
    EXPECT_EQ(value, "value " + std::to_string(i)) << keys[i].size();
  }
  std::string value = "not empty";
  PG_ASSERT_OK(Get("empty", &value));
  EXPECT_EQ(value, "");
  PG_ASSERT_OK(Get("big", &value));
  EXPECT_EQ(value, mib_value);
  EXPECT_EQ(Totals().keys, static_cast<int64_t>(keys.size()) + 2);

  // The keys read back whole, in byte order, from their two parts.
  Result r;
  PG_ASSERT_OK(conn_->Exec(("SELECT key_head || key_tail FROM " + sql_.schema +
                            ".keys ORDER BY key_head, key_tail")
                               .c_str(),
                           {}, &r));
  std::vector<std::string> listed;
  for (int i = 0; i < r.rows(); ++i) listed.emplace_back(r.Bytes(i, 0));
  std::vector<std::string> expected = keys;
  expected.push_back("empty");
  expected.push_back("big");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);

  // Overwritten and deleted like any other.
  PG_ASSERT_OK(Put(mib_key, "value 1"));
  EXPECT_EQ(Refcounts()["value 1"], 2);
  PG_ASSERT_OK(Delete(mib_key));
  PG_ASSERT_OK(Delete(head + "a"));
  EXPECT_TRUE(Get(head + "a", &value).IsNotFound());
  PG_ASSERT_OK(Get(head + "b", &value));
  EXPECT_EQ(value, "value 5");
  EXPECT_EQ(Totals().keys, static_cast<int64_t>(keys.size()));
}

TEST_F(PostgresStatementsTest, WithoutGarbageCollectionOrphansStay) {
  options_.enable_gc = false;
  PG_ASSERT_OK(Put("k", "orphan"));
  WriteOutcome out;
  PG_ASSERT_OK(Delete("k", &out));
  EXPECT_FALSE(out.reclaimed);
  EXPECT_EQ(Refcounts(), (std::map<std::string, int64_t>{{"orphan", 0}}));
  EXPECT_EQ(Totals().bytes, 6);
  // Its content put again takes the orphan back.
  PG_ASSERT_OK(Put("k2", "orphan", kSecond, &out));
  EXPECT_TRUE(out.dedup_hit);
  EXPECT_EQ(Refcounts(), (std::map<std::string, int64_t>{{"orphan", 1}}));
}

TEST_F(PostgresStatementsTest, TimeToLiveAndAccessFollowTheGivenClock) {
  options_.default_ttl_seconds = 10;
  options_.lru_update_interval_seconds = 3600;
  const uint64_t t0 = 1700000000 * kSecond;
  PG_ASSERT_OK(Put("a", "shared", t0));
  std::string value;
  ReadOutcome read;
  // Exactly ten seconds old: still there, and no access to record yet.
  PG_ASSERT_OK(Get("a", &value, t0 + 10 * kSecond, &read));
  EXPECT_FALSE(read.touched);
  rocksdb::Status s = Get("a", &value, t0 + 10 * kSecond + 1, &read);
  EXPECT_TRUE(s.IsNotFound());
  EXPECT_EQ(s.ToString(), "NotFound: Object expired");
  EXPECT_TRUE(read.expired);

  // A put of the expired content renews the object for every key.
  WriteOutcome out;
  const uint64_t t1 = t0 + 20 * kSecond;
  PG_ASSERT_OK(Put("b", "shared", t1, &out));
  EXPECT_TRUE(out.dedup_hit);
  EXPECT_TRUE(out.renewed);
  PG_ASSERT_OK(Get("a", &value, t1 + 10 * kSecond, &read));
  EXPECT_EQ(value, "shared");
  // So does an overwrite with the same content, which changes nothing else.
  const uint64_t t2 = t1 + 11 * kSecond;
  PG_ASSERT_OK(Put("a", "shared", t2, &out));
  EXPECT_TRUE(out.noop_overwrite);
  EXPECT_TRUE(out.renewed);
  PG_ASSERT_OK(Get("b", &value, t2 + 10 * kSecond, &read));

  // Access times: moved once the interval has passed, to the caller's time.
  options_.default_ttl_seconds = 0;
  const uint64_t t3 = t2 + 3600 * kSecond;
  PG_ASSERT_OK(Get("a", &value, t3 - 1, &read));
  EXPECT_FALSE(read.touched);
  PG_ASSERT_OK(Get("a", &value, t3, &read));
  EXPECT_TRUE(read.touched);
  EXPECT_EQ(
      QueryInt(conn_.get(), "SELECT accessed FROM " + sql_.schema + ".objects"),
      static_cast<int64_t>(t3));
  PG_ASSERT_OK(Get("b", &value, t3 + 1, &read));
  EXPECT_FALSE(read.touched);
  options_.track_access_time = false;
  PG_ASSERT_OK(Get("a", &value, t3 + 7200 * kSecond, &read));
  EXPECT_FALSE(read.touched);
}

// A key whose object maintenance removed (an expired object goes with its
// keys still naming it) reads as missing and refuses writes as the embedded
// store does.
// Another writer stores the put's content after the put looked for it and
// before its insert: the insert waits for that writer, fails once it
// commits, and the attempt ends with TryAgain, leaving nothing behind. The
// next attempt references the stored object. For a new key and for one
// that names another object (locked by the put while it waits).
TEST_F(PostgresStatementsTest, ContentStoredDuringThePutEndsTheAttempt) {
  struct Case {
    const char* name;
    const char* earlier;  // the key's content before, or null
    // Afterwards: the objects' counts, the keys.
    std::map<std::string, int64_t> refcounts;
    int64_t keys;
  };
  const Case cases[] = {
      {"new key", nullptr, {{"raced", 1}}, 1},
      {"overwrite", "older", {{"raced", 1}}, 1},
  };
  auto other = Connect();
  auto watcher = Connect();
  ASSERT_NE(other, nullptr);
  ASSERT_NE(watcher, nullptr);
  const std::string& s = sql_.schema;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PG_ASSERT_OK(conn_->ExecText(("TRUNCATE " + s + ".keys, " + s +
                                  ".objects; UPDATE " + s +
                                  ".counters SET keys = 0, objects = 0, "
                                  "bytes = 0")
                                     .c_str()));
    if (c.earlier != nullptr) PG_ASSERT_OK(Put("k", c.earlier));
    const std::string value = "raced";
    // The other writer's object, held uncommitted.
    PG_ASSERT_OK(other->ExecText("BEGIN"));
    PG_ASSERT_OK(other->Exec(
        ("INSERT INTO " + s +
         ".objects (id, hash, value, refcount, created, accessed, size) "
         "VALUES (7, $1, $2, 0, 1, 1, 5)")
            .c_str(),
        {Param::Bytes(Hash(value)), Param::Bytes(value)}));
    PG_ASSERT_OK(other->ExecText(
        ("UPDATE " + s +
         ".counters SET objects = objects + 1, bytes = bytes + 5 "
         "WHERE stripe = 0")
            .c_str()));

    const int pid = conn_->backend_pid();
    rocksdb::Status raced;
    std::thread put([&] { raced = Put("k", value); });
    // Until the put waits for the other writer's row.
    const std::string waiting =
        "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = "
        "'Lock' AND pid = " +
        std::to_string(pid);
    while (QueryInt(watcher.get(), waiting) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    PG_ASSERT_OK(other->ExecText("COMMIT"));
    put.join();
    EXPECT_TRUE(raced.IsTryAgain()) << raced.ToString();
    EXPECT_EQ(raced.ToString(), "Operation failed. Try again.: " +
                                    std::string(msg::kContentStoredMeanwhile));
    EXPECT_TRUE(conn_->reusable());

    WriteOutcome out;
    PG_ASSERT_OK(Put("k", value, kSecond, &out));
    EXPECT_TRUE(out.dedup_hit);
    EXPECT_EQ(out.object_id, 7);
    EXPECT_EQ(out.had_old, c.earlier != nullptr);
    EXPECT_EQ(out.reclaimed, c.earlier != nullptr);
    EXPECT_EQ(Refcounts(), c.refcounts);
    EXPECT_EQ(Totals().keys, c.keys);
  }
}

// Each transaction adds its totals to a stripe drawn for it: one writer's
// puts land on many stripes, so that two writers never keep meeting on one.
TEST_F(PostgresStatementsTest, OneWritersTotalsSpreadOverTheStripes) {
  for (int i = 0; i < 64; ++i) {
    PG_ASSERT_OK(Put("key " + std::to_string(i), "value " + std::to_string(i)));
  }
  EXPECT_EQ(Totals().keys, 64);
  // 64 draws over 64 stripes all alike has a chance of 64^-63.
  EXPECT_GT(QueryInt(conn_.get(), "SELECT count(*) FROM " + sql_.schema +
                                      ".counters WHERE keys <> 0"),
            1);
}

TEST_F(PostgresStatementsTest, KeyNamingARemovedObject) {
  PG_ASSERT_OK(Put("k", "gone"));
  PG_ASSERT_OK(
      conn_->ExecText(("DELETE FROM " + sql_.schema + ".objects").c_str()));
  std::string value;
  EXPECT_TRUE(Get("k", &value).IsNotFound());
  rocksdb::Status s = Delete("k");
  EXPECT_EQ(s.ToString(), "Corruption: refcount underflow");
  s = Put("k", "new");
  EXPECT_EQ(s.ToString(), "Corruption: refcount underflow");
  // Nothing of the refused writes stayed.
  EXPECT_EQ(Refcounts(), (std::map<std::string, int64_t>{}));
  EXPECT_EQ(
      QueryInt(conn_.get(), "SELECT count(*) FROM " + sql_.schema + ".keys"),
      1);
}

}  // namespace
}  // namespace pg
}  // namespace internal
}  // namespace vellamor
