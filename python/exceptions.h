// Copyright 2026 The Vellamor Authors.
//
// The module's exception classes and the translation of engine statuses into
// them.

#ifndef VELLAMOR_PYTHON_EXCEPTIONS_H_
#define VELLAMOR_PYTHON_EXCEPTIONS_H_

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "rocksdb/status.h"

namespace vellamor {
namespace python {

// Creates the seven exception classes (VellamorError and its six subclasses)
// and sets each as an attribute of `m`, in hierarchy order. The classes live
// until the process ends. Requires the interpreter lock; called once, from the
// module body.
void RegisterExceptions(pybind11::module_& m);

// Creates NotSupportedError (a subclass of VellamorError, raised for a
// NotSupported status: a write call on a read-only store, say) and sets it on
// `m`. Called last from the module body, after every older attribute.
void RegisterNotSupportedError(pybind11::module_& m);

// Returns if `status` is OK. Otherwise raises the exception class that its
// code maps to, with the status text as the message, by setting the Python
// error indicator and throwing pybind11::error_already_set. Requires the
// interpreter lock.
void CheckStatus(const rocksdb::Status& status);

// As CheckStatus, except that a NotFound status raises NotFoundError with the
// message "Key not found: " followed by `key`, decoded as listings decode
// keys (UTF-8 with surrogateescape).
void CheckKeyStatus(const rocksdb::Status& status, std::string_view key);

}  // namespace python
}  // namespace vellamor

#endif  // VELLAMOR_PYTHON_EXCEPTIONS_H_
