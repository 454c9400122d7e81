// Copyright 2026 The Vellamor Authors.

#include "exceptions.h"

#include <string>

#include "keys.h"
#include "messages.h"

namespace py = pybind11;

namespace vellamor {
namespace python {
namespace {

// Process-wide references to the exception classes, set once by
// RegisterExceptions and never released.
PyObject* vellamor_error = nullptr;
PyObject* not_found_error = nullptr;
PyObject* invalid_argument_error = nullptr;
PyObject* io_error = nullptr;
PyObject* corruption_error = nullptr;
PyObject* busy_error = nullptr;
PyObject* timed_out_error = nullptr;
PyObject* not_supported_error = nullptr;

// Creates the class `qualified_name` (module "vellamor") deriving from
// `base`, keeps the new reference in `*slot` and sets it on `m` under the
// part of the name after the dot.
void MakeException(py::module_& m, const char* qualified_name, PyObject* base,
                   PyObject** slot) {
  PyObject* cls = PyErr_NewException(qualified_name, base, nullptr);
  if (cls == nullptr) throw py::error_already_set();
  *slot = cls;
  const std::string name(qualified_name);
  m.attr(name.substr(name.find('.') + 1).c_str()) = py::handle(cls);
}

PyObject* ExceptionFor(rocksdb::Status::Code code) {
  switch (code) {
    case rocksdb::Status::kNotFound:
      return not_found_error;
    case rocksdb::Status::kInvalidArgument:
      return invalid_argument_error;
    case rocksdb::Status::kIOError:
      return io_error;
    case rocksdb::Status::kCorruption:
      return corruption_error;
    case rocksdb::Status::kBusy:
    case rocksdb::Status::kTryAgain:
      return busy_error;
    case rocksdb::Status::kTimedOut:
      return timed_out_error;
    case rocksdb::Status::kNotSupported:
      return not_supported_error;
    default:
      return vellamor_error;
  }
}

// Raises `cls` with `message` as its single argument. The message is decoded
// as UTF-8 with its full length (embedded NUL bytes are kept); bytes that are
// not valid UTF-8, which a key given as bytes or a path may carry, appear as
// backslash escapes instead of making the raise itself fail.
[[noreturn]] void Raise(PyObject* cls, const std::string& message) {
  PyObject* text = PyUnicode_DecodeUTF8(message.data(),
                                        static_cast<Py_ssize_t>(message.size()),
                                        "backslashreplace");
  if (text != nullptr) {
    PyErr_SetObject(cls, text);
    Py_DECREF(text);
  }
  throw py::error_already_set();
}

// Raises NotFoundError "Key not found: " followed by `key` in the form that
// listings give it (surrogateescape), so the key in the message is one that
// every call taking a key accepts.
[[noreturn]] void RaiseKeyNotFound(std::string_view key) {
  const py::object text = py::str(msg::kKeyNotFoundPrefix) + DecodeKey(key);
  PyErr_SetObject(not_found_error, text.ptr());
  throw py::error_already_set();
}

}  // namespace

void RegisterExceptions(py::module_& m) {
  MakeException(m, "vellamor.VellamorError", PyExc_Exception, &vellamor_error);
  MakeException(m, "vellamor.NotFoundError", vellamor_error, &not_found_error);
  MakeException(m, "vellamor.InvalidArgumentError", vellamor_error,
                &invalid_argument_error);
  MakeException(m, "vellamor.IOError", vellamor_error, &io_error);
  MakeException(m, "vellamor.CorruptionError", vellamor_error,
                &corruption_error);
  MakeException(m, "vellamor.BusyError", vellamor_error, &busy_error);
  MakeException(m, "vellamor.TimedOutError", vellamor_error, &timed_out_error);
}

void RegisterNotSupportedError(py::module_& m) {
  MakeException(m, "vellamor.NotSupportedError", vellamor_error,
                &not_supported_error);
}

void CheckStatus(const rocksdb::Status& status) {
  if (status.ok()) return;
  Raise(ExceptionFor(status.code()), status.ToString());
}

void CheckKeyStatus(const rocksdb::Status& status, std::string_view key) {
  if (status.ok()) return;
  if (status.IsNotFound()) RaiseKeyNotFound(key);
  CheckStatus(status);
}

}  // namespace python
}  // namespace vellamor
