// Copyright 2026 The Vellamor Authors.

#include "values.h"

#include "messages.h"

namespace py = pybind11;

namespace vellamor {
namespace python {

// Moves values between Python objects and engine bytes through the C API, letting failures leave
// as C++ exceptions that pybind11 turns back into Python ones. Incoming values are viewed in
// place, while outgoing ones are copied into new objects.
std::string_view ValueView(const py::handle& value) {
  if (PyBytes_Check(value.ptr())) {
    return std::string_view(PyBytes_AS_STRING(value.ptr()),
                            static_cast<size_t>(PyBytes_GET_SIZE(value.ptr())));
  }
  if (!PyUnicode_Check(value.ptr())) {
    throw py::type_error(msg::kValueMustBeBytesOrStr);
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  // The failed conversion has left a Python error pending. raise_from makes it the cause of the
  // TypeError, and error_already_set then carries the result out.
  if (utf8 == nullptr) {
    py::raise_from(PyExc_TypeError, msg::kValueNotValidText);
    throw py::error_already_set();
  }
  return std::string_view(utf8, static_cast<size_t>(size));
}

py::object ValueToPython(std::string_view value, bool decode) {
  if (!decode) return py::bytes(value.data(), value.size());
  PyObject* text = PyUnicode_DecodeUTF8(
      value.data(), static_cast<Py_ssize_t>(value.size()), nullptr);
  if (text == nullptr) throw py::error_already_set();
  // The decoder returned a new reference, so it is stolen here; borrowing would leak the string.
  return py::reinterpret_steal<py::str>(text);
}

std::pair<py::object, py::object> PairFrom(const py::handle& item,
                                           const char* message) {
  if (!PyTuple_Check(item.ptr()) && !PyList_Check(item.ptr())) {
    throw py::type_error(message);
  }
  const py::sequence pair = py::reinterpret_borrow<py::sequence>(item);
  if (pair.size() != 2) throw py::type_error(message);
  return {pair[0], pair[1]};
}

}  // namespace python
}  // namespace vellamor
