// Copyright 2026 The Vellamor Authors.
//
// PyBatch is the native object behind the Python class `Batch`: the puts and
// deletes gathered for one store, which it commits through the store's Write
// (so it follows the store's lock protocol, stated in py_store.h). Used as a
// context manager, it commits when the block ends and drops what it holds
// when the block raises; after the block it refuses further use.

#ifndef VELLAMOR_PYTHON_PY_BATCH_H_
#define VELLAMOR_PYTHON_PY_BATCH_H_

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>

#include "keys.h"
#include "py_store.h"
#include "vellamor/write_batch.h"

namespace vellamor {
namespace python {

class PyBatch {
 public:
  explicit PyBatch(std::shared_ptr<PyStore> store) : store_(std::move(store)) {}

  PyBatch(const PyBatch&) = delete;
  PyBatch& operator=(const PyBatch&) = delete;

  // Adds the put of `value` (bytes, or str as UTF-8) under `key`. Raises
  // TypeError for a value of another type, ValueError "Batch is finished"
  // after the block that used it ended.
  void Put(const Key& key, const pybind11::object& value);

  // Adds the delete of `key`; a key that does not exist when the batch is
  // committed is left alone. Raises as Put.
  void Delete(const Key& key);

  // Commits every operation gathered so far as one transaction and empties
  // the batch, which stays usable. Raises the store's exception when the
  // write fails (nothing of it is then applied, and the operations stay),
  // ValueError "Store is closed", or ValueError "Batch is finished".
  void Commit();

  // Drops every operation gathered so far.
  void Clear();

  size_t Len() const { return batch_.size(); }

  // Context manager: Enter returns this batch; Exit commits when no
  // exception is propagating and drops the operations otherwise, and then
  // finishes the batch. Exit never swallows the exception.
  PyBatch& Enter();
  void Exit(const pybind11::object& exc_type, const pybind11::object& exc_value,
            const pybind11::object& traceback);

 private:
  void EnsureUsable() const;

  // Writes the operations gathered so far and leaves the batch empty, or
  // raises with the batch as it was (and what other threads added meanwhile
  // after it).
  void WriteGathered();

  const std::shared_ptr<PyStore> store_;
  WriteBatch batch_;
  bool finished_ = false;
};

// Registers the class `Batch` on `m`, and Store.batch. Needs Store to be
// registered.
void RegisterBatch(pybind11::module_& m);

}  // namespace python
}  // namespace vellamor

#endif  // VELLAMOR_PYTHON_PY_BATCH_H_
