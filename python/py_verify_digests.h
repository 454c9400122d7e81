// Copyright 2026 The Vellamor Authors.
//
// Store.verify_digests: the engine's VerifyDigests from Python, with the
// interpreter lock released while the worker threads read and hash.

#ifndef VELLAMOR_PYTHON_PY_VERIFY_DIGESTS_H_
#define VELLAMOR_PYTHON_PY_VERIFY_DIGESTS_H_

#include <pybind11/pybind11.h>

namespace vellamor {
namespace python {

// Adds the method `verify_digests` to the class `Store` of `m`. Needs Store
// to be registered.
void RegisterVerifyDigests(pybind11::module_& m);

}  // namespace python
}  // namespace vellamor

#endif  // VELLAMOR_PYTHON_PY_VERIFY_DIGESTS_H_
