// Copyright 2026 The Vellamor Authors.
//
// Keeps Python code from making instances of a bound class that skip its
// constructor.

#ifndef VELLAMOR_PYTHON_INSTANCE_GUARD_H_
#define VELLAMOR_PYTHON_INSTANCE_GUARD_H_

#include <pybind11/pybind11.h>

namespace vellamor {
namespace python {

// After this call, instances of the bound class `cls` come only from calling
// the class (which runs its constructor, or raises TypeError "...: No
// constructor defined!" when it has none) and from the module itself.
// `cls.__new__(cls)`, `object.__new__(cls)` and the like raise TypeError
// instead of returning an instance whose native object was never built.
//
// The class keeps its members: no `__new__` is added to it. Its allocation
// slot is replaced by one that does the same work as the inherited one; the
// interpreter's `__new__` of the base classes refuses a class whose slot is
// not theirs.
//
// Requires the interpreter lock. Call once per class, right after the class
// is registered and before any instance exists.
void RefuseInstancesWithoutConstructor(const pybind11::handle& cls);

}  // namespace python
}  // namespace vellamor

#endif  // VELLAMOR_PYTHON_INSTANCE_GUARD_H_
