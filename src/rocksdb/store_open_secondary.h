// Copyright 2026 The Vellamor Authors.
//
// The read-only open: a RocksDB secondary instance over the store's files
// (see reader_state.h).

#ifndef VELLAMOR_SRC_STORE_OPEN_SECONDARY_H_
#define VELLAMOR_SRC_STORE_OPEN_SECONDARY_H_

#include <string>
#include <vector>

#include "rocksdb/db.h"
#include "rocksdb/options.h"
#include "rocksdb/status.h"
#include "rocksdb/utilities/transaction_db.h"
#include "store_state.h"
#include "vellamor/options.h"

namespace vellamor {
namespace internal {

// Opens the store at `path` read-only with the column families of
// `descriptors`, for `state` (whose environment, cache and statistics are
// set): makes the private working directory, opens the secondary instance
// with `db_options` (the environment and statistics among them) and sets
// `state->reader`. On success `*db` is the database, behind the transaction
// database interface that the store's calls use (it begins no transactions
// and holds no locks), and `*handles` its families in descriptor order. On
// failure nothing is left: neither the directory nor `state->reader`.
rocksdb::Status OpenSecondary(
    const std::string& path, const Options& options,
    rocksdb::DBOptions db_options,
    const std::vector<rocksdb::ColumnFamilyDescriptor>& descriptors,
    StoreState* state, std::vector<rocksdb::ColumnFamilyHandle*>* handles,
    rocksdb::TransactionDB** db);

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_STORE_OPEN_SECONDARY_H_
