// Copyright 2026 The Vellamor Authors.
//
// A PostgreSQL store through Store::Open(uri): opening, creating and
// refusing, the data path with its counts, time from the store's clock,
// read-only opens, forked children, a server restart under an open store,
// and what its messages never show.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pg_testing.h"
#include "postgres/libpq.h"
#include "testing/fake_clock.h"
#include "testing/recording_tracer.h"
#include "vellamor/options.h"
#include "vellamor/store.h"
#include "vellamor/store_settings.h"
#include "vellamor/write_batch.h"

namespace vellamor {
namespace {

using internal::pg::Connection;
using internal::pg::testing::ClusterUri;
using internal::pg::testing::Connect;
using internal::pg::testing::FreshStoreName;
using internal::pg::testing::QueryInt;
using internal::pg::testing::RestartCluster;

#define ASSERT_OK(expr)                                   \
  do {                                                    \
    const ::vellamor::Status assert_ok_status_ = (expr);  \
    ASSERT_TRUE(assert_ok_status_.ok())                   \
        << #expr << ": " << assert_ok_status_.ToString(); \
  } while (0)

// The commits the hook below drops the connection of, after sending them.
std::atomic<int> commits_to_cut{0};

void CutAfterCommitSent(Connection* conn) {
  if (commits_to_cut.fetch_sub(1) <= 0) return;
  // The server has the COMMIT; the answer never comes back.
  shutdown(internal::pg::Libpq().PQsocket(conn->raw()), SHUT_RDWR);
}

// Drops the connections of the next `count` commits while it lives.
class CommitCutter {
 public:
  explicit CommitCutter(int count) {
    commits_to_cut.store(count);
    internal::pg::SetCommitSentHookForTesting(&CutAfterCommitSent);
  }
  ~CommitCutter() {
    internal::pg::SetCommitSentHookForTesting(nullptr);
    commits_to_cut.store(0);
  }
  int left() const { return commits_to_cut.load(); }
};

#define EXPECT_OK_STATUS(expr)                                     \
  do {                                                             \
    const ::vellamor::Status expect_status_ = (expr);              \
    EXPECT_TRUE(expect_status_.ok()) << expect_status_.ToString(); \
  } while (0)

std::string StoreUri(const std::string& store) {
  return ClusterUri() + "&store=" + store;
}

class PostgresBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = FreshStoreName();
    options_.clock = &clock_;
    ASSERT_OK(Store::Open(StoreUri(name_), &store_, options_));
    conn_ = Connect();
    ASSERT_NE(conn_, nullptr);
  }

  // A number from the store's tables.
  int64_t Query(const std::string& select_from, const std::string& rest = "") {
    return QueryInt(conn_.get(), "SELECT " + select_from + " FROM \"" + name_ +
                                     "\"." + rest);
  }
  int64_t Objects() { return Query("count(*)", "objects"); }
  int64_t Keys() { return Query("count(*)", "keys"); }
  int64_t References() {
    return Query("coalesce(sum(refcount), 0)::bigint", "objects");
  }
  int64_t ByteTotal() { return Query("sum(bytes)::bigint", "counters"); }

  // What a store holds, as a map from key to value, and its rows' figures.
  struct Contents {
    std::map<std::string, std::string> values;
    int64_t objects, references, bytes;
    bool operator==(const Contents& o) const {
      return values == o.values && objects == o.objects &&
             references == o.references && bytes == o.bytes;
    }
  };
  Contents ContentsOf(const std::string& name) {
    Contents c;
    internal::pg::Result r;
    const std::string select =
        "SELECT k.key_head || k.key_tail, o.value FROM \"" + name +
        "\".keys k JOIN \"" + name + "\".objects o ON o.id = k.object_id";
    EXPECT_TRUE(conn_->Exec(select.c_str(), {}, &r).ok());
    for (int i = 0; i < r.rows(); ++i) {
      c.values[std::string(r.Bytes(i, 0))] = std::string(r.Bytes(i, 1));
    }
    const std::string schema = "\"" + name + "\".";
    c.objects =
        QueryInt(conn_.get(), "SELECT count(*) FROM " + schema + "objects");
    c.references = QueryInt(
        conn_.get(),
        "SELECT coalesce(sum(refcount), 0)::bigint FROM " + schema + "objects");
    c.bytes = QueryInt(conn_.get(),
                       "SELECT sum(bytes)::bigint FROM " + schema + "counters");
    return c;
  }

  std::string Value(std::string_view key) {
    std::string value;
    const Status s = store_->Get(key, &value);
    return s.ok() ? value : "<" + s.ToString() + ">";
  }

  testing::FakeClock clock_;
  Options options_;
  std::string name_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Connection> conn_;
};

TEST_F(PostgresBackendTest, StoreLivesOnInTheDatabaseAcrossOpens) {
  ASSERT_OK(store_->Put("k", "v"));
  store_->Close();
  EXPECT_TRUE(store_->Get("k", nullptr).IsInvalidArgument());
  std::unique_ptr<Store> again;
  Options options;
  options.create_if_missing = false;
  ASSERT_OK(Store::Open(StoreUri(name_), &again, options));
  std::string value;
  ASSERT_OK(again->Get("k", &value));
  EXPECT_EQ(value, "v");
}

TEST_F(PostgresBackendTest, OpenRefusals) {
  struct Case {
    std::string uri;
    bool create;
    uint32_t pool_size;
    Status::Code code;
    std::string message;
  };
  const std::string missing = FreshStoreName();
  const Case cases[] = {
      {StoreUri(missing), false, 4, Status::kInvalidArgument,
       "store '" + missing +
           "' does not exist in the database (open it with "
           "create_if_missing to create it)"},
      {StoreUri("Bad-Name"), true, 4, Status::kInvalidArgument,
       "invalid store name 'Bad-Name': a store name is 1 to 63 characters "
       "of a-z, 0-9 and _, starts with a letter or _, and does not start "
       "with pg_"},
      {StoreUri(missing), true, 0, Status::kInvalidArgument,
       "connection pool size must be at least 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    Options options;
    options.create_if_missing = c.create;
    options.connection_pool_size = c.pool_size;
    std::unique_ptr<Store> store;
    const Status s = Store::Open(c.uri, &store, options);
    EXPECT_EQ(s.code(), c.code) << s.ToString();
    EXPECT_EQ(s.getState() != nullptr ? s.getState() : "", c.message);
    EXPECT_EQ(store, nullptr);
  }
  // Nothing was created by the refused opens.
  EXPECT_EQ(QueryInt(conn_.get(),
                     "SELECT count(*) FROM pg_namespace WHERE nspname = '" +
                         missing + "'"),
            0);
}

TEST_F(PostgresBackendTest, PasswordNeverInTheMessageOfAFailedConnection) {
  // Nothing listens there: the connection fails, and its message names the
  // server without the password.
  std::unique_ptr<Store> store;
  Options options;
  options.max_retries = 1;
  const Status s = Store::Open(
      "postgresql://app:s3cr3t-pw@127.0.0.1:1/db?store=x&connect_timeout=2",
      &store, options);
  ASSERT_TRUE(s.IsIOError()) << s.ToString();
  const std::string text = s.ToString();
  EXPECT_EQ(text.find("s3cr3t-pw"), std::string::npos) << text;
  EXPECT_NE(text.find("cannot connect to PostgreSQL at "
                      "postgresql://app@127.0.0.1:1/db?store=x"),
            std::string::npos)
      << text;
}

// One key after another: the value each key reads and the store's rows.
TEST_F(PostgresBackendTest, PutsOverwritesAndDeletesKeepOneObjectPerContent) {
  struct Step {
    enum { kPut, kDelete } op;
    const char* key;
    const char* value;
    Status::Code code;
    int64_t keys, objects, references, bytes;
  };
  const Step steps[] = {
      {Step::kPut, "a", "one", Status::kOk, 1, 1, 1, 3},
      {Step::kPut, "b", "one", Status::kOk, 2, 1, 2, 3},    // dedup
      {Step::kPut, "a", "one", Status::kOk, 2, 1, 2, 3},    // no-op
      {Step::kPut, "a", "three", Status::kOk, 2, 2, 2, 8},  // overwrite
      {Step::kPut, "b", "three", Status::kOk, 2, 1, 2, 5},  // reclaims "one"
      {Step::kDelete, "a", "", Status::kOk, 1, 1, 1, 5},    // released
      {Step::kDelete, "a", "", Status::kNotFound, 1, 1, 1, 5},
      {Step::kDelete, "b", "", Status::kOk, 0, 0, 0, 0},  // reclaimed
      {Step::kPut, "", "", Status::kOk, 1, 1, 1, 0},      // empty both
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.op == Step::kPut ? "put " : "delete ") +
                 step.key + "=" + step.value);
    const Status s = step.op == Step::kPut ? store_->Put(step.key, step.value)
                                           : store_->Delete(step.key);
    EXPECT_EQ(s.code(), step.code) << s.ToString();
    EXPECT_EQ(Keys(), step.keys);
    EXPECT_EQ(Objects(), step.objects);
    EXPECT_EQ(References(), step.references);
    EXPECT_EQ(ByteTotal(), step.bytes);
    if (step.op == Step::kPut) {
      EXPECT_EQ(Value(step.key), step.value);
    }
  }
  EXPECT_TRUE(store_->Get("a", nullptr).IsInvalidArgument());
  std::string value;
  EXPECT_TRUE(store_->Get("a", &value).IsNotFound());
}

TEST_F(PostgresBackendTest, KeysAndValuesOfEverySize) {
  const std::string long_key(5000, 'k');
  const std::string other_long_key = std::string(4999, 'k') + "j";
  const std::string big_value(3 << 20, 'v');
  const std::string binary("\0\xff\x01", 3);
  ASSERT_OK(store_->Put(long_key, "long"));
  ASSERT_OK(store_->Put(other_long_key, "other"));
  ASSERT_OK(store_->Put("big", big_value));
  ASSERT_OK(store_->Put(binary, binary));
  EXPECT_EQ(Value(long_key), "long");
  EXPECT_EQ(Value(other_long_key), "other");
  EXPECT_EQ(Value("big"), big_value);
  EXPECT_EQ(Value(binary), binary);
}

TEST_F(PostgresBackendTest, TimesComeFromTheStoresClock) {
  std::unique_ptr<Store> ttl;
  Options options;
  options.clock = &clock_;
  options.default_ttl_seconds = 60;
  store_->Close();
  ASSERT_OK(Store::Open(StoreUri(name_), &ttl, options));
  store_ = std::move(ttl);
  const uint64_t start = clock_.now();
  ASSERT_OK(store_->Put("k", "v"));
  EXPECT_EQ(Query("created", "objects"), static_cast<int64_t>(start));
  clock_.AdvanceSeconds(60);
  EXPECT_EQ(Value("k"), "v");  // the age must pass the time to live
  clock_.AdvanceSeconds(1);
  std::string value;
  const Status s = store_->Get("k", &value);
  EXPECT_TRUE(s.IsNotFound());
  EXPECT_EQ(s.ToString(), "NotFound: Object expired");
  // A put of the content renews it.
  ASSERT_OK(store_->Put("k", "v"));
  EXPECT_EQ(Query("created", "objects"),
            static_cast<int64_t>(start + 61 * 1000000));
  EXPECT_EQ(Value("k"), "v");
}

TEST_F(PostgresBackendTest, ReadOnlyOpenReadsAndRefusesWrites) {
  ASSERT_OK(store_->Put("k", "v"));
  Options options;
  options.read_only = true;
  std::unique_ptr<Store> reader;
  ASSERT_OK(Store::Open(StoreUri(name_), &reader, options));
  std::string value;
  ASSERT_OK(reader->Get("k", &value));
  EXPECT_EQ(value, "v");
  EXPECT_TRUE(reader->Put("k", "w").IsNotSupported());
  EXPECT_TRUE(reader->Delete("k").IsNotSupported());
  // It sees the owner's later writes at once.
  ASSERT_OK(store_->Put("k", "w"));
  ASSERT_OK(reader->Get("k", &value));
  EXPECT_EQ(value, "w");
  // A read-only open never creates.
  std::unique_ptr<Store> missing;
  const Status s = Store::Open(StoreUri(FreshStoreName()), &missing, options);
  EXPECT_TRUE(s.IsInvalidArgument()) << s.ToString();
}

TEST_F(PostgresBackendTest, ForkedChildFindsTheStoreClosedAndOpensItsOwn) {
  ASSERT_OK(store_->Put("k", "v"));
  const pid_t parent = getpid();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit codes: 0 all as expected; 1.. the step that was not.
    std::string value;
    const Status s = store_->Get("k", &value);
    const std::string expected =
        "Invalid argument: store was opened by process " +
        std::to_string(parent) + " and cannot be used in process " +
        std::to_string(getpid()) +
        ", a fork of it: a forked child must open the store itself";
    if (s.ToString() != expected) _exit(1);
    store_->Close();  // leaves the parent's connections alone
    std::unique_ptr<Store> own;
    if (!Store::Open(StoreUri(name_), &own, Options()).ok()) _exit(2);
    if (!own->Get("k", &value).ok() || value != "v") _exit(3);
    if (!own->Put("k2", "v2").ok()) _exit(4);
    own.reset();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's connections still work.
  EXPECT_EQ(Value("k"), "v");
  EXPECT_EQ(Value("k2"), "v2");
  ASSERT_OK(store_->Put("k3", "v3"));
}

TEST_F(PostgresBackendTest, StoreReconnectsByItselfAfterAServerRestart) {
  ASSERT_OK(store_->Put("before", "v"));
  // Every pooled connection is lost with the restart.
  RestartCluster();
  // The first calls after it meet the dead connections and make new ones.
  ASSERT_OK(store_->Put("after", "w"));
  EXPECT_EQ(Value("before"), "v");
  EXPECT_EQ(Value("after"), "w");
  ASSERT_OK(store_->Delete("before"));
  conn_ = Connect();
  EXPECT_EQ(Keys(), 1);
}

TEST_F(PostgresBackendTest, ConnectionsKilledUnderTheStoreAreReplaced) {
  ASSERT_OK(store_->Put("k", "v"));
  // The server ends every session of the store's pool, as an administrator
  // (or a server failure) may.
  EXPECT_GE(QueryInt(conn_.get(),
                     "SELECT count(pg_terminate_backend(pid))::bigint FROM "
                     "pg_stat_activity WHERE pid <> pg_backend_pid() AND "
                     "datname = current_database() AND backend_type = "
                     "'client backend'"),
            1);
  ASSERT_OK(store_->Put("k", "w"));
  EXPECT_EQ(Value("k"), "w");
  ASSERT_OK(store_->Delete("k"));
  EXPECT_EQ(Keys(), 0);
}

// A batch ends where the same calls one by one end: each row is a batch,
// applied by Write to one store and call by call to another, from the same
// starting contents.
TEST_F(PostgresBackendTest, BatchEndsWhereItsCallsOneByOneEnd) {
  using Op = WriteBatch::OpType;
  struct Call {
    Op type;
    std::string key, value;
  };
  const std::vector<std::pair<std::string, std::vector<Call>>> batches = {
      {"keys out of order",
       {{Op::kPut, "z", "1"}, {Op::kPut, "a", "2"}, {Op::kPut, "m", "1"}}},
      {"one key twice", {{Op::kPut, "k", "1"}, {Op::kPut, "k", "2"}}},
      {"put then delete", {{Op::kPut, "n", "9"}, {Op::kDelete, "n", ""}}},
      {"delete then put", {{Op::kDelete, "s", ""}, {Op::kPut, "s", "new"}}},
      {"reclaim and store again",
       {{Op::kPut, "s", "other"}, {Op::kPut, "t", "old"}}},
      {"missing delete", {{Op::kDelete, "nothing", ""}}},
      {"shared content",
       {{Op::kPut, "x", "old"},
        {Op::kPut, "y", "old"},
        {Op::kDelete, "t", ""}}},
  };
  for (const auto& [name, calls] : batches) {
    SCOPED_TRACE(name);
    const std::string one_name = FreshStoreName();
    const std::string batch_name = FreshStoreName();
    std::unique_ptr<Store> one, batched;
    ASSERT_OK(Store::Open(StoreUri(one_name), &one, options_));
    ASSERT_OK(Store::Open(StoreUri(batch_name), &batched, options_));
    for (Store* store : {one.get(), batched.get()}) {
      ASSERT_OK(store->Put("s", "old"));
      ASSERT_OK(store->Put("t", "shared"));
      ASSERT_OK(store->Put("u", "shared"));
    }
    WriteBatch batch;
    for (const Call& call : calls) {
      if (call.type == Op::kPut) {
        batch.Put(call.key, call.value);
        ASSERT_OK(one->Put(call.key, call.value));
      } else {
        batch.Delete(call.key);
        const Status s = one->Delete(call.key);
        ASSERT_TRUE(s.ok() || s.IsNotFound()) << s.ToString();
      }
    }
    ASSERT_OK(batched->Write(batch));
    EXPECT_TRUE(ContentsOf(batch_name) == ContentsOf(one_name));
  }
}

TEST_F(PostgresBackendTest, PutManyIsAllOrNothing) {
  ASSERT_OK(store_->Put("bad", "named"));
  ASSERT_OK(store_->Put("kept", "before"));
  // The object "bad" names is gone behind the store's back: a put of that
  // key meets a refcount underflow.
  ASSERT_EQ(
      QueryInt(conn_.get(), "WITH d AS (DELETE FROM \"" + name_ +
                                "\".objects WHERE value = 'named' RETURNING 1) "
                                "SELECT count(*) FROM d"),
      1);
  const Contents before = ContentsOf(name_);
  const std::vector<KeyValueView> pairs = {
      {"a", "new"}, {"kept", "after"}, {"bad", "x"}, {"z", "new"}};
  const Status s = store_->PutMany(pairs);
  EXPECT_TRUE(s.IsCorruption()) << s.ToString();
  EXPECT_EQ(s.ToString(), "Corruption: refcount underflow");
  EXPECT_TRUE(ContentsOf(name_) == before);
  EXPECT_EQ(Value("kept"), "before");
  // Without the damaged key the same batch goes in whole.
  ASSERT_OK(store_->PutMany({{"a", "new"}, {"kept", "after"}, {"z", "new"}}));
  EXPECT_EQ(Value("a"), "new");
  EXPECT_EQ(Value("kept"), "after");
  EXPECT_EQ(Objects(), 2);  // "new" once, "after"
}

TEST_F(PostgresBackendTest, DeleteManyCountsTheDistinctKeysThatExisted) {
  ASSERT_OK(store_->PutMany({{"a", "1"}, {"b", "1"}, {"c", "2"}}));
  uint64_t existed = 99;
  ASSERT_OK(store_->DeleteMany({"b", "missing", "a", "b"}, &existed));
  EXPECT_EQ(existed, 2u);
  EXPECT_EQ(Keys(), 1);
  EXPECT_EQ(Objects(), 1);
  EXPECT_EQ(ByteTotal(), 1);
  ASSERT_OK(store_->DeleteMany({"missing"}, &existed));
  EXPECT_EQ(existed, 0u);
}

TEST_F(PostgresBackendTest, GetManyAnswersEachKeyAsGetWould) {
  std::unique_ptr<Store> ttl;
  Options options;
  options.clock = &clock_;
  options.default_ttl_seconds = 10;
  store_->Close();
  ASSERT_OK(Store::Open(StoreUri(name_), &ttl, options));
  store_ = std::move(ttl);
  ASSERT_OK(store_->Put("old", "expires"));
  clock_.AdvanceSeconds(11);
  ASSERT_OK(store_->Put("a", "1"));
  ASSERT_OK(store_->Put("b", ""));
  std::vector<std::string> values = {"stale"};
  std::vector<Status> statuses;
  ASSERT_OK(
      store_->GetMany({"a", "missing", "old", "b", "a"}, &values, &statuses));
  ASSERT_EQ(values.size(), 5u);
  ASSERT_EQ(statuses.size(), 5u);
  const char* expected_statuses[] = {
      "OK", "NotFound: ", "NotFound: Object expired", "OK", "OK"};
  const char* expected_values[] = {"1", "", "", "", "1"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(statuses[i].ToString(), expected_statuses[i]) << i;
    EXPECT_EQ(values[i], expected_values[i]) << i;
  }
  ASSERT_OK(store_->GetMany({}, &values, &statuses));
  EXPECT_TRUE(values.empty());
  EXPECT_TRUE(statuses.empty());
}

TEST_F(PostgresBackendTest, GetManyReadsOneSnapshot) {
  // A writer moves two keys together; every batch read sees them equal.
  ASSERT_OK(store_->PutMany({{"a", "0"}, {"b", "0"}}));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 1; !stop.load(); ++i) {
      WriteBatch batch;
      batch.Put("a", std::to_string(i));
      batch.Put("b", std::to_string(i));
      if (!store_->Write(batch).ok()) return;
    }
  });
  // Long batches, so that the writer commits many times while one is read.
  std::vector<std::string_view> keys;
  for (int i = 0; i < 1000; ++i) {
    keys.push_back("a");
    keys.push_back("b");
  }
  int torn = 0;
  for (int i = 0; i < 40; ++i) {
    std::vector<std::string> values;
    std::vector<Status> statuses;
    ASSERT_OK(store_->GetMany(keys, &values, &statuses));
    for (const std::string& value : values) {
      if (value != values[0]) {
        ++torn;
        break;
      }
    }
  }
  stop.store(true);
  writer.join();
  EXPECT_EQ(torn, 0);
}

TEST_F(PostgresBackendTest, ObjectIdsAreEightBytesSharedByEqualContent) {
  ASSERT_OK(store_->PutMany({{"a", "same"}, {"b", "same"}, {"c", "other"}}));
  std::string a, b, c, untouched = "untouched";
  ASSERT_OK(store_->GetObjectId("a", &a));
  ASSERT_OK(store_->GetObjectId("b", &b));
  ASSERT_OK(store_->GetObjectId("c", &c));
  EXPECT_EQ(a.size(), 8u);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_TRUE(store_->GetObjectId("missing", &untouched).IsNotFound());
  EXPECT_EQ(untouched, "untouched");
}

// A commit whose answer is lost with its connection: the server did
// commit. A put is simply retried; a delete is resolved by asking the
// server, and reported as unknown when no attempt is left to ask.
TEST_F(PostgresBackendTest, CommitsWhoseAnswerIsLost) {
  ASSERT_OK(store_->PutMany({{"a", "1"}, {"b", "2"}, {"c", "3"}}));
  {
    const CommitCutter cut(1);
    ASSERT_OK(store_->Put("p", "4"));
    EXPECT_EQ(cut.left(), 0);
  }
  EXPECT_EQ(Value("p"), "4");
  {
    const CommitCutter cut(1);
    ASSERT_OK(store_->Delete("a"));
    EXPECT_EQ(cut.left(), 0);
  }
  {
    const CommitCutter cut(1);
    uint64_t existed = 0;
    ASSERT_OK(store_->DeleteMany({"b", "missing"}, &existed));
    EXPECT_EQ(existed, 1u);
  }
  EXPECT_EQ(Keys(), 2);
  EXPECT_EQ(Objects(), 2);
  EXPECT_EQ(References(), 2);
  EXPECT_EQ(ByteTotal(), 2);

  // One attempt only, and no wait for a server after a lost connection
  // (which would give the delete more attempts, to resolve it): the delete
  // happened, and is reported as unknown.
  std::unique_ptr<Store> once;
  Options options;
  options.max_retries = 1;
  options.failover_wait_ms = 0;
  ASSERT_OK(Store::Open(StoreUri(name_), &once, options));
  {
    const CommitCutter cut(1);
    const Status s = once->Delete("c");
    EXPECT_TRUE(s.IsIOError());
    EXPECT_EQ(s.ToString(),
              "IO error: connection to PostgreSQL lost during COMMIT: the "
              "outcome of the transaction is unknown");
  }
  EXPECT_TRUE(once->Get("c", nullptr).IsInvalidArgument());
  std::string value;
  EXPECT_TRUE(once->Get("c", &value).IsNotFound());
  EXPECT_EQ(Keys(), 1);
}

// The server refuses every new connection to the store's database for a
// while: calls fail with IOError once the policy's attempts are spent, and
// work again by themselves once connections are allowed.
TEST_F(PostgresBackendTest, NoServerToReachGivesIOErrorThenRecovers) {
  const std::string db = name_ + "_db";
  ASSERT_TRUE(conn_->ExecText(("CREATE DATABASE " + db).c_str()).ok());
  std::string uri = ClusterUri();
  const size_t slash = uri.find("/postgres?");
  ASSERT_NE(slash, std::string::npos) << uri;
  uri = uri.substr(0, slash) + "/" + db + uri.substr(slash + 9) + "&store=s";
  Options options;
  options.max_retries = 4;
  options.retry_max_delay_us = 20000;
  // The policy's attempts only, without the wait for a server to come back.
  options.failover_wait_ms = 0;
  std::unique_ptr<Store> store;
  ASSERT_OK(Store::Open(uri, &store, options));
  ASSERT_OK(store->Put("k", "v"));

  const std::string refuse = "ALTER DATABASE " + db + " ALLOW_CONNECTIONS ";
  ASSERT_TRUE(conn_->ExecText((refuse + "false").c_str()).ok());
  ASSERT_GE(QueryInt(conn_.get(),
                     "SELECT count(pg_terminate_backend(pid))::bigint FROM "
                     "pg_stat_activity WHERE datname = '" +
                         db + "'"),
            1);
  Status s = store->Put("k", "w");
  EXPECT_TRUE(s.IsIOError()) << s.ToString();
  EXPECT_NE(s.ToString().find("cannot connect to PostgreSQL at"),
            std::string::npos)
      << s.ToString();
  std::string value;
  s = store->Get("k", &value);
  EXPECT_TRUE(s.IsIOError()) << s.ToString();

  ASSERT_TRUE(conn_->ExecText((refuse + "true").c_str()).ok());
  ASSERT_OK(store->Get("k", &value));
  EXPECT_EQ(value, "v");
  ASSERT_OK(store->Put("k", "w"));
  ASSERT_OK(store->Get("k", &value));
  EXPECT_EQ(value, "w");
  store.reset();
  // The database goes with the test.
  QueryInt(conn_.get(),
           "SELECT count(pg_terminate_backend(pid))::bigint FROM "
           "pg_stat_activity WHERE datname = '" +
               db + "'");
  EXPECT_TRUE(conn_->ExecText(("DROP DATABASE " + db).c_str()).ok());
}

// The store records its settings in the database, by the embedded store's
// rules: the mode is fixed once values are stored, the policies follow the
// latest read-write open, and use_recorded_settings takes them from the
// record.
TEST_F(PostgresBackendTest, SettingsAreRecordedInTheStore) {
  store_->Close();
  const std::string name = FreshStoreName();
  Options first;
  first.normalization_mode = NormalizationMode::WHITESPACE;
  first.default_ttl_seconds = 30;
  first.enable_gc = false;
  std::unique_ptr<Store> store;
  ASSERT_OK(Store::Open(StoreUri(name), &store, first));
  StoreSettings settings;
  ASSERT_OK(store->GetSettings(&settings));
  EXPECT_TRUE(settings.recorded);
  EXPECT_EQ(settings.record_version, 1u);
  EXPECT_EQ(settings.normalization_mode, NormalizationMode::WHITESPACE);
  ASSERT_OK(store->Put("a", "x  y"));
  ASSERT_OK(store->Put("b", "x y"));  // equal after normalization
  store.reset();

  // Another mode over stored values is refused.
  std::unique_ptr<Store> other;
  const Status s = Store::Open(StoreUri(name), &other, Options());
  EXPECT_TRUE(s.IsInvalidArgument());
  EXPECT_EQ(s.ToString(),
            "Invalid argument: the store records normalization mode "
            "WHITESPACE and cannot be opened with NONE: values stored under "
            "one mode would never be found as duplicates under another (open "
            "it with its own mode, or with use_recorded_settings)");

  // The record's settings, taken by an open that asks for them.
  Options recorded;
  recorded.use_recorded_settings = true;
  ASSERT_OK(Store::Open(StoreUri(name), &other, recorded));
  ASSERT_OK(other->GetSettings(&settings));
  EXPECT_EQ(settings.normalization_mode, NormalizationMode::WHITESPACE);
  EXPECT_EQ(settings.default_ttl_seconds, 30u);
  EXPECT_FALSE(settings.enable_gc);
  std::string id_a, id_b;
  ASSERT_OK(other->Put("c", "x   y"));
  ASSERT_OK(other->GetObjectId("a", &id_a));
  ASSERT_OK(other->GetObjectId("c", &id_b));
  EXPECT_EQ(id_a, id_b);
  other.reset();

  // A read-write open with other policies records them; a read-only open
  // records nothing.
  Options changed = first;
  changed.default_ttl_seconds = 0;
  Options reader = first;
  reader.read_only = true;
  reader.enable_gc = true;
  ASSERT_OK(Store::Open(StoreUri(name), &other, changed));
  other.reset();
  ASSERT_OK(Store::Open(StoreUri(name), &other, reader));
  ASSERT_OK(other->GetSettings(&settings));
  EXPECT_EQ(settings.default_ttl_seconds, 0u);
  EXPECT_FALSE(settings.enable_gc);
}

TEST_F(PostgresBackendTest, CallsWithNothingToDoOnAServerHeldStore) {
  ASSERT_OK(store_->Put("k", "v"));
  EXPECT_OK_STATUS(store_->Flush());
  EXPECT_OK_STATUS(store_->Refresh());
  const Status backup = store_->Backup("/tmp/never-written");
  EXPECT_TRUE(backup.IsNotSupported()) << backup.ToString();
  EXPECT_NE(backup.ToString().find("vellamor copy"), std::string::npos);
  EXPECT_TRUE(store_->GetLogSalvage().damage.empty());
  store_->EmitCacheMetrics();
  // Written by another store since this one's open.
  std::unique_ptr<Store> other;
  ASSERT_OK(Store::Open(StoreUri(name_), &other, Options()));
  ASSERT_OK(other->Put("k2", "four"));
  store_->Close();
  store_->Close();  // a second close does nothing
  EXPECT_EQ(store_->Flush().ToString(), "Invalid argument: db is closed");
  // A closed store's byte total is the last one reached, read at its close.
  EXPECT_EQ(store_->GetTotalStoreBytes(), 5u);
}

// Batches over the same keys and contents, in opposite orders, from
// stores of their own: none waits for another in a cycle (the server would
// see a deadlock only after a second, and abort one), every batch lands,
// and every count is exact afterwards.
TEST_F(PostgresBackendTest, BatchesInOppositeOrdersNeverDeadlock) {
  constexpr int kWriters = 4;
  constexpr int kBatches = 40;
  constexpr int kKeys = 8;
  std::vector<std::shared_ptr<testing::RecordingTracer>> tracers;
  std::vector<std::unique_ptr<Store>> stores;
  for (int w = 0; w < kWriters; ++w) {
    Options options;
    options.tracer = std::make_shared<testing::RecordingTracer>();
    tracers.push_back(
        std::static_pointer_cast<testing::RecordingTracer>(options.tracer));
    stores.emplace_back();
    ASSERT_OK(Store::Open(StoreUri(name_), &stores.back(), options));
  }
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int b = 0; b < kBatches; ++b) {
        WriteBatch batch;
        for (int i = 0; i < kKeys; ++i) {
          const int k = w % 2 == 0 ? i : kKeys - 1 - i;
          if ((k + b + w) % 5 == 0) {
            batch.Delete("k" + std::to_string(k));
          } else {
            batch.Put("k" + std::to_string(k),
                      "v" + std::to_string((k + b) % 3));
          }
        }
        if (!stores[w]->Write(batch).ok()) failed.fetch_add(1);
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(failed.load(), 0);
  int deadlocks = 0;
  for (const auto& tracer : tracers) {
    for (const testing::RecordedSpan& span : tracer->spans()) {
      for (const std::string& event : span.events) {
        if (event == "retry.deadlock") ++deadlocks;
      }
    }
  }
  EXPECT_EQ(deadlocks, 0);
  // Every count equals the keys naming its object, and the totals agree.
  EXPECT_EQ(QueryInt(conn_.get(),
                     "SELECT count(*) FROM \"" + name_ +
                         "\".objects o WHERE refcount <> (SELECT count(*) "
                         "FROM \"" +
                         name_ + "\".keys k WHERE k.object_id = o.id)"),
            0);
  EXPECT_EQ(Query("sum(keys)::bigint", "counters"), Keys());
  EXPECT_EQ(Query("sum(objects)::bigint", "counters"), Objects());
  EXPECT_EQ(ByteTotal(), Query("coalesce(sum(size), 0)::bigint", "objects"));
}

// A batch that meets a content another writer holds waits for it, as a
// single put does, instead of ending attempt after attempt: the writer
// here holds the shared object until the batch is seen waiting for it.
TEST_F(PostgresBackendTest, BatchWaitsForAContentAnotherWriterHolds) {
  struct Case {
    const char* name;
    std::function<Status(Store*)> call;
  };
  const std::vector<Case> cases = {
      {"put many",
       [](Store* store) {
         return store->PutMany({{"a", "fresh"}, {"b", "shared"}});
       }},
      {"write",
       [](Store* store) {
         WriteBatch batch;
         batch.Put("a", "fresh");
         batch.Put("b", "shared");
         batch.Delete("s");
         return store->Write(batch);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = FreshStoreName();
    // The statements of this store's that wait for a row lock.
    const std::string count_waiters =
        "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = "
        "'Lock' AND position('\"" +
        name + "\".objects' in query) > 0";
    Options options;
    // Long past any time the machine takes to see the wait below.
    options.lock_timeout_ms = 600000;
    options.tracer = std::make_shared<testing::RecordingTracer>();
    const auto tracer =
        std::static_pointer_cast<testing::RecordingTracer>(options.tracer);
    std::unique_ptr<Store> store;
    ASSERT_OK(Store::Open(StoreUri(name), &store, options));
    ASSERT_OK(store->Put("s", "shared"));

    // Another writer holds the shared content's object.
    std::unique_ptr<Connection> holder = Connect();
    ASSERT_NE(holder, nullptr);
    ASSERT_TRUE(holder->Exec("BEGIN", {}).ok());
    const std::string lock_all =
        "SELECT id FROM \"" + name +
        "\".objects WHERE value = convert_to('shared', 'UTF8') FOR UPDATE";
    ASSERT_TRUE(holder->Exec(lock_all.c_str(), {}).ok());

    std::atomic<bool> done{false};
    Status result;
    std::thread batch([&] {
      result = c.call(store.get());
      done.store(true);
    });
    bool waited = false;
    while (!waited && !done.load()) {
      waited = QueryInt(conn_.get(), count_waiters) > 0;
    }
    ASSERT_TRUE(holder->Exec("COMMIT", {}).ok());
    batch.join();
    EXPECT_TRUE(waited) << "the batch never waited for the held object";
    EXPECT_OK_STATUS(result);
    int retries = 0;
    for (const testing::RecordedSpan& span : tracer->spans()) {
      for (const std::string& event : span.events) {
        if (event.rfind("retry.", 0) == 0) ++retries;
      }
    }
    EXPECT_EQ(retries, 0);
  }
}

}  // namespace
}  // namespace vellamor
