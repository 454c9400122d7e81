// Copyright 2026 The Vellamor Authors.
//
// TransactionPool keeps a store's idle write transactions for reuse. A
// transaction begun again through BeginTransaction(..., old_txn) keeps its
// allocations, above all the write batch's buffer, so a writer that takes one
// from the pool does not allocate them afresh on every call.
//
// The pool belongs to the store's state and is emptied by Close before the
// database goes, so no pooled transaction outlives its database; each store
// has its own pool, so a transaction never moves between stores. A
// transaction is used by the one caller that took it until it is given back.

#ifndef VELLAMOR_SRC_TXN_POOL_H_
#define VELLAMOR_SRC_TXN_POOL_H_

#include <cstddef>
#include <memory>
#include <vector>

#include "mutex.h"
#include "rocksdb/utilities/transaction.h"
#include "thread_annotations.h"

namespace vellamor {
namespace internal {

class TransactionPool {
 public:
  // Idle transactions kept at most; more are destroyed when given back.
  static constexpr size_t kMaxIdle = 64;
  // A transaction whose write batch grew beyond this many bytes is destroyed
  // when given back, so that one large batch does not keep its buffer for
  // the life of the store.
  static constexpr size_t kMaxBatchBytes = size_t{1} << 20;

  TransactionPool() = default;
  TransactionPool(const TransactionPool&) = delete;
  TransactionPool& operator=(const TransactionPool&) = delete;

  // An idle transaction, or null when there is none. The caller passes it to
  // BeginTransaction as the transaction to reuse. Thread-safe.
  std::unique_ptr<rocksdb::Transaction> Take() EXCLUDES(mu_);

  // Takes back `txn` (may be null) after its last use: a transaction that
  // did not commit is rolled back first, which releases its locks. It is
  // destroyed instead when it cannot be rolled back, when its batch grew
  // beyond kMaxBatchBytes (`batch_bytes`, the largest size it reached) or
  // when kMaxIdle are idle already. Thread-safe.
  void Give(std::unique_ptr<rocksdb::Transaction> txn, size_t batch_bytes)
      EXCLUDES(mu_);

  // Destroys every idle transaction; called before the database closes.
  void Clear() EXCLUDES(mu_);

  // Number of idle transactions.
  size_t idle() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::vector<std::unique_ptr<rocksdb::Transaction>> idle_ GUARDED_BY(mu_);
};

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_TXN_POOL_H_
