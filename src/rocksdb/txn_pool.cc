// Copyright 2026 The Vellamor Authors.

#include "txn_pool.h"

#include <utility>

namespace vellamor {
namespace internal {

std::unique_ptr<rocksdb::Transaction> TransactionPool::Take() {
  MutexLock lock(&mu_);
  if (idle_.empty()) return nullptr;
  // Last in, first out: the transaction given back most recently is reused first.
  std::unique_ptr<rocksdb::Transaction> txn = std::move(idle_.back());
  idle_.pop_back();
  return txn;
}

void TransactionPool::Give(std::unique_ptr<rocksdb::Transaction> txn,
                           size_t batch_bytes) {
  if (txn == nullptr || batch_bytes > kMaxBatchBytes) return;
  // Done before mu_ is taken, so a rollback does not hold up other callers.
  if (txn->GetState() != rocksdb::Transaction::COMMITTED &&
      !txn->Rollback().ok()) {
    return;
  }
  // Declared before the lock because locals are destroyed in reverse order: mu_ is released first.
  std::unique_ptr<rocksdb::Transaction> surplus;
  MutexLock lock(&mu_);
  if (idle_.size() >= kMaxIdle) {
    // Destroyed after the lock is let go.
    surplus = std::move(txn);
    return;
  }
  idle_.push_back(std::move(txn));
}

void TransactionPool::Clear() {
  // Outlives the inner scope, so the swapped-out transactions are destroyed without mu_ held.
  std::vector<std::unique_ptr<rocksdb::Transaction>> idle;
  {
    MutexLock lock(&mu_);
    idle.swap(idle_);
  }
}

// Other threads may change the count as soon as this returns.
size_t TransactionPool::idle() const {
  MutexLock lock(&mu_);
  return idle_.size();
}

}  // namespace internal
}  // namespace vellamor
