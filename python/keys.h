// Copyright 2026 The Vellamor Authors.
//
// Keys between Python and the engine. Keys are arbitrary bytes; on the Python
// side they are given as bytes, bytearray or str, and come back as str. The
// str form uses the `surrogateescape` rule of os.listdir and os.fsdecode:
// valid UTF-8 decodes as usual, and every byte that is not part of valid
// UTF-8 becomes a lone surrogate U+DC80..U+DCFF, which encoding turns back
// into that byte. So every key the store lists round-trips through every
// call that takes a key.

#ifndef VELLAMOR_PYTHON_KEYS_H_
#define VELLAMOR_PYTHON_KEYS_H_

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <utility>

namespace vellamor {
namespace python {

// The bytes of one key. As a parameter type it accepts bytes and bytearray
// byte for byte and str through surrogateescape (a str that holds other lone
// surrogates does not convert, so the call fails with the binding layer's
// TypeError); as a result type it becomes a str by the same rule.
struct Key {
  std::string bytes;
};

// `bytes` decoded as UTF-8 with surrogateescape: never fails on any input.
// Requires the interpreter lock.
pybind11::str DecodeKey(std::string_view bytes);

// Encodes `text` back into key bytes with surrogateescape; false, with no
// Python error set, when `text` is not a str or holds a lone surrogate that
// surrogateescape did not make. Requires the interpreter lock.
bool EncodeKey(pybind11::handle text, std::string* bytes);

}  // namespace python
}  // namespace vellamor

namespace pybind11 {
namespace detail {

template <>
struct type_caster<vellamor::python::Key> {
  PYBIND11_TYPE_CASTER(vellamor::python::Key, const_name("str"));

  bool load(handle source, bool /*convert*/) {
    PyObject* object = source.ptr();
    if (PyBytes_Check(object)) {
      value.bytes.assign(PyBytes_AS_STRING(object),
                         static_cast<size_t>(PyBytes_GET_SIZE(object)));
      return true;
    }
    if (PyByteArray_Check(object)) {
      value.bytes.assign(PyByteArray_AS_STRING(object),
                         static_cast<size_t>(PyByteArray_GET_SIZE(object)));
      return true;
    }
    return vellamor::python::EncodeKey(source, &value.bytes);
  }

  static handle cast(const vellamor::python::Key& key,
                     return_value_policy /*policy*/, handle /*parent*/) {
    return vellamor::python::DecodeKey(key.bytes).release();
  }
};

}  // namespace detail
}  // namespace pybind11

#endif  // VELLAMOR_PYTHON_KEYS_H_
