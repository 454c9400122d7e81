// Copyright 2026 The Vellamor Authors.

#include "py_batch.h"

#include <utility>

#include "docstrings.h"
#include "instance_guard.h"
#include "messages.h"
#include "values.h"

namespace py = pybind11;

namespace vellamor {
namespace python {

void PyBatch::EnsureUsable() const {
  if (finished_) throw py::value_error(msg::kBatchIsFinished);
}

void PyBatch::Put(const Key& key, const py::object& value) {
  EnsureUsable();
  batch_.Put(key.bytes, ValueView(value));
}

void PyBatch::Delete(const Key& key) {
  EnsureUsable();
  batch_.Delete(key.bytes);
}

void PyBatch::WriteGathered() {
  // The engine call releases the interpreter lock, and another thread may
  // add to this batch meanwhile: what is written is taken out first, and
  // the operations added meanwhile start the next batch.
  WriteBatch gathered;
  std::swap(gathered, batch_);
  try {
    store_->Write(gathered);
  } catch (...) {
    // Nothing was written: the batch holds its operations again, the ones
    // added meanwhile after them.
    for (const WriteBatch::Operation& op : batch_.operations()) {
      if (op.type == WriteBatch::OpType::kPut) {
        gathered.Put(op.key, op.value);
      } else {
        gathered.Delete(op.key);
      }
    }
    std::swap(gathered, batch_);
    throw;
  }
}

void PyBatch::Commit() {
  EnsureUsable();
  WriteGathered();
}

void PyBatch::Clear() { batch_.Clear(); }

PyBatch& PyBatch::Enter() {
  EnsureUsable();
  return *this;
}

void PyBatch::Exit(const py::object& exc_type, const py::object& /*exc_value*/,
                   const py::object& /*traceback*/) {
  if (finished_) return;
  if (!exc_type.is_none()) {
    batch_.Clear();
    finished_ = true;
    return;
  }
  // Finished whether or not the commit succeeds: the block is over.
  finished_ = true;
  WriteGathered();
}

void RegisterBatch(py::module_& m) {
  auto cls =
      py::class_<PyBatch, std::shared_ptr<PyBatch>>(m, "Batch", doc::kBatch);
  cls.def("put", &PyBatch::Put, py::arg("key"), py::arg("value"),
          doc::kBatchPut)
      .def("delete", &PyBatch::Delete, py::arg("key"), doc::kBatchDelete)
      .def("commit", &PyBatch::Commit, doc::kBatchCommit)
      .def("clear", &PyBatch::Clear, doc::kBatchClear)
      .def("__len__", &PyBatch::Len)
      .def("__enter__", &PyBatch::Enter, py::return_value_policy::reference)
      .def("__exit__", &PyBatch::Exit);
  RefuseInstancesWithoutConstructor(cls);

  // Store.batch is added here, once Batch is known, so that its signature
  // names the class.
  auto store_cls =
      py::reinterpret_borrow<py::class_<PyStore, std::shared_ptr<PyStore>>>(
          py::type::of<PyStore>());
  store_cls.def(
      "batch",
      [](PyStore& self) {
        self.EnsureOpen();
        return std::make_shared<PyBatch>(self.shared_from_this());
      },
      doc::kBatchMethod);
}

}  // namespace python
}  // namespace vellamor
