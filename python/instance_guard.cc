// Copyright 2026 The Vellamor Authors.

#include "instance_guard.h"

namespace py = pybind11;

namespace vellamor {
namespace python {
namespace {

// The allocation slot of pybind11's common base class, read once: every bound
// class inherits it.
newfunc inherited_new = nullptr;

// Allocates exactly as the inherited slot does. Calling the class reaches it
// directly; `__new__` of a base class compares it with its own slot and
// refuses, since it differs.
PyObject* AllocateForConstructor(PyTypeObject* type, PyObject* args,
                                 PyObject* kwargs) {
  return inherited_new(type, args, kwargs);
}

}  // namespace

void RefuseInstancesWithoutConstructor(const py::handle& cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  // Every bound class of the module derives from pybind11's base directly,
  // so they all inherit the same slot.
  if (type->tp_base->tp_new != &AllocateForConstructor) {
    inherited_new = type->tp_base->tp_new;
  }
  // Set after the type is ready, so that no `__new__` entry is added to the
  // class dictionary for the new slot.
  type->tp_new = &AllocateForConstructor;
  PyType_Modified(type);
}

}  // namespace python
}  // namespace vellamor
