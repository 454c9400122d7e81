// Copyright 2026 The Vellamor Authors.
//
// Repairer: runs the repairs the check planned (repair.h), after its walks.
// No repair removes a value: an object whose value exists is completed,
// never dropped.

#ifndef VELLAMOR_SRC_CHECK_REPAIRER_H_
#define VELLAMOR_SRC_CHECK_REPAIRER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "check/check_target.h"
#include "check/repair.h"
#include "check/value_hasher.h"
#include "internal/object_meta.h"
#include "rocksdb/utilities/transaction_db.h"
#include "store_state.h"

namespace vellamor {
namespace internal {
namespace check {

class Repairer {
 public:
  // `rebuild_times` maps each object whose metadata is rebuilt to the latest
  // time of an LRU entry naming it (0 when none), which becomes its access
  // time. Every argument must outlive the repairer.
  Repairer(const CheckTarget& target, const ValueHasher& hasher,
           const std::unordered_map<std::string, uint64_t>& rebuild_times);

  // Runs one repair; true when its problem is gone afterwards.
  bool Run(const Repair& repair);

  // Sets the counts of the objects `ids` to the number of keys that name
  // each, with one scan of the keys; false when any of them could not be
  // recounted (nothing is then changed).
  bool RecountBatch(std::vector<std::string> ids);

 private:
  bool Do(const SetByteTotal& r);
  bool Do(const DropRemnants& r);
  bool Do(const RebuildMeta& r);
  bool Do(const RewriteHash& r);
  bool Do(const RewriteSize& r);
  bool Do(const Recount& r);
  bool Do(const DropKey& r);
  bool Do(const FixDedup& r);
  bool Do(const AddDedup& r);
  bool Do(const AddLru& r);
  bool Do(const DropLru& r);

  std::unique_ptr<rocksdb::Transaction> Begin() const {
    return std::unique_ptr<rocksdb::Transaction>(
        t_.db->BeginTransaction(rocksdb::WriteOptions(), txn_options_));
  }
  // Changes the running total by the difference of two recorded sizes.
  void AdjustTotal(uint64_t old_size, uint64_t new_size) const;

  const CheckTarget& t_;
  const ValueHasher& hasher_;
  const std::unordered_map<std::string, uint64_t>& rebuild_times_;
  const rocksdb::TransactionOptions txn_options_;
};

// Reads `key` of `family` with an exclusive lock held to the end of `txn`.
Status LockedGet(rocksdb::Transaction* txn, rocksdb::ColumnFamilyHandle* family,
                 std::string_view key, std::string* value);

// Reads and parses well-formed metadata under lock: OK with `*meta` filled,
// NotFound when the record is missing, Corruption when it is malformed, or
// the read's failure. The record's bytes go to `*raw` when that is not null.
Status LockedMeta(rocksdb::Transaction* txn, const StoreFamilies& families,
                  std::string_view id, ObjectMeta* meta,
                  std::string* raw = nullptr);

}  // namespace check
}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_CHECK_REPAIRER_H_
