// Copyright 2026 The Vellamor Authors.
//
// Bindings of the engine's enumerations and plain records.

#ifndef VELLAMOR_PYTHON_RECORDS_H_
#define VELLAMOR_PYTHON_RECORDS_H_

#include <pybind11/pybind11.h>

namespace vellamor {
namespace python {

// Registers DedupMode and then NormalizationMode on `m`.
void RegisterEnums(pybind11::module_& m);

// Registers Options and then HealthStats on `m`. Needs the enumerations.
void RegisterRecords(pybind11::module_& m);

}  // namespace python
}  // namespace vellamor

#endif  // VELLAMOR_PYTHON_RECORDS_H_
