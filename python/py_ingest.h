// Copyright 2026 The Vellamor Authors.
//
// Store.ingest: the engine's Ingest from Python, with the interpreter lock
// released while the worker threads read, hash and store.

#ifndef VELLAMOR_PYTHON_PY_INGEST_H_
#define VELLAMOR_PYTHON_PY_INGEST_H_

#include <pybind11/pybind11.h>

namespace vellamor {
namespace python {

// Adds the method `ingest` to the class `Store` of `m`. Needs Store to be
// registered.
void RegisterIngest(pybind11::module_& m);

}  // namespace python
}  // namespace vellamor

#endif  // VELLAMOR_PYTHON_PY_INGEST_H_
