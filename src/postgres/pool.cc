// Copyright 2026 The Vellamor Authors.

#include "postgres/pool.h"

#include <utility>

#include "postgres/pg_messages.h"

namespace vellamor {
namespace internal {
namespace pg {

// Lends connections to one operation at a time and takes them back through Lease. Acquire reuses
// an idle connection or reserves a place and connects; GiveBack keeps a reusable one or frees its
// place, then wakes a waiter. The mutex guards the idle list and the count, but is not held while
// connecting.
Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    if (pool_ != nullptr) pool_->GiveBack(std::move(conn_));
    pool_ = other.pool_;
    conn_ = std::move(other.conn_);
    other.pool_ = nullptr;
  }
  return *this;
}

Lease::~Lease() {
  if (pool_ != nullptr) pool_->GiveBack(std::move(conn_));
}

ConnectionPool::ConnectionPool(std::string conninfo, std::string redacted,
                               size_t size, const SessionSettings& settings)
    : conninfo_(std::move(conninfo)),
      redacted_(std::move(redacted)),
      size_(size),
      settings_(settings) {}

rocksdb::Status ConnectionPool::Acquire(Lease* out) {
  // With size 0 the wait below could never end.
  if (size_ == 0) return rocksdb::Status::InvalidArgument(msg::kPoolSizeZero);
  {
    std::unique_lock<std::mutex> lock(mu_);
    returned_.wait(lock, [this] { return !idle_.empty() || open_ < size_; });
    if (!idle_.empty()) {
      // The one given back last is taken first.
      std::unique_ptr<Connection> conn = std::move(idle_.back());
      idle_.pop_back();
      *out = Lease(this, std::move(conn));
      return rocksdb::Status::OK();
    }
    ++open_;  // a place for the connection made below, outside the lock
  }
  std::unique_ptr<Connection> conn;
  rocksdb::Status status =
      Connection::Open(conninfo_, redacted_, settings_, &conn);
  if (!status.ok()) {
    // Frees the reserved place; otherwise each failed connect would shrink the pool by one.
    GiveBack(nullptr);
    return status;
  }
  *out = Lease(this, std::move(conn));
  return rocksdb::Status::OK();
}

void ConnectionPool::GiveBack(std::unique_ptr<Connection> conn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Null stands for a place whose connection was never made.
    if (conn != nullptr && conn->reusable()) {
      idle_.push_back(std::move(conn));
    } else {
      --open_;
    }
  }
  returned_.notify_one();
  // A lost (or unfinished) connection is closed here, outside the lock.
}

size_t ConnectionPool::open_connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

}  // namespace pg
}  // namespace internal
}  // namespace vellamor
