// Copyright 2026 The Vellamor Authors.
//
// PathArg is a store path argument as the engine takes it: a byte string. Its
// converter accepts what Python's own file functions accept: a str (encoded
// as os.fsencode does: the file-system encoding with surrogateescape, so the
// str that Store.path gives for a path that is not valid UTF-8 names the same
// directory), a bytes or bytearray object (byte for byte), and any os.PathLike
// object, whose __fspath__() result is taken by the same rules. A str that
// has no such encoding (a lone surrogate surrogateescape did not make) does
// not convert.
// Any other object does not convert, so the call fails with the binding
// layer's TypeError for incompatible arguments; an exception raised by
// __fspath__ itself, or its TypeError for a result that is neither str nor
// bytes, reaches the caller unchanged.

#ifndef VELLAMOR_PYTHON_PATH_ARG_H_
#define VELLAMOR_PYTHON_PATH_ARG_H_

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace vellamor {
namespace python {

struct PathArg {
  std::string bytes;
};

// `bytes` (a path as the engine gives it) decoded by the rule of os.fsdecode:
// the file-system encoding with surrogateescape, so that the str names the
// same file as a PathArg. Never fails on any input. Requires the interpreter
// lock.
inline pybind11::str DecodePath(std::string_view bytes) {
  PyObject* text = PyUnicode_DecodeFSDefaultAndSize(
      bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
  if (text == nullptr) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::str>(text);
}

}  // namespace python
}  // namespace vellamor

namespace pybind11 {
namespace detail {

template <>
struct type_caster<vellamor::python::PathArg> {
 public:
  PYBIND11_TYPE_CASTER(vellamor::python::PathArg,
                       const_name("str | bytes | os.PathLike"));

  bool load(handle source, bool /*convert*/) {
    if (!source) return false;
    if (PyBytes_Check(source.ptr()) || PyByteArray_Check(source.ptr()) ||
        PyUnicode_Check(source.ptr())) {
      return LoadBytes(source);
    }
    // Only objects that declare the protocol go to PyOS_FSPath, so that a
    // plain wrong type is refused like any other argument that does not
    // convert.
    if (!hasattr(source, "__fspath__")) return false;
    object path = reinterpret_steal<object>(PyOS_FSPath(source.ptr()));
    if (!path) throw error_already_set();
    return LoadBytes(path);
  }

 private:
  // str, bytes or bytearray into value.bytes.
  bool LoadBytes(handle source) {
    if (PyBytes_Check(source.ptr())) {
      value.bytes.assign(PyBytes_AS_STRING(source.ptr()),
                         static_cast<size_t>(PyBytes_GET_SIZE(source.ptr())));
      return true;
    }
    if (PyByteArray_Check(source.ptr())) {
      value.bytes.assign(
          PyByteArray_AS_STRING(source.ptr()),
          static_cast<size_t>(PyByteArray_GET_SIZE(source.ptr())));
      return true;
    }
    object encoded =
        reinterpret_steal<object>(PyUnicode_EncodeFSDefault(source.ptr()));
    if (!encoded) {
      PyErr_Clear();
      return false;
    }
    value.bytes.assign(PyBytes_AS_STRING(encoded.ptr()),
                       static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())));
    return true;
  }
};

}  // namespace detail
}  // namespace pybind11

#endif  // VELLAMOR_PYTHON_PATH_ARG_H_
