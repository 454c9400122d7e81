// Copyright 2026 The Vellamor Authors.

#include "values.h"

#include "messages.h"

namespace py = pybind11;

namespace vellamor {
namespace python {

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
  if (utf8 == nullptr) {
    py::raise_from(PyExc_TypeError, msg::kValueNotValidText);
    throw py::error_already_set();
  }
  return std::string_view(utf8, static_cast<size_t>(size));
}

}  // namespace python
}  // namespace vellamor
