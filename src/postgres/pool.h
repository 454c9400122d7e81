// Copyright 2026 The Vellamor Authors.
//
// A small thread-safe pool of connections to one database. A thread takes a
// connection for one operation and gives it back when the operation ends
// (a Lease does both); at most `size` connections exist at once, and a
// thread that finds them all taken waits for one to come back. Connections
// are made on demand, and one that was lost (a server restart, a network
// failure) is dropped when given back, so that the next operation connects
// afresh: the pool reconnects by itself once the server is back.

#ifndef VELLAMOR_SRC_POSTGRES_POOL_H_
#define VELLAMOR_SRC_POSTGRES_POOL_H_

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "postgres/connection.h"
#include "rocksdb/status.h"

namespace vellamor {
namespace internal {
namespace pg {

class ConnectionPool;

// One connection taken from a pool, given back on destruction.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& other) noexcept
      : pool_(other.pool_), conn_(std::move(other.conn_)) {
    other.pool_ = nullptr;
  }
  Lease& operator=(Lease&& other) noexcept;
  ~Lease();

  Connection* operator->() const { return conn_.get(); }
  Connection* get() const { return conn_.get(); }

 private:
  friend class ConnectionPool;
  Lease(ConnectionPool* pool, std::unique_ptr<Connection> conn)
      : pool_(pool), conn_(std::move(conn)) {}

  ConnectionPool* pool_ = nullptr;
  std::unique_ptr<Connection> conn_;
};

class ConnectionPool {
 public:
  // `conninfo`, `redacted` and `settings` as for Connection::Open; `size`
  // >= 1.
  ConnectionPool(std::string conninfo, std::string redacted, size_t size,
                 const SessionSettings& settings);
  ConnectionPool(std::string conninfo, std::string redacted, size_t size,
                 uint64_t lock_timeout_ms)
      : ConnectionPool(std::move(conninfo), std::move(redacted), size,
                       SessionSettings{lock_timeout_ms, 0, false}) {}
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  // Every lease must have been given back.
  ~ConnectionPool() = default;

  // Takes an idle connection, or makes one when fewer than `size` exist, or
  // waits for one to be given back. Returns: OK; InvalidArgument when the
  // pool's size is 0; IOError when a new connection cannot be made.
  rocksdb::Status Acquire(Lease* out);

  // Connections that exist (idle and leased), for tests.
  size_t open_connections() const;

 private:
  friend class Lease;
  void GiveBack(std::unique_ptr<Connection> conn);

  const std::string conninfo_;
  const std::string redacted_;
  const size_t size_;
  const SessionSettings settings_;
  mutable std::mutex mu_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mu_
  size_t open_ = 0;                                // guarded by mu_
};

}  // namespace pg
}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_POSTGRES_POOL_H_
