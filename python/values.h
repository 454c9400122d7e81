// Copyright 2026 The Vellamor Authors.
//
// The conversion of the values, and of the pairs, that the binding's writers
// take.

#ifndef VELLAMOR_PYTHON_VALUES_H_
#define VELLAMOR_PYTHON_VALUES_H_

#include <pybind11/pybind11.h>

#include <string_view>
#include <utility>

namespace vellamor {
namespace python {

// The bytes of a value, as a view into the object itself: a bytes object's
// buffer, byte for byte, or the UTF-8 form that a str keeps once made. The
// view stays valid while the caller holds a reference to `value`, also with
// the interpreter lock released, since neither object can change. A str that
// has no UTF-8 form (it holds a lone surrogate) raises TypeError, the class a
// key that does not convert raises, with the UnicodeEncodeError as its cause;
// anything else raises TypeError "value must be bytes or str".
//
// Unlike keys, values take no surrogateescape: get(decode=True) decodes
// strictly, so a value given as text always reads back as that text, and
// binary data is given as bytes.
std::string_view ValueView(const pybind11::handle& value);

// A value from the engine as Python gets it: a new bytes object, or with
// `decode` a new str strictly decoded from UTF-8 (bytes that are not valid
// UTF-8 raise the interpreter's UnicodeDecodeError).
pybind11::object ValueToPython(std::string_view value, bool decode);

// The two members of `item`, one pair of a batch call (put_many's (key,
// value), ingest's (key, path)): a tuple or a list of two. Anything else
// raises TypeError `message`.
std::pair<pybind11::object, pybind11::object> PairFrom(
    const pybind11::handle& item, const char* message);

}  // namespace python
}  // namespace vellamor

#endif  // VELLAMOR_PYTHON_VALUES_H_
