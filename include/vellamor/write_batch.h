// Copyright 2026 The Vellamor Authors.
//
// WriteBatch: puts and deletes that Store::Write commits together.

#ifndef VELLAMOR_INCLUDE_VELLAMOR_WRITE_BATCH_H_
#define VELLAMOR_INCLUDE_VELLAMOR_WRITE_BATCH_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellamor {

// A sequence of operations, each a put of a value under a key or a delete of
// a key, in the order they were added. Store::Write applies them in that
// order in one transaction, so a later operation on a key wins over an
// earlier one. The batch owns copies of every key and value it was given;
// the caller's bytes need not outlive the call that added them. Keys and
// values are arbitrary bytes, empty ones included. Not safe to change from
// several threads at once; a batch that is not being changed may be written
// by several threads, and to several stores, any number of times.
class WriteBatch {
 public:
  enum class OpType : uint8_t { kPut, kDelete };

  // One operation; `value` is empty for a delete.
  struct Operation {
    OpType type;
    std::string key;
    std::string value;
  };

  WriteBatch() = default;

  // Adds the put of `value` under `key`.
  void Put(std::string_view key, std::string_view value) {
    operations_.push_back(
        Operation{OpType::kPut, std::string(key), std::string(value)});
    key_bytes_ += key.size();
    value_bytes_ += value.size();
  }

  // Adds the delete of `key`. Deleting a key that does not exist (when the
  // batch is written) does nothing.
  void Delete(std::string_view key) {
    operations_.push_back(Operation{OpType::kDelete, std::string(key), {}});
    key_bytes_ += key.size();
  }

  // Removes every operation.
  void Clear() {
    operations_.clear();
    key_bytes_ = 0;
    value_bytes_ = 0;
  }

  // The operations, in the order they were added.
  const std::vector<Operation>& operations() const { return operations_; }
  size_t size() const { return operations_.size(); }
  bool empty() const { return operations_.empty(); }

  // The sums of the sizes of the keys of every operation and of the values
  // of the puts.
  uint64_t key_bytes() const { return key_bytes_; }
  uint64_t value_bytes() const { return value_bytes_; }

 private:
  std::vector<Operation> operations_;
  uint64_t key_bytes_ = 0;
  uint64_t value_bytes_ = 0;
};

}  // namespace vellamor

#endif  // VELLAMOR_INCLUDE_VELLAMOR_WRITE_BATCH_H_
