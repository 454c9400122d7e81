// Copyright 2026 The Vellamor Authors.
//
// A store's schema: made when asked, reopened, refused when missing or
// written by a newer version, and private to its store.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "pg_testing.h"
#include "postgres/statements.h"

namespace vellamor {
namespace internal {
namespace pg {
namespace {

using testing::Connect;
using testing::FreshStoreName;
using testing::Hash;
using testing::QueryInt;

// Follows one store name through its states: absent, created, then reopened with settings
// recorded. The steps share that store, so their order matters: the refusal can only be seen
// before the first successful open.
TEST(PostgresSchemaTest, CreatesOnlyWhenAskedAndReopens) {
  auto conn = Connect();
  ASSERT_NE(conn, nullptr);
  const StoreSql sql(FreshStoreName());
  StoreRecord record;

  // With the create flag false, a missing store is an error to the caller, and the count of
  // pg_namespace rows below shows that the failed open left no schema behind.
  rocksdb::Status s = OpenSchema(conn.get(), sql, false, &record);
  EXPECT_TRUE(s.IsInvalidArgument()) << s.ToString();
  EXPECT_EQ(s.ToString(), "Invalid argument: store '" + sql.store +
                              "' does not exist in the database (open it "
                              "with create_if_missing to create it)");
  // The refusal made nothing.
  EXPECT_EQ(QueryInt(conn.get(),
                     "SELECT count(*) FROM pg_namespace WHERE "
                     "nspname = '" +
                         sql.store + "'"),
            0);

  // A new store starts at version 1 with its counter stripes already in place, but its settings
  // stay unset until WriteRecordedSettings stores some.
  PG_ASSERT_OK(OpenSchema(conn.get(), sql, true, &record));
  EXPECT_EQ(record.schema_version, 1);
  EXPECT_FALSE(record.settings.has_value());
  EXPECT_EQ(
      QueryInt(conn.get(), "SELECT count(*) FROM " + sql.schema + ".counters"),
      kCounterStripes);

  // Reopened, with and without create_if_missing, and the recorded
  // settings kept.
  PG_ASSERT_OK(WriteRecordedSettings(conn.get(), sql, std::string("\0\1x", 3)));
  for (bool create : {false, true}) {
    // A new record for each pass, so the values checked must come from this open and not from an
    // earlier one.
    StoreRecord again;
    PG_ASSERT_OK(OpenSchema(conn.get(), sql, create, &again));
    EXPECT_EQ(again.schema_version, 1);
    ASSERT_TRUE(again.settings.has_value());
    // The length is given because the bytes begin with a NUL: built from the literal alone the
    // string would be empty. Equality shows that all three bytes come back.
    EXPECT_EQ(*again.settings, std::string("\0\1x", 3));
  }
}

// Damages one store step by step: a version too high, then no record row, then no record table.
// Each open must fail with the status that fits the state.
TEST(PostgresSchemaTest, RefusesNewerVersionAndDamagedRecord) {
  auto conn = Connect();
  ASSERT_NE(conn, nullptr);
  const StoreSql sql(FreshStoreName());
  StoreRecord record;
  PG_ASSERT_OK(OpenSchema(conn.get(), sql, true, &record));

  // As a later version would leave it.
  PG_ASSERT_OK(conn->ExecText(
      ("UPDATE " + sql.schema + ".store_record SET schema_version = 2")
          .c_str()));
  // Asking for creation must not get round the version check, so both flags give the same refusal.
  for (bool create : {false, true}) {
    rocksdb::Status s = OpenSchema(conn.get(), sql, create, &record);
    EXPECT_TRUE(s.IsNotSupported()) << s.ToString();
    EXPECT_EQ(s.ToString(), "Not implemented: store '" + sql.store +
                                "' has schema version 2; this version reads "
                                "1 and older");
  }

  PG_ASSERT_OK(
      conn->ExecText(("DELETE FROM " + sql.schema + ".store_record").c_str()));
  // Deleting the row also removed the version 2 set above, so the result changes from NotSupported
  // to Corruption. The create flag is true here, yet the existing schema is not filled in again as
  // if it were new.
  rocksdb::Status s = OpenSchema(conn.get(), sql, true, &record);
  EXPECT_TRUE(s.IsCorruption()) << s.ToString();
  PG_ASSERT_OK(
      conn->ExecText(("DROP TABLE " + sql.schema + ".store_record").c_str()));
  s = OpenSchema(conn.get(), sql, true, &record);
  EXPECT_TRUE(s.IsCorruption()) << s.ToString();
}

TEST(PostgresSchemaTest, StoresInOneDatabaseAreApart) {
  auto conn = Connect();
  ASSERT_NE(conn, nullptr);
  const StoreSql a(FreshStoreName());
  const StoreSql b(FreshStoreName());
  StoreRecord record;
  PG_ASSERT_OK(OpenSchema(conn.get(), a, true, &record));
  PG_ASSERT_OK(OpenSchema(conn.get(), b, true, &record));
  Options options;
  WriteOutcome outcome;
  PG_ASSERT_OK(
      Put(conn.get(), a, options, "k", "in a", Hash("in a"), 1000, &outcome));
  PG_ASSERT_OK(
      Put(conn.get(), b, options, "k", "in b", Hash("in b"), 1000, &outcome));
  // A second key with the content "k" already has in b: it adds a key but no object.
  PG_ASSERT_OK(Put(conn.get(), b, options, "only b", "in b", Hash("in b"), 1000,
                   &outcome));
  std::string value;
  ReadOutcome read;
  PG_ASSERT_OK(Get(conn.get(), a, options, "k", 1000, &value, &read));
  EXPECT_EQ(value, "in a");
  PG_ASSERT_OK(Get(conn.get(), b, options, "k", 1000, &value, &read));
  EXPECT_EQ(value, "in b");
  // The key exists in b alone, so finding it through a would mean that the stores share rows.
  EXPECT_TRUE(
      Get(conn.get(), a, options, "only b", 1000, &value, &read).IsNotFound());
  StoreTotals ta, tb;
  PG_ASSERT_OK(ReadTotals(conn.get(), a, &ta));
  PG_ASSERT_OK(ReadTotals(conn.get(), b, &tb));
  EXPECT_EQ(ta.keys, 1);
  EXPECT_EQ(ta.objects, 1);
  EXPECT_EQ(ta.bytes, 4);
  // Two keys name one object, and its 4 bytes ("in b") are counted once, not 8 for the two keys.
  EXPECT_EQ(tb.keys, 2);
  EXPECT_EQ(tb.objects, 1);
  EXPECT_EQ(tb.bytes, 4);
}

// Processes opening a new store at once: one creates it, every one opens it.
TEST(PostgresSchemaTest, ConcurrentCreatorsAllOpenOneStore) {
  const StoreSql sql(FreshStoreName());
  constexpr int kCreators = 6;
  std::vector<std::unique_ptr<Connection>> conns;
  // One connection per thread, since a libpq connection must not be used by two threads at once.
  for (int i = 0; i < kCreators; ++i) conns.push_back(Connect());
  // Sized before the threads start, so each writes its own element without a lock; the results are
  // read only after the joins.
  std::vector<rocksdb::Status> results(kCreators);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCreators; ++i) {
    threads.emplace_back([&, i] {
      StoreRecord record;
      results[i] = OpenSchema(conns[i].get(), sql, true, &record);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const rocksdb::Status& s : results) EXPECT_TRUE(s.ok()) << s.ToString();
  // The stripes were inserted once: a creator that repeated the insert would raise the count or
  // fail its open.
  EXPECT_EQ(QueryInt(conns[0].get(),
                     "SELECT count(*) FROM " + sql.schema + ".counters"),
            kCounterStripes);
}

}  // namespace
}  // namespace pg
}  // namespace internal
}  // namespace vellamor
