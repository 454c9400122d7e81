// Copyright 2026 The Vellamor Authors.
//
// The extension module `_vellamor`. The body sets the module attributes in a
// fixed order: docstring, exception classes, enumerations, records, Store,
// version, feature flags, Batch, NotSupportedError and the test-only probe
// `_testing`.

#include <pybind11/pybind11.h>

#include "docstrings.h"
#include "exceptions.h"
#include "py_batch.h"
#include "py_ingest.h"
#include "py_store.h"
#include "py_verify_digests.h"
#include "records.h"
#include "release_probe.h"

#ifndef VELLAMOR_VERSION
#error "VELLAMOR_VERSION must be defined by the build"
#endif

namespace py = pybind11;

PYBIND11_MODULE(_vellamor, m) {
  m.doc() = vellamor::python::doc::kModule;
  vellamor::python::RegisterExceptions(m);
  vellamor::python::RegisterEnums(m);
  vellamor::python::RegisterRecords(m);
  vellamor::python::RegisterStore(m);
  vellamor::python::RegisterIngest(m);
  vellamor::python::RegisterVerifyDigests(m);
  m.attr("__version__") = VELLAMOR_VERSION;
  m.attr("SEMANTIC_AVAILABLE") = false;
  m.attr("SERVER_AVAILABLE") = false;
  vellamor::python::RegisterBatch(m);
  vellamor::python::RegisterNotSupportedError(m);
  vellamor::python::release_probe::Register(m);
}
