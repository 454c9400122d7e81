// Copyright 2026 The Vellamor Authors.

#include "keys.h"

namespace py = pybind11;

namespace vellamor {
namespace python {

py::str DecodeKey(std::string_view bytes) {
  PyObject* text = PyUnicode_DecodeUTF8(
      bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogateescape");
  if (text == nullptr) throw py::error_already_set();
  // PyUnicode_DecodeUTF8 returns a new reference, so the str takes it over without another
  // increment; borrowing here would leak one object per key.
  return py::reinterpret_steal<py::str>(text);
}

bool EncodeKey(py::handle text, std::string* bytes) {
  if (!PyUnicode_Check(text.ptr())) return false;
  // Text without surrogates, the usual case, has a cached UTF-8 form.
  Py_ssize_t size = 0;
  // The buffer belongs to the str object: it is copied below and must not be freed.
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (utf8 != nullptr) {
    bytes->assign(utf8, static_cast<size_t>(size));
    return true;
  }
  // The failed call left a UnicodeEncodeError set, which must be gone before the next Python call.
  PyErr_Clear();
  PyObject* encoded =
      PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogateescape");
  if (encoded == nullptr) {
    PyErr_Clear();
    return false;
  }
  bytes->assign(PyBytes_AS_STRING(encoded),
                static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
  Py_DECREF(encoded);
  return true;
}

}  // namespace python
}  // namespace vellamor
