// Copyright 2026 The Vellamor Authors.
//
// The server's refusals as the engine's statuses, provoked for real between
// connections: a deadlock, a lock time-out, a serialization failure, a
// connection killed under a statement and under a COMMIT, and a server
// restarted under a pool.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "pg_testing.h"
#include "postgres/pg_messages.h"
#include "postgres/pool.h"
#include "postgres/statements.h"
#include "retry_policy.h"

namespace vellamor {
namespace internal {
namespace pg {
namespace {

using testing::ClusterUri;
using testing::Connect;
using testing::FreshStoreName;
using testing::Hash;
using testing::QueryInt;

// Sets sessions against each other on a two-row scratch table, or cuts one off from the server,
// then checks the status that comes back and what the tables hold afterwards. The fixture prepares
// a schema and an admin connection that stays out of the conflicts, so it can end other sessions
// and read committed state from outside. Work runs as raw statements, through Transaction, through
// Put and Get, or on leases from a ConnectionPool. Order matters throughout: one side's lock,
// snapshot or termination must be in place before the other side's statement is sent.
class PostgresErrorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_ = Connect();
    ASSERT_NE(admin_, nullptr);
    StoreRecord record;
    PG_ASSERT_OK(OpenSchema(admin_.get(), sql_, true, &record));
    // Two rows to lock.
    table_ = sql_.schema + ".scratch";
    // The table lives in the store's schema, so OpenSchema has to come first. Both n start at 0,
    // which lets later tests read a 0 as proof that nothing was committed.
    PG_ASSERT_OK(
        admin_->ExecText(("CREATE TABLE " + table_ +
                          " (id bigint PRIMARY KEY, n bigint); INSERT INTO " +
                          table_ + " VALUES (1, 0), (2, 0)")
                             .c_str()));
  }

  // The row lock lasts until the transaction ends, so a caller that wants to hold it must have
  // sent BEGIN first. The call blocks while another session holds the row.
  rocksdb::Status Lock(Connection* conn, int64_t id) {
    return conn->Exec(
        ("SELECT n FROM " + table_ + " WHERE id = $1 FOR UPDATE").c_str(),
        {Param::Int64(id)});
  }
  // Ends the server process of `victim`, waiting (up to a minute) until it
  // has exited.
  void Terminate(const Connection& victim) {
    Result r;
    // With a timeout argument the function returns true only once the backend is gone, so the
    // victim's next statement cannot race with its termination.
    PG_ASSERT_OK(admin_->Exec("SELECT pg_terminate_backend($1::integer, 60000)",
                              {Param::Int64(victim.backend_pid())}, &r));
    ASSERT_EQ(r.rows(), 1);
    ASSERT_TRUE(r.Bool(0, 0));
  }

  const StoreSql sql_{FreshStoreName()};
  std::string table_;
  std::unique_ptr<Connection> admin_;
};

TEST_F(PostgresErrorsTest, DeadlockIsTheEnginesRetryableDeadlock) {
  auto c1 = Connect();
  auto c2 = Connect();
  PG_ASSERT_OK(c1->ExecText("BEGIN"));
  PG_ASSERT_OK(c2->ExecText("BEGIN"));
  PG_ASSERT_OK(Lock(c1.get(), 1));
  PG_ASSERT_OK(Lock(c2.get(), 2));
  // Each waits for the other; the server breaks the cycle by refusing one.
  rocksdb::Status first;
  // This lock blocks until the server steps in, so it needs a thread of its own; on one thread the
  // second request would never be sent and no cycle would form.
  std::thread waiter([&] { first = Lock(c1.get(), 2); });
  const rocksdb::Status second = Lock(c2.get(), 1);
  // If this side was refused, its failed transaction is ended before the join. If it was not, c1
  // was the one refused and the thread is already on its way out.
  if (!second.ok()) c2->ExecText("ROLLBACK").PermitUncheckedError();
  waiter.join();
  c1->ExecText("ROLLBACK").PermitUncheckedError();
  c2->ExecText("ROLLBACK").PermitUncheckedError();
  // Exactly one side may fail. Which one depends on the session whose deadlock check fires first,
  // so the test accepts either.
  ASSERT_NE(first.ok(), second.ok());
  const rocksdb::Status& refused = first.ok() ? second : first;
  EXPECT_TRUE(IsDeadlock(refused)) << refused.ToString();
  EXPECT_TRUE(IsRetryable(refused));
  EXPECT_NE(refused.ToString().find("(SQLSTATE 40P01)"), std::string::npos);
}

TEST_F(PostgresErrorsTest, LockTimeOutIsTheEnginesLockTimeOut) {
  auto holder = Connect();
  auto waiter = Connect(/*lock_timeout_ms=*/100);
  PG_ASSERT_OK(holder->ExecText("BEGIN"));
  PG_ASSERT_OK(Lock(holder.get(), 1));
  PG_ASSERT_OK(waiter->ExecText("BEGIN"));
  // No thread is needed here: the wait ends by itself after 100 ms, while the holder still has the
  // row.
  rocksdb::Status s = Lock(waiter.get(), 1);
  waiter->Rollback();
  EXPECT_TRUE(s.IsTimedOut()) << s.ToString();
  EXPECT_EQ(s.subcode(), rocksdb::Status::SubCode::kLockTimeout);
  EXPECT_TRUE(IsRetryable(s));
  EXPECT_FALSE(IsDeadlock(s));

  // A put that meets a key locked by another writer times out the same way
  // and leaves nothing behind.
  holder->Rollback();
  Options options;
  WriteOutcome out;
  PG_ASSERT_OK(Put(holder.get(), sql_, options, "k", "v", Hash("v"), 1, &out));
  PG_ASSERT_OK(holder->ExecText("BEGIN"));
  PG_ASSERT_OK(holder->ExecText(
      ("SELECT 1 FROM " + sql_.schema + ".keys FOR UPDATE").c_str()));
  // The new value differs from the stored one, so an object left over from the refused put would
  // raise the count below from 1 to 2. The test sends no rollback for this put, so reusable()
  // shows that Put ended its own transaction.
  s = Put(waiter.get(), sql_, options, "k", "w", Hash("w"), 1, &out);
  EXPECT_TRUE(s.IsTimedOut()) << s.ToString();
  EXPECT_TRUE(waiter->reusable());
  holder->Rollback();
  EXPECT_EQ(QueryInt(admin_.get(),
                     "SELECT count(*) FROM " + sql_.schema + ".objects"),
            1);
  std::string value;
  ReadOutcome read;
  PG_ASSERT_OK(Get(admin_.get(), sql_, options, "k", 1, &value, &read));
  EXPECT_EQ(value, "v");
}

TEST_F(PostgresErrorsTest, SerializationFailureIsRetryable) {
  auto c1 = Connect();
  auto c2 = Connect();
  PG_ASSERT_OK(c1->ExecText("BEGIN ISOLATION LEVEL REPEATABLE READ"));
  // REPEATABLE READ takes its snapshot at the first query, not at BEGIN. This read must therefore
  // precede c2's update, which commits at once; c1's update then meets a row changed since its
  // snapshot and is refused.
  PG_ASSERT_OK(c1->ExecText(("SELECT n FROM " + table_).c_str()));
  PG_ASSERT_OK(
      c2->ExecText(("UPDATE " + table_ + " SET n = 1 WHERE id = 1").c_str()));
  const rocksdb::Status s =
      c1->ExecText(("UPDATE " + table_ + " SET n = 2 WHERE id = 1").c_str());
  c1->Rollback();
  EXPECT_TRUE(s.IsBusy()) << s.ToString();
  EXPECT_TRUE(IsRetryable(s));
  EXPECT_FALSE(IsDeadlock(s));
  EXPECT_NE(s.ToString().find("(SQLSTATE 40001)"), std::string::npos);
}

TEST_F(PostgresErrorsTest, LostConnectionIsIOError) {
  auto conn = Connect();
  Terminate(*conn);
  // The client learns of the loss only by using the connection. Put and Get below then fail on the
  // same object, with no reconnect behind the caller's back.
  const rocksdb::Status s = conn->ExecText("SELECT 1");
  EXPECT_TRUE(s.IsIOError()) << s.ToString();
  EXPECT_FALSE(conn->healthy());
  Options options;
  WriteOutcome out;
  EXPECT_TRUE(
      Put(conn.get(), sql_, options, "k", "v", Hash("v"), 1, &out).IsIOError());
  std::string value;
  ReadOutcome read;
  EXPECT_TRUE(
      Get(conn.get(), sql_, options, "k", 1, &value, &read).IsIOError());
}

TEST_F(PostgresErrorsTest, CommitOnALostConnectionIsUnknownUntilResolved) {
  auto conn = Connect();
  uint64_t xid = 0;
  {
    Transaction txn(conn.get());
    txn.Begin();
    PG_ASSERT_OK(conn->ExecText(
        ("UPDATE " + table_ + " SET n = 7 WHERE id = 1").c_str()));
    // The id has to be fetched while the session lives, since it is the only handle for asking
    // about the outcome later.
    xid = static_cast<uint64_t>(
        QueryInt(conn.get(), "SELECT pg_current_xact_id()::text::bigint"));
    Terminate(*conn);
    // The backend died before COMMIT was sent, yet the client sees only a lost connection and
    // cannot tell that from a commit whose reply went missing. Hence unknown, not rolled back.
    const CommitResult result = txn.Commit(xid);
    EXPECT_EQ(result.outcome, CommitOutcome::kUnknown);
    EXPECT_TRUE(result.status.IsIOError());
    EXPECT_EQ(result.status.ToString(),
              "IO error: " + std::string(msg::kCommitOutcomeUnknown));
    EXPECT_EQ(result.xid, xid);
  }
  // Asked afterwards, on another connection: this one never committed.
  EXPECT_EQ(ResolveCommit(admin_.get(), xid), CommitOutcome::kRolledBack);
  EXPECT_EQ(QueryInt(admin_.get(), "SELECT n FROM " + table_ + " WHERE id = 1"),
            0);

  // One that committed, and one still open.
  auto other = Connect();
  Transaction done(other.get());
  done.Begin();
  const auto done_xid = static_cast<uint64_t>(
      QueryInt(other.get(), "SELECT pg_current_xact_id()::text::bigint"));
  // A transaction still in progress must not be reported as rolled back, since it may yet commit,
  // as this one does next.
  EXPECT_EQ(ResolveCommit(admin_.get(), done_xid), CommitOutcome::kUnknown);
  const CommitResult committed = done.Commit(done_xid);
  EXPECT_EQ(committed.outcome, CommitOutcome::kCommitted);
  EXPECT_TRUE(committed.status.ok());
  EXPECT_EQ(ResolveCommit(admin_.get(), done_xid), CommitOutcome::kCommitted);
}

// The statements that go with the COMMIT in one round trip: one refused
// rolls everything back, and the connection is clean for the next user.
TEST_F(PostgresErrorsTest, RefusalBesideTheCommitRollsBack) {
  auto conn = Connect();
  {
    Transaction txn(conn.get());
    txn.Begin();
    PG_ASSERT_OK(
        conn->Exec(("UPDATE " + table_ + " SET n = 5 WHERE id = $1").c_str(),
                   {Param::Int64(1)}));
    const std::string duplicate = "INSERT INTO " + table_ + " VALUES ($1, 0)";
    // Row 1 is already set to 5 and row 2 would become 6, but the insert repeats id 1 and is
    // refused. The sum read afterwards is 0, not 11, so the earlier update went too. The temporary
    // string behind the first c_str() lives until the full expression ends, which covers the call.
    const CommitResult result = txn.Commit(
        0, {{("UPDATE " + table_ + " SET n = 6 WHERE id = 2").c_str(), {}},
            {duplicate.c_str(), {Param::Int64(1)}}});
    EXPECT_EQ(result.outcome, CommitOutcome::kRolledBack);
    EXPECT_NE(result.status.ToString().find("(SQLSTATE 23505)"),
              std::string::npos)
        << result.status.ToString();
  }
  EXPECT_TRUE(conn->reusable());
  EXPECT_EQ(QueryInt(admin_.get(), "SELECT sum(n)::bigint FROM " + table_), 0);

  // A first statement refused with its BEGIN: the transaction is left
  // behind cleanly too.
  {
    Transaction txn(conn.get());
    txn.Begin();
    // Dividing by the bound 0 makes the server refuse the statement. The test calls neither Commit
    // nor a rollback, so the cleanup must be complete once txn leaves scope.
    const rocksdb::Status s =
        conn->Exec(("SELECT n FROM " + table_ + " WHERE id = 1 / $1").c_str(),
                   {Param::Int64(0)});
    EXPECT_NE(s.ToString().find("(SQLSTATE 22012)"), std::string::npos)
        << s.ToString();
  }
  EXPECT_TRUE(conn->reusable());
  PG_ASSERT_OK(conn->ExecText("SELECT 1"));
}

TEST_F(PostgresErrorsTest, PoolReconnectsAfterAServerCrash) {
  StoreUri uri;
  PG_ASSERT_OK(ParseStoreUri(ClusterUri(), &uri));
  ConnectionPool pool(uri.conninfo, uri.redacted, 2, 0);
  {
    Lease lease;
    PG_ASSERT_OK(pool.Acquire(&lease));
    PG_ASSERT_OK(lease->ExecText("SELECT 1"));
  }
  EXPECT_EQ(pool.open_connections(), 1u);
  // This session would not survive the restart either, so admin_ is unusable for the rest of the
  // test.
  admin_.reset();
  testing::RestartCluster();
  {
    // The idle connection died with the server: its statement fails, and
    // the pool drops it when it comes back.
    Lease lease;
    // Acquire succeeds although the connection is dead: the loss surfaces at the first statement,
    // so a caller must expect an IOError even on a fresh lease.
    PG_ASSERT_OK(pool.Acquire(&lease));
    const rocksdb::Status s = lease->ExecText("SELECT 1");
    EXPECT_TRUE(s.IsIOError()) << s.ToString();
  }
  EXPECT_EQ(pool.open_connections(), 0u);
  Lease lease;
  PG_ASSERT_OK(pool.Acquire(&lease));
  PG_ASSERT_OK(lease->ExecText("SELECT 1"));
  EXPECT_EQ(pool.open_connections(), 1u);
}

TEST_F(PostgresErrorsTest, PoolNeverExceedsItsSize) {
  StoreUri uri;
  PG_ASSERT_OK(ParseStoreUri(ClusterUri(), &uri));
  constexpr size_t kSize = 2;
  ConnectionPool pool(uri.conninfo, uri.redacted, kSize, 0);
  std::atomic<int> leased{0}, most{0}, failures{0};
  std::vector<std::thread> threads;
  // Six threads compete for two connections, so some have to wait. Since failures must stay 0,
  // Acquire has to wait for a free connection and not return an error.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 30; ++i) {
        Lease lease;
        if (!pool.Acquire(&lease).ok()) {
          ++failures;
          continue;
        }
        // Counted after Acquire and uncounted before the lease is returned, so the tally never
        // exceeds the leases really held and cannot report a false excess.
        const int now = ++leased;
        int seen = most.load();
        // Raises the maximum without a lock. A failed exchange reloads seen: with now at 2 and
        // seen at 1, if another thread stores 2 first, seen becomes 2 and the loop ends.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        if (!lease->ExecText("SELECT 1").ok()) ++failures;
        --leased;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(most.load(), static_cast<int>(kSize));
  EXPECT_LE(pool.open_connections(), kSize);
  // A pool of size 0 could never hand out a connection, so Acquire must refuse at once and not
  // wait.
  ConnectionPool empty(uri.conninfo, uri.redacted, 0, 0);
  Lease lease;
  EXPECT_TRUE(empty.Acquire(&lease).IsInvalidArgument());
}

TEST_F(PostgresErrorsTest, RefusedConnectionNamesNoPassword) {
  StoreUri uri;
  // The socket directory does not exist, so connecting fails without needing a server.
  PG_ASSERT_OK(ParseStoreUri(
      "postgresql://app:hunter2@/db?host=/nonexistent/socket&store=s", &uri));
  std::unique_ptr<Connection> conn;
  const rocksdb::Status s =
      Connection::Open(uri.conninfo, uri.redacted, 0, &conn);
  EXPECT_TRUE(s.IsIOError());
  EXPECT_EQ(s.ToString().find("hunter2"), std::string::npos) << s.ToString();
  // The redacted form still names the user, database and host, so the error stays useful; only the
  // password and its colon are gone from before the @.
  EXPECT_NE(s.ToString().find("cannot connect to PostgreSQL at "
                              "postgresql://app@/db?host=/nonexistent/socket"),
            std::string::npos)
      << s.ToString();
}

}  // namespace
}  // namespace pg
}  // namespace internal
}  // namespace vellamor
